/*
 * Runs a headless Mutter on a private session bus so tests can record its virtual monitor and move
 * its pointer over D-Bus. start makes the folders, starts the bus, connects to it, spawns mutter
 * and polls until the ScreenCast name is owned and DisplayConfig reports a connector.
 * recordMonitor and the pointer calls use that connection and that connector, under mutex_. The
 * pointer's RemoteDesktop session is set up lazily on the first move and reused after that. The
 * destructor stops that session, closes the connection, ends mutter and only then drops the bus it
 * ran on.
 */
#include "support/HeadlessMutter.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/dbus/Bus.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"

namespace quill::testing {

namespace {

constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";

using Clock = std::chrono::steady_clock;
using platform::dbus::BusCall;

// Turns fractional seconds into a steady_clock deadline; the cast is needed because the clock's
// duration is integral, so after(0.3) is now plus 300 ms.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The portal's cursor modes (bits 1, 2, 4) in Mutter's own numbering (0 hidden, 1 embedded, 2 metadata).
std::optional<uint32_t> mutterCursorMode(uint32_t portalMode) {
    // Only single bits map; a combined or unknown mode such as 3 gives nullopt, which
    // recordMonitor reports as "no such cursor mode". For example, portal 4 (metadata) becomes
    // Mutter's 2.
    switch (portalMode) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 4:
            return 2;
        default:
            return std::nullopt;
    }
}

// Mutter's environment: the test's, without what leads to the user's session, with this folder's home and
// runtime folder (its Wayland socket), the test's bus and PipeWire, no system bus (no logind, colord or
// locale daemon to wait for) and GLib's settings in memory.
std::vector<std::string> mutterEnvironment(const std::string& dir, const std::string& busAddress,
                                           const std::string& pipewireRuntimeDir) {
    std::vector<std::string> env;
    // The bus and GLib settings entries are dropped here so that each of these variables appears
    // once, with the values pushed below.
    for (std::string& kv : privateEnvironment(dir)) {
        if (kv.starts_with("DBUS_") || kv.starts_with("GSETTINGS_") || kv.starts_with("GIO_")) continue;
        env.push_back(std::move(kv));
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/no-system-bus");
    env.push_back("PIPEWIRE_RUNTIME_DIR=" + pipewireRuntimeDir);
    env.push_back("GSETTINGS_BACKEND=memory");
    env.push_back("GIO_USE_VFS=local");
    return env;
}

// The connector of the first monitor in DisplayConfig.GetCurrentState's reply; empty when there is none.
std::string firstConnector(sd_bus_message* m) {
    // Reads the serial, enters the monitors array and its first struct, and takes only the first
    // string of the (ssss) spec (the nullptrs skip the rest). An empty array makes enter_container
    // return 0, which also gives an empty string; start reads that as not ready yet.
    const char* connector = nullptr;
    uint32_t serial = 0;
    if (sd_bus_message_read(m, "u", &serial) < 0 ||
        sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") <= 0 ||
        sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}") <= 0 ||
        sd_bus_message_read(m, "(ssss)", &connector, nullptr, nullptr, nullptr) <= 0 || !connector)
        return {};
    return connector;
}

// Reads the (ii) "size" of a stream's Parameters property (sd_bus_get_property has entered the variant).
bool readSize(sd_bus_message* m, int& width, int& height) {
    // Walks each dictionary entry, reading "size" only when its variant holds (ii) and skipping
    // every other value. If no size is found, width and height keep what the caller passed, and
    // the result is true only if both are positive.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        char type = 0;
        if (sd_bus_message_read(m, "s", &key) < 0 || sd_bus_message_peek_type(m, &type, &contents) < 0)
            return false;
        int r;
        if (std::string(key) == "size" && std::string(contents ? contents : "") == "(ii)") {
            r = sd_bus_message_read(m, "v", "(ii)", &width, &height);
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r < 0 || sd_bus_message_exit_container(m) < 0) return false;
    }
    return width > 0 && height > 0;
}

// Handler for PipeWireStreamAdded: writes the node id into the uint32 passed as userdata.
// recordMonitor's wait loop stops once that value is nonzero.
int onStreamAdded(sd_bus_message* m, void* node, sd_bus_error*) {
    sd_bus_message_read(m, "u", static_cast<uint32_t*>(node));
    return 0;
}

}  // namespace

