#include "support/PortalDesktop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dbus/Bus.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/HeadlessMutter.h"
#include "support/PrivateSessionBus.h"
#include "support/TempFolder.h"

extern char** environ;

namespace quill::testing {

namespace {

// Used both as XDG_CURRENT_DESKTOP and as the portal file's UseIn, so the frontend picks this
// backend for this desktop.
constexpr const char* kDesktopName = "quilltest";
// The name the chooser takes on the bus and the DBusName in the portal file; the two must match
// for the frontend to find the chooser.
constexpr const char* kChooserName = "org.freedesktop.impl.portal.desktop.quilltest";
constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
constexpr const char* kRestoreVendor = "quilltest";
constexpr uint32_t kRestoreVersion = 1;

using Clock = std::chrono::steady_clock;

// Turns fractional seconds into a steady-clock deadline, e.g. 0.5 gives now plus 500 ms;
// duration_cast truncates to the clock's tick.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// What a SelectSources asked for; `ours` when it handed back restore data this stand-in gave.
struct Selection {
    // The source-type bits as sent; 0 when the key was absent or not a uint32.
    uint32_t types = 0;
    bool multiple = false;
    // 0 when not asked; grantFromMutter then records with 1 (hidden).
    uint32_t cursorMode = 0;
    uint32_t persistMode = 0;
    bool restoreData = false;
    bool ours = false;
};

// Reads the restore data variant (suv); true when it is this stand-in's.
bool readRestoreData(sd_bus_message* m) {
    const char* vendor = nullptr;
    uint32_t version = 0;
    // Each step runs only when the one before succeeded: enter the variant and the struct, read
    // vendor and version, skip the inner value (only vendor and version decide), then leave both
    // containers.
    bool ours = sd_bus_message_enter_container(m, 'v', "(suv)") > 0 &&
                sd_bus_message_enter_container(m, 'r', "suv") > 0 &&
                sd_bus_message_read(m, "su", &vendor, &version) > 0 && sd_bus_message_skip(m, "v") >= 0 &&
                sd_bus_message_exit_container(m) > 0 && sd_bus_message_exit_container(m) > 0;
    // The comparison is reached only when every read succeeded, so vendor has been set.
    return ours && vendor == std::string(kRestoreVendor) && version == kRestoreVersion;
}

// Reads the options vardict of SelectSources; values of unexpected types count as absent.
int readSelection(sd_bus_message* m, Selection& s) {
    // An options argument that is not an a{sv} (r is 0) gives -EINVAL, so the method call fails.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r <= 0) return r < 0 ? r : -EINVAL;
    // Enter returns 0 at the end of the array, which ends the loop with r at 0.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        // Peeking the variant gives its inner signature in contents, checked against the expected
        // type before any read.
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        const std::string k = key, sig = contents ? contents : "";
        // The three uint32 options share one read path through a pointer to the field to fill; any
        // other key gives nullptr.
        uint32_t* number = k == "types"          ? &s.types
                           : k == "cursor_mode"  ? &s.cursorMode
                           : k == "persist_mode" ? &s.persistMode
                                                 : nullptr;
        if (number && sig == "u") {
            r = sd_bus_message_read(m, "v", "u", number);
        } else if (k == "multiple" && sig == "b") {
            int b = 0;
            r = sd_bus_message_read(m, "v", "b", &b);
            s.multiple = b != 0;
        } else if (k == "restore_data" && sig == "(suv)") {
            s.restoreData = true;
            s.ours = readRestoreData(m);
            r = 0;
        } else {
            // A restore_data with another signature still counts as present, though never as ours.
            s.restoreData = s.restoreData || k == "restore_data";
            r = sd_bus_message_skip(m, "v");
        }
        // Each dict entry's container must be left before the next one can be entered.
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    // A negative r here comes from entering an entry in the loop condition.
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The stand-in for the desktop's screen-sharing dialog: the ScreenCast backend, its sessions and the held
// request, served on its own thread. Fields marked "loop" are touched by that thread only; the others under
// mutex_.
class StandInChooser {
  public:
    using Answer = PortalDesktop::Answer;

    // Stops the loop and drops every bus object before the members go.
    ~StandInChooser() { stop(); }

    // Grants from a headless Mutter (PortalDesktop's second constructor); before start().
    void useMutter(HeadlessMutter* mutter) { mutter_ = mutter; }
    // Offers the pointer as metadata; before start().
    void offerPointerMetadata() { pointerMetadata_ = true; }

    // Connects to the bus, takes the backend's name and starts serving; false with why when it cannot.
    bool start(const std::string& address, std::string& failure) {
        bus_ = platform::dbus::openBus(address.c_str(), false, 5);
        if (!bus_) return fail(failure, "the stand-in chooser cannot connect to the private bus");
        // The ScreenCast object is registered before the name is taken, so a caller that sees the
        // name finds the interface already served.
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                     "org.freedesktop.impl.portal.ScreenCast", kScreenCast, this) < 0 ||
            sd_bus_request_name(bus_, kChooserName, 0) < 0)
            return fail(failure, "the stand-in chooser cannot take its name on the bus");
        // Wakes the loop from other threads (see call()); non-blocking, so onWake's read gives
        // EAGAIN instead of blocking when the counter is already zero.
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Attaching the bus to the event loop makes every method handler run on the loop thread;
        // wake_ becoming readable runs onWake.
        if (wake_ < 0 || sd_event_new(&event_) < 0 || sd_bus_attach_event(bus_, event_, 0) < 0 ||
            sd_event_add_io(event_, nullptr, wake_, EPOLLIN, onWake, this) < 0)
            return fail(failure, "the stand-in chooser cannot set up its event loop");
        {
            std::lock_guard lock(queueMutex_);
            // From here call() queues work for the loop instead of running it inline.
            loopEnded_ = false;
        }
        loop_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "quill-portal-ui");
            // Returns once stop() asks sd_event_exit through call().
            sd_event_loop(event_);
            // Whatever is asked from now on runs on the asking thread (see call()); what was asked before
            // runs here.
            std::vector<std::function<void()>> work;
            {
                std::lock_guard lock(queueMutex_);
                loopEnded_ = true;
                // loopEnded_ is set under the same lock that call() checks, so nothing is queued
                // after this swap and the remaining work runs exactly once.
                work.swap(queue_);
            }
            for (auto& f : work)
                f();
        });
        return true;
    }

    void stop() {
        if (loop_.joinable()) {
            // The exit is requested from the loop thread itself; join then waits for the thread's
            // final drain, and the rest of stop() runs on the caller's thread.
            call([this] { sd_event_exit(event_, 0); });
            loop_.join();
        }
        // A Start still held is dropped without a reply; only its reference is released.
        if (held_) sd_bus_message_unref(held_->call);
        held_.reset();
        // Releasing the slots removes the session and request objects from the bus.
        for (sd_bus_slot* slot : slots_)
            sd_bus_slot_unref(slot);
        slots_.clear();
        if (bus_) sd_bus_detach_event(bus_);
        // Flushing first sends any replies still queued before the connection closes.
        bus_ = sd_bus_flush_close_unref(bus_);
        event_ = sd_event_unref(event_);
        if (wake_ >= 0) close(wake_);
        wake_ = -1;
    }

    void setAnswer(Answer answer, uint32_t node, int width, int height) {
        std::lock_guard lock(mutex_);
        // The script is copied by each Start as it arrives, so it applies to Starts from now on,
        // not to one already held.
        script_ = {answer, node, width, height};
    }
    void refuseCreateSessions(size_t n) {
        std::lock_guard lock(mutex_);
        refusals_ = n;
    }

    bool waitForStarts(size_t n, double timeoutSeconds) {
        std::unique_lock lock(mutex_);
        // False when fewer than n Starts arrived by the deadline.
        return changed_.wait_until(lock, after(timeoutSeconds), [&] { return starts_.size() >= n; });
    }
    std::vector<PortalDesktop::Start> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

    bool answerHeld(Answer answer) {
        // Hold is not an answer, so the held Start stays held.
        if (answer == Answer::Hold) return false;
        // held_ and the bus belong to the loop thread, so the reply is sent from there.
        return call([&] {
            if (!held_) return false;
            Script script;
            {
                std::lock_guard lock(mutex_);
                script = script_;
            }
            // The held Start takes the script's node and size but the answer passed here.
            script.answer = answer;
            // With Mutter, a Grant records the monitor now, replacing node and size, or becomes
            // Fail when Mutter refuses.
            grantFromMutter(script, held_->session);
            reply(held_->call, script, held_->persistMode);
            releaseHeld();
            return true;
        });
    }
    bool waitForHeldClosed(double timeoutSeconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, after(timeoutSeconds), [&] { return heldClosed_; });
    }
    std::vector<PortalDesktop::Close> heldCloses() const {
        std::lock_guard lock(mutex_);
        return heldCloses_;
    }

    // Ends every open share as the desktop would: each open session is marked closed, its Mutter
    // recording stops, Session.Closed is emitted, and a Start held on it is answered with 2.
    void endShares() {
        call([this] {
            std::vector<std::string> ended;
            {
                std::lock_guard lock(mutex_);
                // The paths are collected under mutex_ and acted on after it is released, since
                // closeHeld locks mutex_ itself.
                for (auto& [path, session] : sessions_) {
                    if (!session.open) continue;
                    session.open = false;
                    ended.push_back(path);
                }
            }
            for (const std::string& path : ended) {
                endMutterRecording(path);
                sd_bus_emit_signal(bus_, path.c_str(), "org.freedesktop.impl.portal.Session", "Closed", "");
                if (held_ && held_->session == path) closeHeld();
            }
            // Wakes waitForSessionsClosed and any other waiter on changed_.
            changed_.notify_all();
        });
    }
    size_t openSessions() const {
        std::lock_guard lock(mutex_);
        return countOpen();
    }
    bool waitForSessionsClosed(double timeoutSeconds) {
        std::unique_lock lock(mutex_);
        // countOpen runs under the lock held by wait_until.
        return changed_.wait_until(lock, after(timeoutSeconds), [&] { return countOpen() == 0; });
    }

  private:
    struct Script {
        // Without setAnswer, each Start is granted node 0 at 1920 by 1080.
        Answer answer = Answer::Grant;
        uint32_t node = 0;
        int width = 1920;
        int height = 1080;
    };
    struct Session {
        Selection selection;
        // Stays open until its Close or endShares.
        bool open = true;
    };
    struct Held {
        // The reference keeps the message alive so the reply can be sent later.
        sd_bus_message* call;  // the Start, referenced until answered
        std::string request;
        std::string session;
        // The persist mode the session selected, so a late grant still adds restore data when
        // asked.
        uint32_t persistMode;
    };

    // Hidden and embedded; as metadata too where Mutter draws.
    uint32_t cursorModes() const { return 1u | 2u | (mutter_ || pointerMetadata_ ? 4u : 0u); }

    // loop: with Mutter behind the stand-in, a grant is what GNOME's backend hands out once its dialog is
    // answered: a recording of the monitor with the cursor mode the session asked for (hidden when it
    // asked none), Mutter's node and size. A recording Mutter refuses fails the Start.
    void grantFromMutter(Script& script, const std::string& session) {
        // Only grants turn into Mutter recordings; cancels and failures reply without asking
        // Mutter.
        if (!mutter_ || script.answer != Answer::Grant) return;
        uint32_t cursorMode = 0;
        {
            std::lock_guard lock(mutex_);
            const auto it = sessions_.find(session);
            // An unknown session leaves cursorMode 0, which is recorded as hidden.
            if (it != sessions_.end()) cursorMode = it->second.selection.cursorMode;
        }
        std::string why;
        // Mutter is asked on the loop thread, which waits for the node here before the Start is
        // answered.
        const auto recording = mutter_->recordMonitor(cursorMode ? cursorMode : 1u, why);
        if (!recording) {
            std::fprintf(stderr, "stand-in chooser: Mutter did not record its monitor: %s\n", why.c_str());
            // The Start then gets response 2, as for a dialog that failed.
            script.answer = Answer::Fail;
            return;
        }
        script.node = recording->node;
        script.width = recording->width;
        script.height = recording->height;
        // Keyed by the portal session's path, so that session's Close or endShares can stop
        // Mutter's session.
        recordings_[session] = recording->session;
    }
    // loop: a session's recording ends with it.
    void endMutterRecording(const std::string& session) {
        // Sessions granted without Mutter have no entry; entries exist only with mutter_ set,
        // since only grantFromMutter adds them.
        const auto it = recordings_.find(session);
        if (it == recordings_.end()) return;
        mutter_->stopRecording(it->second);
        recordings_.erase(it);
    }

    static bool fail(std::string& failure, const char* why) {
        failure = why;
        return false;
    }
    // Recovers the chooser from sd-bus and sd-event userdata, which is always this.
    static StandInChooser& of(void* self) { return *static_cast<StandInChooser*>(self); }

    // Runs f on the loop thread and returns its result; on the calling thread while no loop runs.
    template <class F>
    auto call(F f) -> decltype(f()) {
        // A packaged_task carries f's result, or its exception, back to this thread through the
        // future.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::unique_lock lock(queueMutex_);
            // Without a running loop (before start() or after the loop has drained), f runs right
            // here.
            if (loopEnded_) {
                lock.unlock();
                task();
                return result.get();
            }
            // The queued lambda refers to the task on this stack frame; this thread waits on the
            // future until the task has run, so the frame outlives it.
            queue_.emplace_back([&task] { task(); });
        }
        const uint64_t one = 1;
        // Adds 1 to the eventfd counter to wake the loop; a failed write terminates the process
        // instead of returning.
        if (write(wake_, &one, sizeof one) != sizeof one) std::terminate();
        return result.get();
    }
    static int onWake(sd_event_source*, int fd, uint32_t, void* self) {
        uint64_t count = 0;
        // Reading resets the counter; EAGAIN means another wake already read it, and the queue is
        // drained anyway.
        if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN) return -errno;
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(of(self).queueMutex_);
            // The tasks run after the lock is released, so other threads can queue more meanwhile;
            // those wait for the next wake.
            work.swap(of(self).queue_);
        }
        for (auto& f : work)
            f();
        return 0;
    }

    // Callers hold mutex_.
    size_t countOpen() const {
        size_t n = 0;
        for (const auto& [path, session] : sessions_)
            n += session.open ? 1 : 0;
        return n;
    }

    // Answers a Start as scripted: a grant gives one monitor stream and, when the session is to persist,
    // restore data of this stand-in's.
    static int reply(sd_bus_message* call, const Script& s, uint32_t persistMode) {
        // Response codes as used here: 0 granted, 1 cancelled, 2 for every other ending.
        switch (s.answer) {
            case Answer::Grant:
                // The dict count must match the entries: 2 (streams, persist_mode) here, 3 below
                // with restore_data; each stream carries the node and 2 properties, source_type 1
                // and size.
                if (persistMode == 0)
                    return sd_bus_reply_method_return(call, "ua{sv}", 0u, 2u, "streams", "a(ua{sv})", 1u,
                                                      s.node, 2u, "source_type", "u", 1u, "size", "(ii)",
                                                      s.width, s.height, "persist_mode", "u", persistMode);
                return sd_bus_reply_method_return(call, "ua{sv}", 0u, 3u, "streams", "a(ua{sv})", 1u, s.node,
                                                  2u, "source_type", "u", 1u, "size", "(ii)", s.width,
                                                  s.height, "persist_mode", "u", persistMode, "restore_data",
                                                  "(suv)", kRestoreVendor, kRestoreVersion, "u", s.node);
            case Answer::Cancel:
                return sd_bus_reply_method_return(call, "ua{sv}", 1u, 0u);
            case Answer::Fail:
            // Hold reaching here ends as Fail: start() already turns a Hold it cannot keep into
            // Fail.
            case Answer::Hold:
                break;
        }
        return sd_bus_reply_method_return(call, "ua{sv}", 2u, 0u);
    }

    // loop: the held Start ends unanswered by the test: the frontend gets "other" (2), as for a dialog that
    // went away. by: what the frontend closed, if it did.
    void closeHeld(std::optional<PortalDesktop::Close> by = std::nullopt) {
        // Callers check held_ first; the frontend gets response 2 with no results.
        sd_bus_reply_method_return(held_->call, "ua{sv}", 2u, 0u);
        releaseHeld();
        // The lock is taken only after held_ is released, as held_ belongs to the loop alone.
        std::lock_guard lock(mutex_);
        heldClosed_ = true;
        if (by) heldCloses_.push_back(*by);
        changed_.notify_all();
    }
    void releaseHeld() {
        sd_bus_message_unref(held_->call);
        held_.reset();
    }

    // Reads request handle, session handle and app id; the options are left unread. A scripted
    // refusal replies 2 without creating a session.
    static int createSession(sd_bus_message* m, void* self, sd_bus_error*) {
        const char *handle, *sessionHandle, *appId;
        int r = sd_bus_message_read(m, "oos", &handle, &sessionHandle, &appId);
        if (r < 0) return r;
        {
            std::lock_guard lock(of(self).mutex_);
            if (of(self).refusals_ > 0) {
                --of(self).refusals_;
                return sd_bus_reply_method_return(m, "ua{sv}", 2u, 0u);
            }
        }
        sd_bus_slot* slot = nullptr;
        // The session object is served at the handle the frontend chose, so its Close reaches
        // sessionClose.
        r = sd_bus_add_object_vtable(of(self).bus_, &slot, sessionHandle,
                                     "org.freedesktop.impl.portal.Session", kSession, self);
        // A registration failure returns as the method call's error.
        if (r < 0) return r;
        of(self).slots_.push_back(slot);
        {
            std::lock_guard lock(of(self).mutex_);
            // The session starts open with an empty selection.
            of(self).sessions_[sessionHandle] = Session{};
        }
        of(self).changed_.notify_all();
        // Replies with session_id equal to the session handle.
        return sd_bus_reply_method_return(m, "ua{sv}", 0u, 1u, "session_id", "s", sessionHandle);
    }

    static int selectSources(sd_bus_message* m, void* self, sd_bus_error*) {
        const char *handle, *sessionHandle, *appId;
        int r = sd_bus_message_read(m, "oos", &handle, &sessionHandle, &appId);
        Selection selection;
        // A malformed options dict fails the call with the parse error.
        if (r < 0 || (r = readSelection(m, selection)) < 0) return r;
        {
            std::lock_guard lock(of(self).mutex_);
            auto it = of(self).sessions_.find(sessionHandle);
            // An unknown or closed session gets 2 and keeps no selection.
            if (it == of(self).sessions_.end() || !it->second.open)
                return sd_bus_reply_method_return(m, "ua{sv}", 2u, 0u);
            // A later SelectSources on the same session replaces this selection.
            it->second.selection = selection;
        }
        // Success with no results.
        return sd_bus_reply_method_return(m, "ua{sv}", 0u, 0u);
    }

    static int start(sd_bus_message* m, void* self, sd_bus_error*) {
        StandInChooser& c = of(self);
        const char *handle, *sessionHandle, *appId, *parentWindow;
        const int r = sd_bus_message_read(m, "ooss", &handle, &sessionHandle, &appId, &parentWindow);
        if (r < 0) return r;
        Selection selection;
        Script script;
        bool open = false;
        {
            std::lock_guard lock(c.mutex_);
            auto it = c.sessions_.find(sessionHandle);
            open = it != c.sessions_.end() && it->second.open;
            if (open) selection = it->second.selection;
            script = c.script_;
        }
        // A remembered choice is granted without a dialog.
        if (selection.ours) script.answer = Answer::Grant;
        // One Start is held at a time, and only on an open session.
        const bool hold = open && script.answer == Answer::Hold && !c.held_;
        if (hold) {
            sd_bus_slot* slot = nullptr;
            // Serving the Request object at the handle lets the frontend's Request.Close reach
            // requestClose; when registration fails, the Start is held all the same.
            if (sd_bus_add_object_vtable(c.bus_, &slot, handle, "org.freedesktop.impl.portal.Request",
                                         kRequest, self) >= 0)
                c.slots_.push_back(slot);
            c.held_ = Held{sd_bus_message_ref(m), handle, sessionHandle, selection.persistMode};
        }
        {
            std::lock_guard lock(c.mutex_);
            // Reset for each new hold, so waitForHeldClosed waits for this one.
            if (hold) c.heldClosed_ = false;
            // Every Start is recorded, held or not, on closed sessions too.
            c.starts_.push_back({appId, parentWindow, selection.types, selection.multiple,
                                 selection.cursorMode, selection.persistMode, selection.restoreData,
                                 selection.ours});
        }
        c.changed_.notify_all();
        // Returning without a reply leaves the call pending until answerHeld or closeHeld replies
        // through the referenced message.
        if (hold) return 1;
        // A Start on a closed session, or a second Hold while one is held, fails.
        if (!open || script.answer == Answer::Hold) script.answer = Answer::Fail;
        // With Mutter, the grant records with the cursor mode this session selected.
        c.grantFromMutter(script, sessionHandle);
        return reply(m, script, selection.persistMode);
    }

    static int requestClose(sd_bus_message* m, void* self, sd_bus_error*) {
        StandInChooser& c = of(self);
        // Only the held Start's request is answered early; a Close on any other request just
        // replies.
        if (c.held_ && c.held_->request == sd_bus_message_get_path(m))
            c.closeHeld(PortalDesktop::Close::Request);
        return sd_bus_reply_method_return(m, "");
    }

    static int sessionClose(sd_bus_message* m, void* self, sd_bus_error*) {
        StandInChooser& c = of(self);
        // Copied before the reply, which follows this use.
        const std::string path = sd_bus_message_get_path(m);
        {
            std::lock_guard lock(c.mutex_);
            auto it = c.sessions_.find(path);
            // An unknown path changes nothing but still gets its empty reply.
            if (it != c.sessions_.end()) it->second.open = false;
        }
        c.endMutterRecording(path);
        c.changed_.notify_all();
        // A Start held on the closing session is answered with 2 and recorded as closed by its
        // session.
        if (c.held_ && c.held_->session == path) c.closeHeld(PortalDesktop::Close::Session);
        return sd_bus_reply_method_return(m, "");
    }

    static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                        void* self, sd_bus_error*) {
        const std::string n = name;
        // Source types 3; cursor modes as cursorModes() gives; the one other property, version, is
        // 4.
        const uint32_t value = n == "AvailableSourceTypes"   ? 1u | 2u
                               : n == "AvailableCursorModes" ? of(self).cursorModes()
                                                             : 4u;
        return sd_bus_message_append(reply, "u", value);
    }
    // Each session object reports version 1.
    static int sessionVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
        return sd_bus_message_append(reply, "u", 1u);
    }

    // The properties are marked const, so no change signals are sent for them.
    static constexpr sd_bus_vtable kScreenCast[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", createSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SelectSources", "oosa{sv}", "ua{sv}", selectSources, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", start, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("AvailableSourceTypes", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AvailableCursorModes", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("version", "u", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable kSession[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Close", "", "", sessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("Closed", "", 0), SD_BUS_PROPERTY("version", "u", sessionVersion, 0, 0),
        SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable kRequest[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Close", "", "", requestClose, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    // loop
    sd_bus* bus_ = nullptr;
    sd_event* event_ = nullptr;
    std::thread loop_;
    std::optional<Held> held_;
    // Kept until stop(), even after their session closes.
    std::vector<sd_bus_slot*> slots_;  // sessions' and held requests' objects, kept until the end

    // Set before the loop starts: grants are recordings of its monitor, each a screen-cast session of
    // Mutter's, by the portal session it serves.
    HeadlessMutter* mutter_ = nullptr;
    bool pointerMetadata_ = false;
    // Loop only: Mutter's screen-cast session path by portal session path.
    std::map<std::string, std::string> recordings_;

    int wake_ = -1;
    std::mutex queueMutex_;
    std::vector<std::function<void()>> queue_;
    // While true, call() runs work on the calling thread.
    bool loopEnded_ = true;  // until the loop runs, and again once it has ended

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Script script_;
    size_t refusals_ = 0;  // CreateSessions still to refuse
    std::vector<PortalDesktop::Start> starts_;
    std::map<std::string, Session> sessions_;
    // Set by closeHeld; cleared when a new Start is held.
    bool heldClosed_ = false;
    std::vector<PortalDesktop::Close> heldCloses_;
};

// The test's environment without what would lead a desktop service to the user's own session, and with
// this desktop's home, bus, portal folder and PipeWire.
std::vector<std::string> desktopEnvironment(const TempFolder& folder, const std::string& pipewireRuntimeDir) {
    // Drops home, XDG, D-Bus, PipeWire, display, GSettings and GIO variables, e.g. XDG_RUNTIME_DIR
    // or DBUS_SESSION_BUS_ADDRESS, then sets them anew below.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DBUS_") ||
            kv.starts_with("PIPEWIRE_") || kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") ||
            kv.starts_with("GSETTINGS_") || kv.starts_with("GIO_"))
            continue;
        env.push_back(kv);
    }
    // All of these lie inside the temporary folder; start() creates home, run and portals before
    // any process starts.
    const std::string home = folder / "home";
    for (const std::string& kv : {
             "HOME=" + home,
             "XDG_DATA_HOME=" + home + "/.local/share",
             "XDG_CONFIG_HOME=" + home + "/.config",
             "XDG_CACHE_HOME=" + home + "/.cache",
             "XDG_STATE_HOME=" + home + "/.local/state",
             "XDG_RUNTIME_DIR=" + (folder / "run"),
             "PIPEWIRE_RUNTIME_DIR=" + pipewireRuntimeDir,
             "XDG_DESKTOP_PORTAL_DIR=" + (folder / "portals"),
             "XDG_CURRENT_DESKTOP=" + std::string(kDesktopName),
             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "bus"),
             // No system bus, wherever the test runs: the portals that would use one stay idle.
             "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (folder / "no-system-bus"),
             // No dconf, no GVfs daemons: nothing of GLib's reaches outside this desktop.
             std::string("GSETTINGS_BACKEND=memory"),
             std::string("GIO_USE_VFS=local"),
         })
        env.push_back(kv);
    return env;
}

