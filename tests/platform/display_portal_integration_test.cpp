// The display service of a Wayland session against Debian's own portal frontend, with a stand-in for the
// desktop's dialog only (PortalDesktop), a private PipeWire and a video source node of the test's own.
#include <gtest/gtest.h>
#include <spa/buffer/meta.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/display/Display.h"
#include "platform/foundation/SysLog.h"
#include "support/FrameCollector.h"
#include "support/PortalDesktop.h"
#include "support/PrivateVideoPipeWire.h"
#include "support/TempFolder.h"
#include "support/TestVideoSource.h"
#include "support/ThreadQueue.h"

namespace quill::platform::display {
namespace {

using quill::testing::FrameCollector;
using quill::testing::PortalDesktop;
using Clock = std::chrono::steady_clock;

size_t entriesOf(const char* folder) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The luma that BT.601 limited range gives an RGB colour.
int lumaOf(uint32_t rgb) {
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return static_cast<int>(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255 + 0.5);
}

class PortalDisplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pipewire.available()) GTEST_SKIP() << pipewire.failure();
        source = std::make_unique<quill::testing::TestVideoSource>(
            pipewire.runtimeDir(), quill::testing::TestVideoSource::Options{});
        ASSERT_TRUE(source->running()) << source->failure();
        node = source->nodeId();
        ASSERT_NE(node, 0xffffffffu);
        desktop = std::make_unique<PortalDesktop>(pipewire.runtimeDir());
        if (!desktop->available()) GTEST_SKIP() << desktop->failure();
        desktop->setAnswer(PortalDesktop::Answer::Grant, node, 320, 240);
        DisplayService::TokenStore store;
        store.load = [this] {
            std::lock_guard lock(mutex);
            return token;
        };
        store.save = [this](const std::string& t) {
            std::lock_guard lock(mutex);
            token = t;
        };
        service = DisplayService::screenCastPortal(desktop->busAddress(), store);
        service->setCaptureEndedHandler([this](DisplayService::CaptureEnd end, const std::string&) {
            std::lock_guard lock(mutex);
            ends.push_back(end);
        });
    }
    // The service goes first: its end joins the threads that report to the fixture.
    void TearDown() override { service.reset(); }

    // Asks for the main display once and waits for the desktop to hold its dialog open.
    void openDialog() {
        desktop->setAnswer(PortalDesktop::Answer::Hold, node, 320, 240);
        const size_t n = desktop->starts().size() + 1;
        EXPECT_EQ(service->mainDisplayID(), 0u);
        ASSERT_TRUE(desktop->waitForStarts(n, 5));
    }

    bool waitForDisplay(double seconds = 10) { return quill::testing::waitForMainDisplay(*service, seconds); }

    std::vector<DisplayService::CaptureEnd> endsSeen(size_t n, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (ends.size() >= n || Clock::now() >= deadline) return ends;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::shared_ptr<DisplayStream> startStream(FrameCollector& frames) {
        auto stream = service->createDisplayStream(service->mainDisplayID(), 160, 120, PixelFormat::NV12, {},
                                                   queue, frames.handler());
        EXPECT_TRUE(stream && stream->start());
        return stream;
    }

    quill::testing::PrivateVideoPipeWire pipewire;
    std::unique_ptr<quill::testing::TestVideoSource> source;
    uint32_t node = 0;
    std::unique_ptr<PortalDesktop> desktop;
    std::shared_ptr<DisplayService> service;
    std::shared_ptr<quill::testing::ThreadQueue> queue = std::make_shared<quill::testing::ThreadQueue>();
    std::mutex mutex;
    std::string token;
    std::vector<DisplayService::CaptureEnd> ends;
};