HeadlessMutter::HeadlessMutter(const std::string& pipewireRuntimeDir, int width, int height,
                               double startTimeoutSeconds, int monitors) {
    // start's result decides available_; on false, failure_ holds the reason.
    available_ = start(pipewireRuntimeDir, width, height, startTimeoutSeconds, monitors);
}

HeadlessMutter::~HeadlessMutter() {
    {
        // Mutter ends this connection's sessions when it goes.
        std::lock_guard lock(mutex_);
        // The pointer session is stopped before the connection closes. sd_bus_flush_close_unref
        // returns null, so bus_ is null afterwards and later calls under the lock see no bus.
        if (bus_ && !pointerSession_.empty())
            sd_bus_call_method(bus_, kRemoteDesktop, pointerSession_.c_str(), kRemoteDesktopSession, "Stop",
                               nullptr, nullptr, "");
        bus_ = sd_bus_flush_close_unref(bus_);
    }
    endChildProcess(pid_, 3);
    // The private bus goes last, after mutter, which uses it, has been ended.
    sessionBus_.reset();
}

// A non-blocking reap that is true only once the child has actually been collected. Setting pid_
// to -1 keeps it from being waited for twice. failure_ keeps at most the log's last 600
// characters: a 1000-character log gives "..." plus its final 600.
bool HeadlessMutter::exited() {
    if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    const std::string log = readFileText(folder_ / "mutter.log");
    failure_ = "mutter exited at start: " + (log.size() > 600 ? "..." + log.substr(log.size() - 600) : log);
    return true;
}

