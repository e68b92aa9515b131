#pragma once
// What PipeWireCapture does to a producer's picture besides converting it: the pointer that the producer
// sends apart (SPA_META_Cursor), read into a copy of our own and drawn on our own copies of the picture,
// and the turn of a rotated or flipped monitor (SPA_META_VideoTransform) undone. Nothing here writes into
// a producer's memory.
//
// Threads: plain functions and values; the caller keeps them to one thread or guards them.

#include <spa/buffer/buffer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/display/DamageHistory.h"

namespace quill::platform::display {

// The pointer as the producer last described it.
struct Pointer {
    bool shown = false;  // a position and a bitmap of some size are known
    int x = 0, y = 0;    // the hotspot, in the picture's coordinates
    int hotX = 0, hotY = 0;
    int width = 0, height = 0;
    // Premultiplied B, G, R, A bytes, width * 4 a row; shared between copies, never changed once made.
    std::shared_ptr<const std::vector<uint8_t>> bgra;

    // Where it covers the picture, when it is shown with a bitmap of some size.
    std::optional<DamageHistory::Area> area() const;
    bool operator==(const Pointer& o) const {
        return shown == o.shown && x == o.x && y == o.y && hotX == o.hotX && hotY == o.hotY &&
               width == o.width && height == o.height && bgra == o.bgra;
    }
};

// Takes what the buffer's cursor meta tells into pointer (a new position, hotspot and bitmap, or a
// hidden pointer); false when the buffer carries none or nothing new. Bitmaps in RGBA, BGRA, ARGB or
// ABGR (premultiplied, as compositors send them) are copied; others and ones that do not fit the meta
// leave the old bitmap.
bool readPointer(const spa_buffer* buffer, Pointer& pointer);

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