// The end of a log, for a failure message.
std::string logTail(const std::string& path) {
    const std::string text = readFileText(path);
    // Keeps the last 600 characters, e.g. a 1000-byte log gives "..." and bytes 400 to 999.
    return text.size() > 600 ? "..." + text.substr(text.size() - 600) : text;
}

}  // namespace

// Owns everything one portal desktop starts; the destructor ends it in a fixed order.
struct PortalDesktop::Impl {
    TempFolder folder;
    std::optional<PrivateSessionBus> bus;
    StandInChooser chooser;
    pid_t permissionStore = -1;
    pid_t frontend = -1;
    std::string address;
    std::string failure;
    bool available = false;

    bool start(const std::string& pipewireRuntimeDir, double timeoutSeconds, Backend backend);
    bool waitForFrontend(sd_bus* client, Clock::time_point deadline, Backend backend);
    // Whether the process has exited; failure says so, with the end of its log.
    bool exited(pid_t& pid, const std::string& name);
    ~Impl() {
        // The frontend first, while the services it talks to are still there.
        endChildProcess(frontend, 3);
        // The chooser stops before the permission store, and the bus goes last, after every
        // process and connection on it.
        chooser.stop();
        endChildProcess(permissionStore, 3);
        bus.reset();
    }
};

bool PortalDesktop::Impl::exited(pid_t& pid, const std::string& name) {
    // WNOHANG returns the pid only once the child has exited, reaping it; pid becomes -1 so it is
    // not waited on again.
    if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) != pid) return false;
    pid = -1;
    // The log name follows the spawn's, e.g. folder/xdg-permission-store.log.
    failure = name + " exited at start: " + logTail(folder / (name + ".log"));
    return true;
}