bool HeadlessMutter::start(const std::string& pipewireRuntimeDir, int width, int height,
                           double timeoutSeconds, int monitors) {
    if (!onPath("mutter")) {
        failure_ = "mutter is not installed (Debian package mutter)";
        return false;
    }
    // A single deadline covers the whole start, from starting the bus to the readiness polling
    // below.
    const auto deadline = after(timeoutSeconds);
    for (const char* sub : {"home", "run", "config", "state"})
        mkdir((folder_ / sub).c_str(), 0700);
    // The same socket address goes into mutter's environment and into this process's own
    // connection.
    const std::string busAddress = "unix:path=" + (folder_ / "bus");
    const std::vector<std::string> env = mutterEnvironment(folder_.str(), busAddress, pipewireRuntimeDir);
    sessionBus_.emplace(folder_.str(), &env, timeoutSeconds);
    if (!sessionBus_->started()) {
        failure_ = sessionBus_->failure();
        return false;
    }
    bus_ = platform::dbus::openBus(busAddress.c_str(), false, 5);
    if (!bus_) {
        failure_ = "cannot connect to Mutter's bus";
        return false;
    }
    std::vector<std::string> args = {"mutter", "--wayland", "--no-x11", "--headless"};
    // One --virtual-monitor WxH pair per monitor; for example, monitors 2 at 320x240 adds
    // "320x240" twice. With 0 monitors no connector ever appears, and start runs into its
    // deadline.
    for (int i = 0; i < monitors; ++i) {
        args.push_back("--virtual-monitor");
        args.push_back(std::to_string(width) + "x" + std::to_string(height));
    }
    pid_ = spawnQuietly(args, &env, folder_ / "mutter.log");
    if (pid_ < 0) {
        failure_ = "mutter cannot be started";
        return false;
    }
    // Ready once its screen cast is on the bus and it reports the virtual monitor.
    for (;;) {
        int owned = 0;
        BusCall owner;
        owner.r =
            sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &owner.error, &owner.reply, "s", kScreenCast);
        // GetCurrentState is asked only once the name is owned, and both must succeed in the same
        // pass. The exit check comes before the deadline check, so a crash is reported with
        // mutter's log rather than as a timeout.
        if (owner.read("b", &owned) && owned) {
            BusCall state;
            state.r = sd_bus_call_method(bus_, "org.gnome.Mutter.DisplayConfig",
                                         "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                                         "GetCurrentState", &state.error, &state.reply, "");
            if (state.r >= 0) connector_ = firstConnector(state.reply);
            if (!connector_.empty()) return true;
        }
        if (exited()) return false;
        if (Clock::now() > deadline) {
            failure_ = "mutter did not offer its screen cast and monitor in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<HeadlessMutter::Recording> HeadlessMutter::recordMonitor(uint32_t portalCursorMode,
                                                                       std::string& why,
                                                                       double timeoutSeconds) {
    // The mode is checked before taking the lock, so a bad mode fails without touching the bus.
    const std::optional<uint32_t> cursorMode = mutterCursorMode(portalCursorMode);
    if (!cursorMode) {
        why = "no such cursor mode: " + std::to_string(portalCursorMode);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (!available_ || !bus_) {
        why = "mutter is not running";
        return std::nullopt;
    }
    Recording recording;
    BusCall session;
    // Empty properties dictionary: the 0 is the element count of a{sv}.
    session.r = sd_bus_call_method(bus_, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession",
                                   &session.error, &session.reply, "a{sv}", 0);
    const char* path = nullptr;
    if (!session.read("o", &path)) {
        why = "ScreenCast.CreateSession: " + session.failure();
        return std::nullopt;
    }
    recording.session = path;
    // A recording that fails half way is stopped: Mutter would keep it as long as this connection.
    auto abandon = [&](std::string reason) {
        why = std::move(reason);
        sd_bus_call_method(bus_, kScreenCast, recording.session.c_str(), kScreenCastSession, "Stop", nullptr,
                           nullptr, "");
        return std::nullopt;
    };
    BusCall stream;
    stream.r = sd_bus_call_method(bus_, kScreenCast, recording.session.c_str(), kScreenCastSession,
                                  "RecordMonitor", &stream.error, &stream.reply, "sa{sv}", connector_.c_str(),
                                  1, "cursor-mode", "u", *cursorMode);
    if (!stream.read("o", &path)) return abandon("ScreenCast.Session.RecordMonitor: " + stream.failure());
    const std::string streamPath = path;
    // The node comes as a signal once the session has started: listened for before.
    uint32_t node = 0;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus_, &slot, kScreenCast, streamPath.c_str(), kScreenCastStream,
                            "PipeWireStreamAdded", onStreamAdded, &node) < 0)
        return abandon("cannot listen for PipeWireStreamAdded");
    BusCall started;
    started.r = sd_bus_call_method(bus_, kScreenCast, recording.session.c_str(), kScreenCastSession, "Start",
                                   &started.error, &started.reply, "");
    const auto deadline = after(timeoutSeconds);
    // Skipped entirely if Start failed. While messages are queued, sd_bus_process returns above 0
    // and the loop keeps dispatching without waiting. Otherwise it blocks for the time left, in
    // microseconds clamped at 0.
    while (started.r >= 0 && node == 0 && Clock::now() < deadline) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        sd_bus_wait(bus_, static_cast<uint64_t>(std::max<int64_t>(0, left.count())));
    }
    // The match is removed before returning, because its userdata points at the local node, which
    // would no longer exist after the return.
    sd_bus_slot_unref(slot);
    if (started.r < 0) return abandon("ScreenCast.Session.Start: " + started.failure());
    if (node == 0) return abandon("mutter sent no PipeWireStreamAdded in time");
    recording.node = node;
    BusCall parameters;
    parameters.r = sd_bus_get_property(bus_, kScreenCast, streamPath.c_str(), kScreenCastStream, "Parameters",
                                       &parameters.error, &parameters.reply, "a{sv}");
    // The size comes from the stream's properties rather than from PipeWire. A missing or
    // non-positive size abandons the session, just like a failed call.
    if (parameters.r < 0 || !readSize(parameters.reply, recording.width, recording.height))
        return abandon("the stream's Parameters tell no size");
    return recording;
}

// Sends Stop to whatever session path it is given and ignores the reply. Once the destructor has
// closed the bus, this does nothing.
void HeadlessMutter::stopRecording(const std::string& session) {
    std::lock_guard lock(mutex_);
    if (bus_)
        sd_bus_call_method(bus_, kScreenCast, session.c_str(), kScreenCastSession, "Stop", nullptr, nullptr,
                           "");
}