// The first share asks (cursor drawn in, kept until revoked); its pictures are the source's, scaled, and
// move with it; the stream's stop closes the session; the next share hands the token back and is granted
// without the dialog.
TEST_F(PortalDisplayTest, TheSharedScreenIsStreamedAndTheChoiceIsRemembered) {
    ASSERT_TRUE(waitForDisplay());
    EXPECT_EQ(service->copyAllDisplayModes(1), (std::vector<DisplayMode>{{320, 240}}));
    EXPECT_EQ(service->displayBounds(1), (Rect{0, 0, 320, 240}));
    FrameCollector frames;
    auto stream = startStream(frames);
    // The bottom right corner shows the background; the square keeps moving.
    const int background = lumaOf(quill::testing::TestVideoSource::Options{}.background);
    std::vector<uint8_t> first;
    ASSERT_TRUE(frames.waitForLastFrame([&](const PixelBuffer& f) {
        if (std::abs(f.plane(0)[(f.height() - 2) * f.stride(0) + f.width() - 2] - background) > 3)
            return false;
        first.assign(f.plane(0), f.plane(0) + f.stride(0) * f.height());
        return true;
    }));
    EXPECT_TRUE(frames.waitForLastFrame(
        [&](const PixelBuffer& f) { return !std::equal(first.begin(), first.end(), f.plane(0)); }));
    stream->stop();
    EXPECT_TRUE(frames.waitForCount(FrameStatus::Stopped, 1));
    EXPECT_TRUE(desktop->waitForSessionsClosed(5));
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(token.empty());
    }

    ASSERT_TRUE(waitForDisplay());
    service->endCapture();
    const auto starts = desktop->starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].types, 1u);
    EXPECT_EQ(starts[0].cursorMode, 2u);
    EXPECT_EQ(starts[0].persistMode, 2u);
    EXPECT_FALSE(starts[0].restored);
    EXPECT_TRUE(starts[1].restored);
    EXPECT_TRUE(desktop->waitForSessionsClosed(5));
    EXPECT_TRUE(endsSeen(0, 0).empty());
}

// A saved token the desktop no longer knows, or one that is no token at all, brings the dialog back
// rather than failing the share.
TEST_F(PortalDisplayTest, AStaleOrMalformedTokenBringsTheDialogBack) {
    const char* tokens[] = {"8d3e7a52-3b1f-4c8e-9a8e-5d8f2e6b1c40", "not a token"};
    for (const char* saved : tokens) {
        SCOPED_TRACE(saved);
        {
            std::lock_guard lock(mutex);
            token = saved;
        }
        const size_t before = desktop->starts().size();
        ASSERT_TRUE(waitForDisplay());
        service->endCapture();
        const auto starts = desktop->starts();
        ASSERT_EQ(starts.size(), before + 1);
        EXPECT_FALSE(starts.back().restored);
        std::lock_guard lock(mutex);
        EXPECT_NE(token, saved);
    }
}

// A cancelled dialog, a failing desktop, or a granted screen whose stream offers no format the capture
// reads (failed long before the deadline of a stream that agrees nothing) is reported once, and the
// dialog is not brought back by the recorder's retries until the capture ends.
TEST_F(PortalDisplayTest, ARefusedShareIsReportedOnceAndNotAskedForAgainUntilTheCaptureEnds) {
    quill::testing::TestVideoSource unreadable(pipewire.runtimeDir(),
                                               {.format = quill::testing::TestVideoSource::Format::xRGB});
    ASSERT_TRUE(unreadable.running()) << unreadable.failure();
    const struct {
        PortalDesktop::Answer answer;
        uint32_t node;
        DisplayService::CaptureEnd end;
    } cases[] = {
        {PortalDesktop::Answer::Cancel, node, DisplayService::CaptureEnd::Refused},
        {PortalDesktop::Answer::Fail, node, DisplayService::CaptureEnd::Failed},
        {PortalDesktop::Answer::Grant, unreadable.nodeId(), DisplayService::CaptureEnd::Failed},
    };
    size_t n = 0;
    for (const auto& [answer, node, end] : cases) {
        desktop->setAnswer(answer, node, 320, 240);
        EXPECT_FALSE(waitForDisplay(1));
        ++n;
        EXPECT_EQ(endsSeen(n, 5).size(), n);
        EXPECT_FALSE(waitForDisplay(0.3));
        EXPECT_EQ(desktop->starts().size(), n);
        EXPECT_EQ(endsSeen(n, 0).back(), end);
        service->endCapture();
        EXPECT_TRUE(desktop->waitForSessionsClosed(5));
    }
}

