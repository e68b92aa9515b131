// Quitting from the window while the desktop's screen-sharing dialog is still open: the process stays on
// the bus until the dialog is answered, as GNOME's portal backend 43 needs, and then ends. The application
// runs in a child process, against the real portal frontend with a stand-in dialog (PortalDesktop).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/AppTestSupport.h"
#include "app/FakeShellTest.h"
#include "app/RunApplication.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/power/Power.h"
#include "support/PortalDesktop.h"
#include "support/PrivateVideoPipeWire.h"
#include "support/TempFolder.h"

namespace quill {
namespace {

constexpr const char* kChildVariable = "QUILL_PORTAL_QUIT_CHILD";
using Clock = std::chrono::steady_clock;

// The dialog is opened and let go, as Disconnect does while it is up; then the window is closed in the pin
// view. The application must not have returned a second later, nor left the dialog; once the dialog is
// answered it returns at once, the grant's session closed and nothing shown.
TEST(PortalQuitChild, QuitsOnceTheDialogIsAnswered) {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs as the child of PortalQuitTest";
    testing::PrivateVideoPipeWire pipewire;
    if (!pipewire.available()) GTEST_SKIP() << pipewire.failure();
    testing::PortalDesktop desktop(pipewire.runtimeDir());
    if (!desktop.available()) GTEST_SKIP() << desktop.failure();
    desktop.setAnswer(testing::PortalDesktop::Answer::Hold);

    platform::power::PowerManager power(std::make_shared<platform::power::RecordingPowerBackend>());
    auto alerts = std::make_shared<testing::RecordingAlerts>();
    ShellParts parts = testing::childShellParts(power, alerts);
    parts.display = platform::display::DisplayService::screenCastPortal(
        desktop.busAddress(), {[] { return std::string(); }, [](const std::string&) {}});
    auto display = parts.display;
    std::atomic<bool> returned{false};
    std::atomic<Clock::time_point> answeredAt{Clock::time_point::max()};
    std::thread driver;
    int argc = 1;
    char name[] = "quillaran";
    char* argv[] = {name, nullptr};
    const int status = runApplication(argc, argv, std::move(parts), [&](MainNib& nib) {
        nib.mainHandler->createConnectStatusView();
        EXPECT_EQ(display->mainDisplayID(), 0u);
        driver = std::thread([&, window = nib.window.get()] {
            EXPECT_TRUE(desktop.waitForStarts(1, 10));
            platform::dispatch::Queue::main()->async([&, window] {
                display->endCapture();
                window->close();
            });
            EXPECT_FALSE(desktop.waitForHeldClosed(1.0));
            EXPECT_FALSE(returned.load());
            answeredAt.store(Clock::now());
            EXPECT_TRUE(desktop.answerHeld(testing::PortalDesktop::Answer::Grant));
        });
    });
    returned.store(true);
    driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_LT(Clock::now() - answeredAt.load(), std::chrono::seconds(2));
    EXPECT_TRUE(desktop.waitForSessionsClosed(5));
    EXPECT_TRUE(desktop.heldCloses().empty());
    EXPECT_EQ(alerts->count(), 0u);
}

TEST(PortalQuitTest, AQuitFromTheWindowWaitsForTheOpenDialogsAnswer) {
    testing::TempFolder home;
    const auto run = testing::runTestsInChild("PortalQuitChild.*", kChildVariable, home, 40);
    if (run.log.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.log;
    ASSERT_TRUE(run.status) << "still running after 40 s\n" << run.log;
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << *run.status << "\n" << run.log;
}

}  // namespace
}  // namespace quill
