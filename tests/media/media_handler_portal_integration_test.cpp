// The media pipeline on the display service of a Wayland session: Debian's portal frontend with the
// stand-in chooser, a private PipeWire and a video source node that lets its reader lower its variable
// frame rate, as GNOME's does.
#include <gtest/gtest.h>

#include "platform/display/Display.h"
#include "support/PortalDesktop.h"
#include "support/PrivateVideoPipeWire.h"
#include "support/SessionParts.h"
#include "support/TestVideoSource.h"

namespace quill {
namespace {

// Mirroring keeps 25 pictures a second; the desktop is offered 40 at most (see
// PipeWireCapture::maxFramerateFor), which a desktop pacing by whole refresh frames still meets.
TEST(MediaHandlerPortalTest, TheDesktopIsOfferedAPaceAboveTheRecordersRate) {
    testing::PrivateVideoPipeWire pipewire;
    if (!pipewire.available()) GTEST_SKIP() << pipewire.failure();
    testing::TestVideoSource source(pipewire.runtimeDir(), {.fps = 60, .variableRate = true});
    ASSERT_TRUE(source.running()) << source.failure();
    testing::PortalDesktop desktop(pipewire.runtimeDir());
    if (!desktop.available()) GTEST_SKIP() << desktop.failure();
    desktop.setAnswer(testing::PortalDesktop::Answer::Grant, source.nodeId(), 320, 240);
    auto screen = platform::display::DisplayService::screenCastPortal(
        desktop.busAddress(), {[] { return std::string(); }, [](const std::string&) {}});
    testing::SimulatedSound sound;
    auto handler = sound.makeMediaHandler(screen, sound.tmp / ".soundflower");
    handler->startMedia();
    ASSERT_TRUE(handler->videoOutputQueue()->take(10.0).has_value());
    EXPECT_EQ(source.maxFramerate(), 40);
    handler->stopMedia();
}

}  // namespace
}  // namespace quill