bool PortalDesktop::Impl::start(const std::string& pipewireRuntimeDir, double timeoutSeconds,
                                Backend backend) {
    // Both programs are checked before anything starts.
    for (const char* program : {kFrontend, kPermissionStore}) {
        if (access(program, X_OK) != 0) {
            failure = std::string(program) + " is not installed (Debian package xdg-desktop-portal)";
            return false;
        }
    }
    // The frontend connects to PipeWire only when a client asks for the remote: a wrong folder would show
    // only then.
    if (backend != Backend::Missing && access((pipewireRuntimeDir + "/pipewire-0").c_str(), F_OK) != 0) {
        failure = "no PipeWire socket pipewire-0 in \"" + pipewireRuntimeDir + "\"";
        return false;
    }
    // One deadline covers the permission store and the frontend together.
    const auto deadline = after(timeoutSeconds);
    for (const char* sub : {"home", "run", "portals"})
        mkdir((folder / sub).c_str(), 0700);
    // The portal file names the chooser's bus name, the ScreenCast interface it serves, and the
    // desktop it is for.
    writeFileText(folder / "portals/quilltest.portal",
                  "[portal]\nDBusName=" + std::string(kChooserName) +
                      "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=" + kDesktopName + "\n");
    const std::vector<std::string> env = desktopEnvironment(folder, pipewireRuntimeDir);

    bus.emplace(folder.str(), &env, timeoutSeconds);
    if (!bus->started()) {
        failure = bus->failure();
        return false;
    }
    address = bus->address();
    // The chooser is on the bus before the frontend looks for its backends.
    if (backend == Backend::PointerMetadata) chooser.offerPointerMetadata();
    // With Backend::Missing the chooser never starts, so the frontend finds no ScreenCast backend.
    if (backend != Backend::Missing && !chooser.start(address, failure)) return false;
    // A short-lived client of its own for polling, closed before returning.
    sd_bus* client = platform::dbus::openBus(address.c_str(), false, 1);
    if (!client) {
        failure = "cannot connect to the private bus";
        return false;
    }
    permissionStore = spawnQuietly({kPermissionStore}, &env, folder / "xdg-permission-store.log");
    bool ok = permissionStore > 0;
    if (!ok) failure = "xdg-permission-store cannot be started";
    // Polls NameHasOwner every 20 ms until the name is owned, the store exits, or the deadline
    // passes.
    while (ok) {
        int owned = 0;
        platform::dbus::BusCall c;
        c.r = sd_bus_call_method(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", &c.error, &c.reply, "s",
                                 "org.freedesktop.impl.portal.PermissionStore");
        // A failed call reads nothing and polls again.
        if (c.read("b", &owned) && owned) break;
        if (exited(permissionStore, "xdg-permission-store")) ok = false;
        if (ok && Clock::now() > deadline) {
            failure = "xdg-permission-store did not take its name in time";
            ok = false;
        }
        if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ok) {
        // Started after the permission store owns its name; its verbose log feeds failure messages
        // through logTail.
        frontend = spawnQuietly({kFrontend, "--verbose"}, &env, folder / "xdg-desktop-portal.log");
        ok = frontend > 0 && waitForFrontend(client, deadline, backend);
        // The failure set by waitForFrontend stands; this message is set only when the spawn
        // itself failed.
        if (frontend <= 0) failure = "xdg-desktop-portal cannot be started";
    }
    // Closed whether or not the start succeeded.
    sd_bus_flush_close_unref(client);
    return ok;
}

