#pragma once
// GNOME's own compositor for the screen-cast tests: Debian's Mutter, headless, with one virtual monitor,
// on a private session bus of its own (PrivateSessionBus) and a PipeWire the test already runs
// (PrivateVideoPipeWire's). It draws with its software renderer, so it needs no GPU, no seat and no system
// bus, and runs as root. With no client it shows its background (a dark blue gradient) and the pointer.
// Its bus is apart from the portal's: only the stand-in chooser (PortalDesktop) talks to it, through this
// object, as GNOME's portal backend talks to Mutter.
//
// recordMonitor() asks Mutter's own org.gnome.Mutter.ScreenCast for the monitor's stream as GNOME's portal
// backend does once its dialog is answered: CreateSession, Session.RecordMonitor(connector,
// {"cursor-mode"}), Session.Start, and the stream's PipeWireStreamAdded with the PipeWire node. The
// pictures on that node are Mutter's own (its buffers, its format, its pointer). movePointer() moves the
// pointer as a remote desktop would (org.gnome.Mutter.RemoteDesktop, NotifyPointerMotionAbsolute): a
// pointer drawn in software repaints the screen, so each move brings a new picture.
//
// Mutter ends a client's sessions when the client leaves the bus: the recordings live as long as this
// object, or until stopRecording(). When something cannot start (mutter missing, not on the bus in time),
// available() is false and failure() says why: tests skip. The destructor ends Mutter within a few
// seconds.
//
// Threads: every method may be called from any thread; the calls to Mutter run one at a time.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/PrivateSessionBus.h"
#include "support/TempFolder.h"

struct sd_bus;

namespace quill::testing {

class HeadlessMutter {
  public:
    // Starts a bus and `mutter --wayland --no-x11 --headless --virtual-monitor <width>x<height>` on it (as
    // many monitors as asked, side by side from the left, the first the one recorded), its PipeWire the one
    // whose socket is in pipewireRuntimeDir, and waits at most startTimeoutSeconds until its screen cast
    // is on the bus and the monitor is there.
    explicit HeadlessMutter(const std::string& pipewireRuntimeDir, int width = 1920, int height = 1080,
                            double startTimeoutSeconds = 10.0, int monitors = 1);
    ~HeadlessMutter();
    HeadlessMutter(const HeadlessMutter&) = delete;
    HeadlessMutter& operator=(const HeadlessMutter&) = delete;

    bool available() const { return available_; }
    const std::string& failure() const { return failure_; }

    // One recording of the monitor.
    struct Recording {
        std::string session;  // the screen-cast session's object path
        uint32_t node = 0;    // the PipeWire node of its stream
        int width = 0, height = 0;
    };
    // Records the monitor with the pointer as the portal's cursor mode says (1 hidden, 2 embedded, 4 as
    // metadata; others are refused), waiting at most timeoutSeconds for the node. None, with why, when
    // Mutter refuses or does not answer in time.
    std::optional<Recording> recordMonitor(uint32_t portalCursorMode, std::string& why,
                                           double timeoutSeconds = 5.0);
    // Stops a recording (its node leaves PipeWire); nothing when it has ended already.
    void stopRecording(const std::string& session);

    // Moves the pointer to (x, y) on the monitor; false, with why, when Mutter refuses.
    bool movePointer(double x, double y, std::string* why = nullptr);
    // Moves the pointer by (dx, dy), onto another monitor if it is there; false, with why, when refused.
    bool movePointerBy(double dx, double dy, std::string* why = nullptr);

    // A Wayland client of this Mutter: args (args[0] found on PATH) run with its Wayland socket, its
    // standard error in "<logName>" in Mutter's folder. The process id, -1 when it cannot start; the
    // caller ends it (endChildProcess). And Mutter's own process id, to measure what it costs.
    pid_t startClient(const std::vector<std::string>& args, const std::string& logName = "client.log");
    pid_t pid() const { return pid_; }

  private:
    bool start(const std::string& pipewireRuntimeDir, int width, int height, double timeoutSeconds,
               int monitors);
    bool exited();
    // Under mutex_: the remote-desktop session that moves the pointer, tied to a screen cast of the
    // monitor, started on first use.
    bool startPointer(std::string& why);
    // Under mutex_: the remote-desktop session, started if need be; false, with why, when there is none.
    bool pointerReady(std::string* why);

    TempFolder folder_;
    std::optional<PrivateSessionBus> sessionBus_;
    pid_t pid_ = -1;
    std::string failure_;
    std::string connector_;  // the monitor's ("Meta-0")
    bool available_ = false;

    std::mutex mutex_;
    sd_bus* bus_ = nullptr;       // under mutex_; the sessions are this connection's
    std::string pointerSession_;  // the remote-desktop session; empty until first use
    std::string pointerStream_;   // the stream its motions are relative to
};

}  // namespace quill::testing
