#pragma once
// The conversation with the desktop's screen-cast portal (org.freedesktop.portal.ScreenCast) over the
// session bus: CreateSession, SelectSources (one monitor; the pointer as metadata where the portal offers
// it, else drawn in, when asked for; else hidden; from version 4 kept until revoked, with the saved restore
// token), Start, which shows the desktop's dialog unless the token restores an earlier choice, and
// OpenPipeWireRemote. It ends with two things only, a PipeWire fd and the node to read, and then watches the
// session until the desktop ends it or close() does. Each answer is the Response signal of the call's
// request object, listened for before the call (and at the path the call returns, where a portal picks its
// own). The user may take as long as they like in the dialog; every other step has a deadline. A
// CreateSession refused within a second (response 2, as from a desktop backend still restarting after a
// crash) is asked again once, half a second later.
//
// The dialog is never closed from here while it is on screen: GNOME's portal backend 43 (Debian 12) frees
// it twice and crashes when a client closes the Start request or its session then. A share let go while
// the dialog is open (abandon()) waits for the user's answer on its own: a grant's session is closed at
// once, a refusal just ends, and neither is reported; until the answer comes, adopt() takes the share
// back for a new capture. Only close() at the end of the process ends that wait (see close()), and
// waitForAnswer() lets a process that is quitting wait for that answer first.
//
// Threads: the conversation runs on a thread of its own, which calls the handlers; they should only hand
// the news on. start(), abandon(), adopt(), waitForAnswer() and close() may be called from any other
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quill::platform::display {

// What the desktop granted: the PipeWire remote (an fd the receiver owns) and the node of the monitor,
// with its size in the desktop's coordinates when the portal says (0 x 0 otherwise).
struct ScreenCastGrant {
    int fd = -1;
    uint32_t node = 0;
    int width = 0;
    int height = 0;
    bool cursorMetadata = false;  // the pointer comes as SPA_META_Cursor, for the reader to draw
};

enum class ScreenCastEnd {
    Cancelled,  // the user cancelled the dialog
    Failed,     // the portal refused or failed, or did not answer in time
    Closed,     // the desktop ended a granted share
};

class ScreenCastPortal {
  public:
    struct Options {
        std::optional<std::string> busAddress;  // none: the user's session bus
        std::string restoreToken;               // from the last share; empty for none
        bool showCursor = true;
        std::string parentWindow;  // "x11:<hex id>" of the window asking, or empty
        double callTimeout = 25;   // seconds for each step but the dialog
    };
    struct Handlers {
        std::function<void(ScreenCastGrant)> granted;
        // Once, unless close() or abandon() came first: the request ended without a grant, or the share did.
        std::function<void(ScreenCastEnd, const std::string& reason)> ended;
        // A new restore token to keep for the next share.
        std::function<void(const std::string& token)> token;
    };

    static std::shared_ptr<ScreenCastPortal> start(Options options, Handlers handlers);
    ~ScreenCastPortal();

    // Lets the share go, without waiting. While the desktop's dialog is open: true, the request left to the
    // user and nothing reported from now on unless adopt() takes it back; when the answer comes, a grant's
    // session is closed at once (no stream is opened) and a refusal just ends. Otherwise false: the
    // conversation is ending, and close() is still to be called.
    bool abandon();
    // Takes back a share that abandon() left with its dialog still unanswered: the answer now goes to
    // these handlers. False when the answer has come already, or the share was not abandoned.
    bool adopt(Handlers handlers);
    // Waits at most timeoutSeconds for a share that abandon() left with its dialog open to end by itself:
    // the user answered and a grant's session is closed. True when the conversation has ended.
    bool waitForAnswer(double timeoutSeconds);
    // Ends any wait at once, closes what is open on the portal's side and joins the thread. No handler
    // runs after it returns. Idempotent. A dialog still open is closed through its session alone: that
    // closes GNOME 43's dialog without a crash while this process is on the bus, but the backend still
    // crashes once the process leaves the bus with the request unanswered, whatever it sends; closing the
    // request itself would crash it at once.
    void close();

  private:
    struct Impl;
    explicit ScreenCastPortal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The version of the ScreenCast interface of the desktop portal on the bus (none: the user's session
// bus), asked within timeoutSeconds; none when no portal with that interface answers, or when it offers
// no monitor to share (a frontend whose desktop backend is missing offers the interface with no source
// types at all).
std::optional<uint32_t> screenCastPortalVersion(const std::optional<std::string>& busAddress,
                                                double timeoutSeconds);

}  // namespace quill::platform::display
