#pragma once
// What PipeWireCapture does to a producer's picture besides converting it: the buffers taken from the
// stream at once read into their newest picture and what changed since the last ones, the pointer that
// the producer sends apart (SPA_META_Cursor) read into a copy of our own and drawn on our own copies of
// the picture, and the turn of a rotated or flipped monitor (SPA_META_VideoTransform) undone. Nothing here
// writes into a producer's memory.
//
// Threads: plain functions and values; the caller keeps them to one thread or guards them.

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/display/DamageHistory.h"

namespace quill::platform::display {

// The pointer as the producer last described it.
struct Pointer {
    bool shown = false;      // in the picture: the last cursor meta had an id (none: off the shared monitor)
    int x = 0, y = 0;        // the hotspot, in the picture's coordinates
    int hotX = 0, hotY = 0;  // the hotspot, in the bitmap
    int width = 0, height = 0;  // of the bitmap; 0 while none came or the desktop hides the pointer
    // Premultiplied B, G, R, A bytes, width * 4 a row; shared between copies, never changed once made.
    std::shared_ptr<const std::vector<uint8_t>> bgra;

    // Where it covers the picture, when it is shown with a bitmap of some size; none for a place so far
    // off (a producer's nonsense) that it cannot meet a picture.
    std::optional<DamageHistory::Area> area() const;
    bool operator==(const Pointer& o) const {
        return shown == o.shown && x == o.x && y == o.y && hotX == o.hotX && hotY == o.hotY &&
               width == o.width && height == o.height && bgra == o.bgra;
    }
};

// Takes what the buffer's cursor meta tells into pointer; false when the buffer carries none or nothing
// new. A meta with id 0 takes the pointer out of the picture (it left the shared monitor) until a meta
// with an id brings a position; a meta without a bitmap moves the last one. A bitmap with no image data
// (offset 0, or no size) is the desktop hiding the pointer: none is drawn until a new bitmap comes.
// Bitmaps in RGBA, BGRA, ARGB or ABGR (premultiplied, as compositors send them) are copied; a bitmap of
// format 0, of another format or that does not fit the meta is no new bitmap and leaves the old one.
bool readPointer(const spa_buffer* buffer, Pointer& pointer);

// A picture as it lies in a producer's buffer.
struct BufferPicture {
    const uint8_t* pixels = nullptr;
    int width = 0, height = 0, stride = 0;              // as the buffer holds it
    uint32_t transform = SPA_META_TRANSFORMATION_None;  // what the producer applied to it
};

// What the buffers taken from the stream at once tell.
struct BufferRun {
    std::optional<size_t> newest;             // the newest buffer with a usable picture, by its place
    BufferPicture picture;                    // the picture in it
    std::vector<DamageHistory::Area> damage;  // what changed in the usable pictures, clipped to them
    bool whole = false;                       // the picture changed whole (or where is not known)
    bool pointerMoved = false;                // a cursor meta told something new
};

// Reads the producer's buffers in the order they came, and remembers across runs whether the damage of
// the next picture can be trusted. Threads: one at a time.
class BufferReader {
  public:
    // cursorMetadata: the producer sends the pointer apart, and its cursor metas are read.
    explicit BufferReader(bool cursorMetadata) : cursorMetadata_(cursorMetadata) {}

    // Reads a run of buffers of the agreed width x height (none agreed: 0), taking their cursor metas
    // into pointer. Corrupted buffers and those without a picture (the pointer alone) are not usable.
    BufferRun read(std::span<const spa_buffer* const> buffers, int width, int height, Pointer& pointer);
    // Pictures were missed (the stream was paused): the next one counts as changed whole.
    void missed() { skipped_ = true; }

  private:
    // Takes what changed in this buffer into run; false when it holds no usable picture.
    bool readBuffer(const spa_buffer* buffer, int width, int height, BufferRun& run);

    const bool cursorMetadata_;
    bool skipped_ = false;             // a buffer was skipped or missed since the last good one
    std::optional<uint64_t> lastSeq_;  // the producer's number of the last buffer
};

// Blends the pointer over a B, G, R, x picture part (our own memory) whose top left corner is (left, top)
// of the whole picture.
void drawPointer(const Pointer& pointer, uint8_t* bgra, int stride, int width, int height, int left, int top);

// The SPA_META_VideoTransform of the buffer (SPA_META_TRANSFORMATION_None without one).
uint32_t pictureTransform(const spa_buffer* buffer);
// Whether the transform turns the picture a quarter (width and height swap).
bool swapsSides(uint32_t transform);
// Writes the upright picture of a width x height B, G, R, x picture to which the producer applied
// transform into out (rows of the upright width * 4 bytes); its size is width x height, swapped when
// swapsSides(transform).
void undoTransform(const uint8_t* bgra, int stride, int width, int height, uint32_t transform,
                   std::vector<uint8_t>& out);

}  // namespace quill::platform::display
