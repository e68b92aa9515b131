#pragma once
// A video source node for tests, as a desktop's screen cast is one: a PipeWire output stream (media
// class Video/Source) that drives its consumers at a fixed frame rate, on a PipeWire thread loop of its
// own, connected to the daemon of a given runtime folder (see PrivateVideoPipeWire).
//
// Each picture is a flat background with a square that moves `squareStep` pixels to the right a picture
// (wrapping round), so a test can check colours and motion. Pictures carry SPA_META_VideoDamage (the
// square's old and new places; the whole picture after a format change) when the consumer takes it and
// `damage` is set. A still source sends nothing while nothing changes, as compositors do (they send a
// buffer because something changed). A picture can be sent flagged corrupted (filled with
// kCorruptColour), the size can change mid-stream, and stop() removes the node, as a desktop does when
// the share ends.
//
// Options make it behave as the desktops' producers do: rows longer than the picture, the picture past
// the buffer's start, damage beyond the picture, a variable frame rate kept to the consumer's maximum, a
// pointer, a lost first picture, a turned or flipped monitor.
//
// The pointer is a kPointerSize square of kPointerColour with its hotspot kPointerHot pixels right and
// down from its top left corner, its top a quarter down the picture. It is drawn in without damage (as
// KWin 5.27 does for a consumer that asks for it embedded) or sent as SPA_META_Cursor to a consumer that
// takes it, as Mutter 43 sends it: an id and the position on every buffer, the bitmap (premultiplied
// RGBA) only when it changes, id 0 while the pointer is on another monitor, a zeroed bitmap (format 0,
// size 0, offset 0) while an application hides it; or, with kwinPointer, as KWin 5.27 sends it: id 0 at
// -1,-1 off the monitor and buffers with the pointer alone flagged corrupted.
//
// Threads: any test thread calls the methods; the stream runs on the source's own PipeWire thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_source;

namespace quill::testing {

class TestVideoSource {
  public:
    // Byte order in memory, as PipeWire names them (x: unused, A: alpha 255).
    // xRGB: alpha-first, which no consumer here reads.
    enum class Format { BGRx, BGRA, RGBx, RGBA, xRGB };

    struct Options {
        Format format = Format::BGRx;
        int width = 320;
        int height = 240;
        int fps = 30;
        // Buffers of memfd memory the source allocates itself; otherwise PipeWire allocates them.
        bool allocateMemFd = true;
        bool damage = true;              // offer SPA_META_VideoDamage
        uint32_t background = 0x204080;  // 0xRRGGBB
        uint32_t squareColour = 0xf0f0f0;
        int squareSize = 32;
        int squareStep = 4;
        int padding = 0;                 // bytes past each row of the picture
        int offset = 0;                  // bytes before the picture in each buffer
        bool damageBeyondEdges = false;  // the square's damage reaches as far as a region can, and a
                                         // rectangle wholly outside the picture is added
        bool variableRate = false;  // frame rate 0/1 with a maximum of fps, kept to the consumer's maximum
        bool pointer = false;       // a pointer
        int pointerStep = 6;        // how far it moves right every tick, also while the source is still (0:
                                    // only when movePointer() moves it)
        // With the pointer sent as metadata: a move of the pointer alone comes in a buffer without a
        // picture (chunk size 0, as Mutter 43 sends it) rather than a picture with no damage.
        bool pointerWithoutPicture = false;
        bool pictureOnStart = true;  // false: the picture of the first start is lost (it comes only when
                                     // the screen changes or the stream starts again)
        bool kwinPointer = false;    // the pointer's metadata as KWin 5.27 writes it
        // How the monitor is turned (SPA_META_TRANSFORMATION_*, sent as SPA_META_VideoTransform): the
        // buffers hold the picture mirrored left to right for the flipped ones, then turned counter-
        // clockwise (height x width for a quarter turn).
        uint32_t transform = 0;
    };
    // Where the pointer is.
    enum class PointerPlace { Shown, Away, Hidden };  // Away: on another monitor; Hidden: by an application
    // What a corrupted picture is filled with (and the bytes around the picture): a test checks that it
    // never shows.
    static constexpr uint32_t kCorruptColour = 0xff00ff;
    static constexpr uint32_t kPointerColour = 0xf0a020;
    static constexpr int kPointerSize = 16;
    static constexpr int kPointerHot = 8;

    TestVideoSource(const std::string& runtimeDir, const Options& options);
    ~TestVideoSource();
    TestVideoSource(const TestVideoSource&) = delete;
    TestVideoSource& operator=(const TestVideoSource&) = delete;

    // False when the source could not connect; failure() says why.
    bool running() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // The node's id once the daemon made it, waiting at most timeoutSeconds; 0xffffffff when unknown.
    uint32_t nodeId(double timeoutSeconds = 5.0);
    // The square's top left corner in the last picture sent, and the size of that picture.
    int squareX() const;
    int squareY() const;
    int width() const;
    int height() const;
    // The most pictures a second the consumer asked for (0: none asked).
    double maxFramerate() const;
    // Pictures sent so far, and a bounded wait until `count` have been.
    uint64_t picturesSent() const;
    bool waitForPictures(uint64_t count, double timeoutSeconds);

    // Still: the square stays and nothing is sent while nothing else changes.
    void setStill(bool still);
    // The next picture goes out flagged SPA_META_HEADER_FLAG_CORRUPTED.
    void sendCorrupted();
    // The pointer moves dx pixels right (wrapping round) or goes to place, in the next buffer; its left
    // edge as it is now.
    void movePointer(int dx);
    void setPointer(PointerPlace place);
    int pointerX() const;
    // Offers only this size from now on; the consumer's format follows.
    void resize(int width, int height);
    // Removes the node (the stream is destroyed); idempotent.
    void stop();

  private:
    // The PipeWire listeners and callbacks, in the source file.
    struct Hooks;
    friend struct Hooks;

    // The picture of width x height as the monitor shows it, into pixels (rows of stride bytes).
    void draw(uint8_t* pixels, int stride, int width, int height, uint32_t squareRgb, bool corrupt,
              bool withPointer) const;
    // Whether the next tick has anything to send. Under mutex_.
    bool somethingToSend() const;

    Options options_;
    std::string failure_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* timer_ = nullptr;
    std::unique_ptr<Hooks> hooks_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t nodeId_ = 0xffffffff;
    int width_ = 0, height_ = 0;  // of the picture as the monitor shows it
    int stride_ = 0;              // of the buffers' rows
    double maxFramerate_ = 0;
    bool started_ = false;     // the stream has streamed once
    bool restarted_ = false;   // it streams again: the picture goes out once more
    bool holdFirst_ = false;   // the first start's picture is lost and none was sent since
    bool bitmapSent_ = false;  // the pointer's bitmap (or its hiding) went out in this format
    int pointerX_ = 0;         // the pointer's left edge; its top is a quarter down the picture
    PointerPlace place_ = PointerPlace::Shown;
    bool pointerChanged_ = false;  // moved or went elsewhere since the last buffer
    bool formatFresh_ = true;      // the next picture is the first of its format: damaged whole
    int squareX_ = 0, squareY_ = 0;
    int lastX_ = -1;  // where the square was in the last picture sent
    uint64_t sent_ = 0;
    bool still_ = false;
    bool corruptNext_ = false;
};

}  // namespace quill::testing