// Reached only through pointerReady, with mutex_ held. The SessionId becomes "" if it cannot be
// read. The screen cast session carries that id and records the same connector with the cursor
// hidden (0).
bool HeadlessMutter::startPointer(std::string& why) {
    BusCall rd;
    rd.r = sd_bus_call_method(bus_, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop, "CreateSession",
                              &rd.error, &rd.reply, "");
    const char* path = nullptr;
    if (!rd.read("o", &path)) {
        why = "RemoteDesktop.CreateSession: " + rd.failure();
        return false;
    }
    const std::string session = path;
    char* id = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_string(bus_, kRemoteDesktop, session.c_str(), kRemoteDesktopSession,
                                             "SessionId", &error, &id);
    sd_bus_error_free(&error);
    const std::string sessionId = r >= 0 && id ? id : "";
    free(id);
    // Absolute motions are given on a stream: a screen cast of the monitor tied to the remote desktop,
    // with nobody reading it.
    BusCall cast;
    cast.r = sd_bus_call_method(bus_, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession", &cast.error,
                                &cast.reply, "a{sv}", 1, "remote-desktop-session-id", "s", sessionId.c_str());
    if (!cast.read("o", &path)) {
        why = "ScreenCast.CreateSession for the remote desktop: " + cast.failure();
        return false;
    }
    BusCall stream;
    stream.r = sd_bus_call_method(bus_, kScreenCast, path, kScreenCastSession, "RecordMonitor", &stream.error,
                                  &stream.reply, "sa{sv}", connector_.c_str(), 1, "cursor-mode", "u", 0u);
    if (!stream.read("o", &path)) {
        why = "RecordMonitor for the remote desktop: " + stream.failure();
        return false;
    }
    const std::string streamPath = path;
    BusCall started;
    started.r = sd_bus_call_method(bus_, kRemoteDesktop, session.c_str(), kRemoteDesktopSession, "Start",
                                   &started.error, &started.reply, "");
    if (started.r < 0) {
        why = "RemoteDesktop.Session.Start: " + started.failure();
        return false;
    }
    // The pointer session is stored only after RemoteDesktop Start succeeds. After any earlier
    // failure it stays empty, so the next move tries the whole setup again.
    pointerSession_ = session;
    pointerStream_ = streamPath;
    return true;
}

// The caller must hold mutex_. The reason is written only when why is non-null; true means the
// session exists, either from before or just made.
bool HeadlessMutter::pointerReady(std::string* why) {
    std::string failure;
    if (!available_ || !bus_) {
        failure = "mutter is not running";
    } else if (pointerSession_.empty()) {
        startPointer(failure);
    }
    if (why && !failure.empty()) *why = failure;
    return failure.empty();
}

// x and y are absolute coordinates on the stream tied to the remote desktop session.
bool HeadlessMutter::movePointer(double x, double y, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!pointerReady(why)) return false;
    BusCall moved;
    moved.r = sd_bus_call_method(bus_, kRemoteDesktop, pointerSession_.c_str(), kRemoteDesktopSession,
                                 "NotifyPointerMotionAbsolute", &moved.error, &moved.reply, "sdd",
                                 pointerStream_.c_str(), x, y);
    if (moved.r < 0 && why) *why = "NotifyPointerMotionAbsolute: " + moved.failure();
    return moved.r >= 0;
}

// Relative motion takes no stream, only the remote desktop session.
bool HeadlessMutter::movePointerBy(double dx, double dy, std::string* why) {
    std::lock_guard lock(mutex_);
    if (!pointerReady(why)) return false;
    BusCall moved;
    moved.r = sd_bus_call_method(bus_, kRemoteDesktop, pointerSession_.c_str(), kRemoteDesktopSession,
                                 "NotifyPointerMotionRelative", &moved.error, &moved.reply, "dd", dx, dy);
    if (moved.r < 0 && why) *why = "NotifyPointerMotionRelative: " + moved.failure();
    return moved.r >= 0;
}

// Takes no lock and does not use the bus. It gives the client the private environment plus
// WAYLAND_DISPLAY pointing at the socket in the run folder, and returns -1 when mutter never
// became available.
pid_t HeadlessMutter::startClient(const std::vector<std::string>& args, const std::string& logName) {
    if (!available_) return -1;
    std::vector<std::string> env = privateEnvironment(folder_.str());
    env.push_back("WAYLAND_DISPLAY=" + (folder_ / "run/wayland-0"));
    return spawnQuietly(args, &env, folder_ / logName);
}

}  // namespace quill::testing
