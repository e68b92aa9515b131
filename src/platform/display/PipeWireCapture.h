#pragma once
// A video stream of one PipeWire node, read on a PipeWire thread loop of its own: in a Wayland session,
// the screen that the desktop's screen-cast portal granted. It knows nothing of the portal or of D-Bus:
// it is handed the fd of a PipeWire remote and the node to read. It accepts the formats desktops send
// (BGRx, BGRA, RGBx, RGBA) in shared memory (MemFd and MemPtr buffers), keeps only the newest picture,
// and converts that one to the reader's NV12 pictures when asked, scaled to their size, turned upright
// when the producer says the monitor is rotated or flipped (SPA_META_VideoTransform).
//
// What changed decides what is converted. Where the producer reports damage (SPA_META_VideoDamage), only
// the damaged parts, gathered over every buffer since the last conversion; where it reports none, the
// whole picture. A new buffer that reports zero damage rectangles counts as changed whole while the
// pointer is drawn in by the producer (compositors draw the pointer without adding it to the damage).
// With Options::cursorMetadata the producer sends the pointer apart (SPA_META_Cursor: position,
// hotspot, and its bitmap when that changes) and this capture draws it on its own copies of the parts it
// converts, never on the producer's memory; a pointer that moves alone costs the conversion of its old
// and new places, and a buffer that brings only a pointer (no picture) moves it over the picture held.
// Corrupted buffers are skipped. A change of the picture size mid-stream is followed: the reader's
// pictures keep their size.
//
// A producer that agrees a format but sends no picture (some send one only when the screen changes) is
// asked again by pausing and resuming the stream, which makes it start over with its current picture;
// one that still sends none within 5 s is logged once. A producer none of whose formats can be read
// ends the capture with End::NoFormat at once: its node's formats are asked for as it appears (the
// portal's restricted clients see no links, so a failed negotiation may tell them nothing), and a
// negotiation that fails or a disconnection before any format ends it too.
//
// Threads: open() and close() run on the caller's thread, never on the PipeWire thread. The ended
// handler runs on the PipeWire thread and should only hand the news on. The source made by makeSource()
// is used by one capture thread, with wake() from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/display/CaptureStream.h"
#include "platform/foundation/Error.h"

namespace quill::platform::display {

class PipeWireCapture {
  public:
    struct Options {
        bool cursorMetadata = false;  // draw the pointer from SPA_META_Cursor into the pictures
        double maxFramerate = 0;      // pictures a second offered to the producer as the most; 0: no limit
    };
    enum class End { Ended, NoFormat };  // NoFormat: no picture format could be agreed with the producer
    // Why the stream ended without close(): the node went away, the producer stopped streaming, the
    // connection to PipeWire broke, or no format could be agreed. Called at most once.
    using EndedHandler = std::function<void(End end, const std::string& reason)>;

    // The most pictures a second to offer a producer for a reader that keeps readerRate a second: 1.6
    // times that rate, rounded (40 for 25); 0 (no limit) for 0. A desktop that holds a picture coming
    // sooner than 1/most after the last one until its next repaint (GNOME's Mutter 43 does) rounds the
    // offer's interval up to whole refresh frames: at 60 Hz an offer of 25 (40 ms) becomes 50 ms, 20
    // pictures a second, and one of 30 lies exactly on two frames, where jitter loses about half of
    // them. 1.6 times puts the interval (25 ms at 25) well between one and two frames at 60 Hz: every
    // second frame comes (30 a second), more than the reader keeps with room for jitter either way, and
    // half of what an unlimited stream would copy.
    static double maxFramerateFor(double readerRate);

    // Connects a stream to node on the PipeWire remote fd, which is taken over: close() closes it, and so
    // does a failed open(). Null (with error) when the loop or the connection cannot be made.
    static std::shared_ptr<PipeWireCapture> open(int fd, uint32_t node, const Options& options,
                                                 EndedHandler ended, Error* error = nullptr);
    virtual ~PipeWireCapture() = default;

    // Waits at most timeoutSeconds for the producer's format; false when none was agreed by then or the
    // stream ended.
    virtual bool waitForFormat(double timeoutSeconds) = 0;
    // Waits at most timeoutSeconds for the first picture, and so for the upright size; false when none
    // came by then or the stream ended.
    virtual bool waitForPicture(double timeoutSeconds) = 0;
    // The size of the producer's pictures, upright; 0 x 0 until the first picture has come: a turned
    // monitor's buffers hold it sideways, and only the pictures say how it is turned, not the format.
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Whether the stream ended (see EndedHandler) or was closed.
    virtual bool ended() const = 0;
    // Buffers the producer has sent so far, those that bring only a pointer too: the pace it keeps.
    virtual uint64_t buffersArrived() const = 0;

    // A capture source over this stream for a CaptureStream: waitForChange() returns when a picture with
    // a change (or a pointer that moved) arrived, grab() converts the newest picture into the stream's
    // NV12 picture (Blank while there is none). Its close() runs onClose and then closes this capture.
    // One source per capture.
    virtual std::unique_ptr<CaptureSource> makeSource(std::function<void()> onClose = {}) = 0;

    // Disconnects the stream, stops and joins the PipeWire thread and closes the fd. Idempotent; no
    // ended handler runs after it returns.
    virtual void close() = 0;
};

}  // namespace quill::platform::display
