// The display service of a Wayland session on GNOME's own stream: Debian's portal frontend with the
// stand-in chooser, whose grants are recordings of a headless Mutter's monitor (its buffers, its format,
// its pointer), on a private PipeWire. PipeWire, the desktop and Mutter start once for each suite; each test
// has its own display service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/display/Display.h"
#include "support/FrameCollector.h"
#include "support/HeadlessMutter.h"
#include "support/PortalDesktop.h"
#include "support/PrivateVideoPipeWire.h"
#include "support/ThreadQueue.h"

namespace quill::platform::display {
namespace {

using quill::testing::FrameCollector;
using quill::testing::HeadlessMutter;
using quill::testing::PortalDesktop;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 720;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The brightest luma in the square of side `side` around (x, y) of an NV12 picture.
int brightestAround(const PixelBuffer& f, int x, int y, int side) {
    int most = 0;
    for (int row = std::max(0, y - side / 2); row < std::min(f.height(), y + side / 2); ++row)
        for (int col = std::max(0, x - side / 2); col < std::min(f.width(), x + side / 2); ++col)
            most = std::max<int>(most, f.plane(0)[row * f.stride(0) + col]);
    return most;
}

class MutterDisplayTest : public ::testing::Test {
  protected:
    // Members end in reverse: the portal's shares before Mutter, whose recordings they are.
    struct Desktop {
        quill::testing::PrivateVideoPipeWire pipewire;
        std::unique_ptr<HeadlessMutter> mutter;
        std::unique_ptr<PortalDesktop> portal;
        std::string failure;

        explicit Desktop(int monitors) {
            if (!pipewire.available()) {
                failure = pipewire.failure();
                return;
            }
            mutter = std::make_unique<HeadlessMutter>(pipewire.runtimeDir(), kWidth, kHeight, 10.0, monitors);
            if (!mutter->available()) {
                failure = mutter->failure();
                return;
            }
            portal = std::make_unique<PortalDesktop>(pipewire.runtimeDir(), *mutter);
            if (!portal->available()) failure = portal->failure();
        }
    };
    static void SetUpTestSuite() { desktop = new Desktop(1); }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }

    void SetUp() override {
        if (!desktop->failure.empty()) GTEST_SKIP() << desktop->failure;
        // Each test asks anew: no token kept from an earlier one.
        service = DisplayService::screenCastPortal(desktop->portal->busAddress(),
                                                   {[] { return std::string(); }, [](const std::string&) {}});
    }
    void TearDown() override {
        // Even after a failed assertion: the stream ends before the frames it reports to.
        if (stream) {
            stream->stop();
            EXPECT_TRUE(frames.waitForCount(FrameStatus::Stopped, 1));
        }
        if (service) service->endCapture();
        if (desktop->portal) {
            EXPECT_TRUE(desktop->portal->waitForSessionsClosed(5));
        }
    }

    bool waitForDisplay(double seconds = 10) { return quill::testing::waitForMainDisplay(*service, seconds); }

    void startStream(int width, int height) {
        stream = service->createDisplayStream(service->mainDisplayID(), width, height, PixelFormat::NV12, {},
                                              queue, frames.handler());
        ASSERT_TRUE(stream && stream->start());
    }