// "Stop sharing": the desktop closes the session while the stream runs.
TEST_F(PortalDisplayTest, TheDesktopEndingTheShareIsReportedWithinASecond) {
    ASSERT_TRUE(waitForDisplay());
    FrameCollector frames;
    auto stream = startStream(frames);
    ASSERT_TRUE(frames.waitForCount(FrameStatus::Complete, 1));
    desktop->endShares();
    const auto seen = endsSeen(1, 1.0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], DisplayService::CaptureEnd::Ended);
    stream->stop();
    EXPECT_TRUE(frames.waitForCount(FrameStatus::Stopped, 1));
    service->endCapture();
}

// GNOME's portal backend 43 crashes when a client closes a request or a session whose dialog is open. A
// stop returns at once and leaves the dialog to the user; its late answer ends quietly: a grant's session is
// closed at once, a refusal just ends.
TEST_F(PortalDisplayTest, AStopWhileTheDialogIsOpenLeavesItToTheUser) {
    foundation::LogCapture log;
    auto lateAnswers = [&] {
        const auto lines = log.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("the dialog was answered after the share was let go") != std::string::npos;
        }));
    };
    size_t n = 0;
    for (const auto answer : {PortalDesktop::Answer::Grant, PortalDesktop::Answer::Cancel}) {
        openDialog();
        const auto before = Clock::now();
        service->endCapture();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - before).count(), 1.0);
        ASSERT_TRUE(desktop->answerHeld(answer));
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (lateAnswers() <= n && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(lateAnswers(), ++n);
        EXPECT_TRUE(desktop->waitForSessionsClosed(5));
    }
    EXPECT_TRUE(desktop->heldCloses().empty());
    EXPECT_TRUE(endsSeen(0, 0).empty());
}

// Mirroring asked for again while that dialog is still open takes its answer: no second dialog.
TEST_F(PortalDisplayTest, AskingAgainWhileTheDialogIsOpenTakesItsAnswer) {
    openDialog();
    service->endCapture();
    EXPECT_EQ(service->mainDisplayID(), 0u);
    ASSERT_TRUE(desktop->answerHeld(PortalDesktop::Answer::Grant));
    EXPECT_TRUE(waitForDisplay());
    EXPECT_EQ(desktop->starts().size(), 1u);
    EXPECT_TRUE(endsSeen(0, 0).empty());
}

// Leaving the bus with the dialog open crashes GNOME's backend 43 whatever the client does; closing the
// request would crash it at once, so the service, ending, closes the dialog through its session alone.
TEST_F(PortalDisplayTest, QuittingWithTheDialogOpenClosesItThroughItsSession) {
    openDialog();
    service->endCapture();
    const auto before = Clock::now();
    service.reset();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - before).count(), 2.0);
    EXPECT_TRUE(desktop->waitForHeldClosed(5));
    EXPECT_EQ(desktop->heldCloses(), std::vector{PortalDesktop::Close::Session});
}

// A turned monitor's buffers hold it sideways, and only its pictures say so: the display is reported
// with its upright size, once the first picture came (here lost at the start and asked for again).
TEST_F(PortalDisplayTest, ATurnedMonitorIsReportedUprightFromTheStart) {
    quill::testing::TestVideoSource turned(
        pipewire.runtimeDir(), {.pictureOnStart = false, .transform = SPA_META_TRANSFORMATION_90});
    ASSERT_TRUE(turned.running()) << turned.failure();
    turned.setStill(true);
    desktop->setAnswer(PortalDesktop::Answer::Grant, turned.nodeId(), 320, 240);
    ASSERT_TRUE(waitForDisplay());
    EXPECT_EQ(service->copyAllDisplayModes(1), (std::vector<DisplayMode>{{320, 240}}));
    EXPECT_EQ(service->displayBounds(1), (Rect{0, 0, 320, 240}));
}