bool PortalDesktop::Impl::waitForFrontend(sd_bus* client, Clock::time_point deadline, Backend backend) {
    // Any error, including a frontend not yet on the bus, reads as 0.
    auto property = [&](const char* name) {
        uint32_t value = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_get_property_trivial(
            client, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.ScreenCast", name, &error, 'u', &value);
        sd_bus_error_free(&error);
        return r < 0 ? 0u : value;
    };
    for (;;) {
        // The source types are the chooser's, read by the frontend when it started: 0 means it found none.
        const uint32_t version = property("version");
        // The expected types match the chooser's AvailableSourceTypes, 3, or 0 when no chooser
        // runs.
        const uint32_t types = backend != Backend::Missing ? 1u | 2u : 0u;
        // Ready only when the frontend offers version 4 or later and reports the expected types.
        if (version >= 4 && property("AvailableSourceTypes") == types) return true;
        if (exited(frontend, "xdg-desktop-portal")) return false;
        if (Clock::now() > deadline) {
            // E.g. version 0 means no answer at all, version 3 gives "version 3, not 4", and
            // otherwise the frontend's log tail shows why it missed the chooser.
            failure = version == 0  ? "xdg-desktop-portal offered no ScreenCast portal in time"
                      : version < 4 ? "xdg-desktop-portal offers ScreenCast version " +
                                          std::to_string(version) + ", not 4"
                                    : "xdg-desktop-portal did not pick up the stand-in chooser: " +
                                          logTail(folder / "xdg-desktop-portal.log");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PortalDesktop::PortalDesktop(const std::string& pipewireRuntimeDir, double startTimeoutSeconds,
                             Backend backend)
    : impl_(std::make_unique<Impl>()) {
    // A failed start leaves available false and the reason in failure; the tests skip.
    impl_->available = impl_->start(pipewireRuntimeDir, startTimeoutSeconds, backend);
}

PortalDesktop::~PortalDesktop() = default;

// The chooser knows Mutter before the frontend starts: the frontend reads the cursor modes only then.
PortalDesktop::PortalDesktop(const std::string& pipewireRuntimeDir, HeadlessMutter& mutter,
                             double startTimeoutSeconds)
    : impl_(std::make_unique<Impl>()) {
    // Set before start(), so the chooser's cursor modes include 4 when the frontend reads them.
    impl_->chooser.useMutter(&mutter);
    impl_->available = impl_->start(pipewireRuntimeDir, startTimeoutSeconds, Backend::StandIn);
}

bool PortalDesktop::available() const {
    return impl_->available;
}
const std::string& PortalDesktop::failure() const {
    return impl_->failure;
}
const std::string& PortalDesktop::busAddress() const {
    return impl_->address;
}

void PortalDesktop::setAnswer(Answer answer, uint32_t node, int width, int height) {
    impl_->chooser.setAnswer(answer, node, width, height);
}
void PortalDesktop::refuseCreateSessions(size_t n) {
    impl_->chooser.refuseCreateSessions(n);
}
bool PortalDesktop::waitForStarts(size_t n, double timeoutSeconds) {
    return impl_->chooser.waitForStarts(n, timeoutSeconds);
}
std::vector<PortalDesktop::Start> PortalDesktop::starts() const {
    return impl_->chooser.starts();
}
bool PortalDesktop::answerHeld(Answer answer) {
    // False when the desktop did not start, without reaching the chooser.
    return impl_->available && impl_->chooser.answerHeld(answer);
}
bool PortalDesktop::waitForHeldClosed(double timeoutSeconds) {
    return impl_->chooser.waitForHeldClosed(timeoutSeconds);
}
void PortalDesktop::endShares() {
    // Does nothing when the desktop did not start.
    if (impl_->available) impl_->chooser.endShares();
}
size_t PortalDesktop::openSessions() const {
    return impl_->chooser.openSessions();
}
bool PortalDesktop::waitForSessionsClosed(double timeoutSeconds) {
    return impl_->chooser.waitForSessionsClosed(timeoutSeconds);
}
std::vector<PortalDesktop::Close> PortalDesktop::heldCloses() const {
    return impl_->chooser.heldCloses();
}

}  // namespace quill::testing