    static Desktop* desktop;
    std::shared_ptr<DisplayService> service;
    std::shared_ptr<quill::testing::ThreadQueue> queue = std::make_shared<quill::testing::ThreadQueue>();
    FrameCollector frames;
    std::shared_ptr<DisplayStream> stream;
};

MutterDisplayTest::Desktop* MutterDisplayTest::desktop = nullptr;

// A second monitor right of the shared one, for the pointer to leave to; a desktop of its own, as Mutter
// draws both monitors and the first picture of a cast waits for that drawing.
class MutterTwoMonitorsTest : public MutterDisplayTest {
  protected:
    static void SetUpTestSuite() { desktop = new Desktop(2); }
};

// The pointer's arrow is white on the dark background, from its hot spot down and to the right.
std::function<bool(const PixelBuffer&)> pointerAt(int x, int y) {
    return [x, y](const PixelBuffer& f) { return brightestAround(f, x + 6, y + 8, 16) > 160; };
}
std::function<bool(const PixelBuffer&)> noPointerAt(int x, int y) {
    return [x, y](const PixelBuffer& f) { return brightestAround(f, x + 6, y + 8, 16) < 120; };
}

// Mutter's monitor becomes the shared display, and its pictures (BGRx in shared memory, no damage) reach
// the stream: the background's blue radial gradient, lighter in the middle than in the corners.
TEST_F(MutterDisplayTest, MuttersPicturesReachTheStream) {
    ASSERT_TRUE(waitForDisplay());
    EXPECT_EQ(service->copyAllDisplayModes(1), (std::vector<DisplayMode>{{kWidth, kHeight}}));
    startStream(320, 180);
    ASSERT_TRUE(frames.waitForLastFrame([](const PixelBuffer& f) {
        const int corner = f.plane(0)[2 * f.stride(0) + 2];
        const int middle = f.plane(0)[(f.height() / 2) * f.stride(0) + f.width() / 2];
        // Blue: Cb well above the middle, Cr below it (about 156 and 103 in the middle).
        const uint8_t* chroma = f.plane(1) + (f.height() / 4) * f.stride(1) + (f.width() / 4) * 2;
        return corner > 16 && middle > corner + 8 && chroma[0] > 140 && chroma[1] < 115;
    }));
}

// With nothing moving Mutter sends one picture when the stream starts and then nothing: that picture must
// reach the stream within a second of the grant, as on X11. Headless, Mutter draws in software and
// finishes drawing only when a picture is read back, so the first recording after a while waits for all
// that was drawn since (seconds after long casts): a short cast first, so that what is timed is ours.
TEST_F(MutterDisplayTest, TheFirstPictureOfAStillScreenComesWithinASecond) {
    {
        ASSERT_TRUE(waitForDisplay());
        FrameCollector warmUp;
        auto cast = service->createDisplayStream(service->mainDisplayID(), 320, 180, PixelFormat::NV12, {},
                                                 queue, warmUp.handler());
        ASSERT_TRUE(cast && cast->start());
        ASSERT_TRUE(warmUp.waitForCount(FrameStatus::Complete, 1, 20));
        cast->stop();
        ASSERT_TRUE(warmUp.waitForCount(FrameStatus::Stopped, 1));
        service->endCapture();
        ASSERT_TRUE(desktop->portal->waitForSessionsClosed(5));
    }
    const auto asked = Clock::now();
    ASSERT_TRUE(waitForDisplay());
    const auto found = Clock::now();
    startStream(320, 180);
    ASSERT_TRUE(frames.waitForCount(FrameStatus::Complete, 1, 20));
    // A grab before Mutter's picture has come finds nothing (Blank); the first picture is what counts.
    const auto events = frames.events();
    const auto first = std::find_if(events.begin(), events.end(), [](const FrameCollector::Event& e) {
        return e.status == FrameStatus::Complete;
    });
    EXPECT_LT(secondsBetween(asked, first->arrived), 1.0)
        << "display found after " << secondsBetween(asked, found) << " s, first picture "
        << secondsBetween(found, first->arrived) << " s later";
}

// The mirrored pointer follows Mutter's: moved across the monitor, it leaves where it was and shows where
// it went, whoever draws it into the pictures.
TEST_F(MutterDisplayTest, TheMirroredPointerFollowsMuttersPointer) {
    ASSERT_TRUE(desktop->mutter->movePointer(200, 200));
    ASSERT_TRUE(waitForDisplay());
    startStream(kWidth, kHeight);
    ASSERT_TRUE(frames.waitForLastFrame(pointerAt(200, 200)));
    std::string why;
    ASSERT_TRUE(desktop->mutter->movePointer(900, 500, &why)) << why;
    EXPECT_TRUE(frames.waitForLastFrame(
        [&](const PixelBuffer& f) { return pointerAt(900, 500)(f) && noPointerAt(200, 200)(f); }));
}

// The pointer on another monitor is not in the shared picture.
TEST_F(MutterTwoMonitorsTest, TheMirroredPointerGoesWhileItIsOnAnotherMonitor) {
    ASSERT_TRUE(desktop->mutter->movePointer(900, 500));
    ASSERT_TRUE(waitForDisplay());
    startStream(kWidth, kHeight);
    // Mutter's first picture of a cast waits until its software renderer has drawn (seconds, at times).
    ASSERT_TRUE(frames.waitForLastFrame(pointerAt(900, 500), 20));
    // Onto the other monitor: the mirrored pointer goes, and its last place shows the background again;
    // back, it shows again. Mutter records nothing for a move that comes too soon after its last picture,
    // nor later: the pointer moves a pixel to and fro until the picture shows it, at most 5 s.
    auto moveUntil = [&](const std::function<bool(int)>& move,
                         const std::function<bool(const PixelBuffer&)>& seen) {
        for (int i = 0; i < 50; ++i) {
            if (!move(i)) return false;
            if (frames.waitForLastFrame(seen, 0.1)) return true;
        }
        return false;
    };
    EXPECT_TRUE(moveUntil([&](int i) { return desktop->mutter->movePointerBy(i % 2 ? -1 : kWidth, 0); },
                          noPointerAt(900, 500)));
    EXPECT_TRUE(moveUntil([&](int i) { return desktop->mutter->movePointer(200 + i % 2, 200); },
                          pointerAt(200, 200)));
}

}  // namespace
}  // namespace quill::platform::display