// A desktop backend that has just restarted refuses the first CreateSession at once: it is asked once
// more, and only a second refusal fails the share.
TEST_F(PortalDisplayTest, ACreateSessionRefusedAtOnceIsAskedOnceMore) {
    for (const size_t refusals : {1u, 2u}) {
        SCOPED_TRACE(refusals);
        desktop->refuseCreateSessions(refusals);
        EXPECT_EQ(waitForDisplay(1.5), refusals == 1);
        EXPECT_EQ(endsSeen(refusals - 1, 3).size(), refusals - 1);
        service->endCapture();
    }
    EXPECT_EQ(endsSeen(1, 0), std::vector{DisplayService::CaptureEnd::Failed});
}

// Where the desktop offers the pointer as metadata, a pointer that is to show is asked for so (drawn here,
// a move costs no picture); one that is not, hidden.
TEST_F(PortalDisplayTest, ThePointerIsAskedForAsMetadataWhereOffered) {
    PortalDesktop metadata(pipewire.runtimeDir(), 10, PortalDesktop::Backend::PointerMetadata);
    ASSERT_TRUE(metadata.available()) << metadata.failure();
    metadata.setAnswer(PortalDesktop::Answer::Cancel);
    for (const bool show : {true, false}) {
        auto other = DisplayService::screenCastPortal(
            metadata.busAddress(), {[] { return std::string(); }, [](const std::string&) {}});
        DisplayStreamProperties properties;
        properties.showCursor = show;
        other->prepareStream(properties);
        const size_t n = metadata.starts().size() + 1;
        EXPECT_EQ(other->mainDisplayID(), 0u);
        ASSERT_TRUE(metadata.waitForStarts(n, 5));
        EXPECT_EQ(metadata.starts().back().cursorMode, show ? 4u : 1u);
    }
}

// Twenty shares streamed and stopped leave no descriptor and no thread behind.
TEST_F(PortalDisplayTest, TwentySharesLeaveNoDescriptorOrThreadBehind) {
    size_t fds = 0, threads = 0;
    for (int i = 0; i < 21; ++i) {
        ASSERT_TRUE(waitForDisplay()) << "share " << i;
        FrameCollector frames;
        auto stream = startStream(frames);
        ASSERT_TRUE(frames.waitForCount(FrameStatus::Complete, 1)) << "share " << i;
        stream->stop();
        ASSERT_TRUE(frames.waitForCount(FrameStatus::Stopped, 1));
        service->endCapture();
        // The first share warms up what the process keeps (PipeWire's, the pixel pools').
        if (i == 0) {
            fds = entriesOf("/proc/self/fd");
            threads = entriesOf("/proc/self/task");
        }
    }
    // The test's own video source, in this process, holds a few buffers more or less at any moment; one
    // descriptor or thread kept per share would be twenty.
    EXPECT_LE(entriesOf("/proc/self/fd"), fds + 4);
    EXPECT_LE(entriesOf("/proc/self/task"), threads + 2);
    EXPECT_TRUE(desktop->waitForSessionsClosed(5));
}

// A frontend whose ScreenCast backend is missing still offers the interface, with no source types: such a
// Wayland session has no portal to share the screen through.
TEST(PortalSelectionTest, AFrontendWithoutAScreenCastBackendIsNoPortal) {
    PortalDesktop desktop("", 10, PortalDesktop::Backend::Missing);
    if (!desktop.available()) GTEST_SKIP() << desktop.failure();
    quill::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop.busAddress());
    quill::testing::ScopedEnv type("XDG_SESSION_TYPE", "wayland");
    quill::testing::ScopedEnv choice("QUILLARAN_DISPLAY", std::nullopt);
    EXPECT_TRUE(DisplayService::forEnvironment()->needsX11Session());
}

}  // namespace
}  // namespace quill::platform::display
