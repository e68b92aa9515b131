#include "platform/display/PipeWirePicture.h"

#include <libyuv.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace quill::platform::display {

namespace {

// Where B, G, R and A sit in a pixel of the bitmap format; none for formats a pointer does not come in.
std::optional<std::array<int, 4>> byteOrder(uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRA:
            return std::array<int, 4>{0, 1, 2, 3};
        case SPA_VIDEO_FORMAT_RGBA:
            return std::array<int, 4>{2, 1, 0, 3};
        case SPA_VIDEO_FORMAT_ARGB:
            return std::array<int, 4>{3, 2, 1, 0};
        case SPA_VIDEO_FORMAT_ABGR:
            return std::array<int, 4>{1, 2, 3, 0};
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<DamageHistory::Area> Pointer::area() const {
    if (!shown || width <= 0 || height <= 0 || !bgra) return std::nullopt;
    // The producer's numbers may be anything: added up wide, and a place beyond any picture is none.
    constexpr int64_t kFar = int64_t(1) << 30;
    const int64_t left = int64_t(x) - hotX, top = int64_t(y) - hotY;
    if (left < -kFar || left > kFar || top < -kFar || top > kFar) return std::nullopt;
    return DamageHistory::Area{int(left), int(top), int(left) + width, int(top) + height};
}

bool readPointer(const spa_buffer* buffer, Pointer& pointer) {
    const spa_meta* meta = spa_buffer_find_meta(const_cast<spa_buffer*>(buffer), SPA_META_Cursor);
    if (!meta || !meta->data || meta->size < sizeof(spa_meta_cursor)) return false;
    // The producer's memory: each header is copied once (from wherever it lies, aligned or not), then
    // checked and used as copied, whatever the producer writes meanwhile.
    const auto* base = static_cast<const uint8_t*>(meta->data);
    spa_meta_cursor cursor;
    std::memcpy(&cursor, base, sizeof cursor);
    Pointer next = pointer;
    next.shown = spa_meta_cursor_is_valid(&cursor);
    if (next.shown) {
        next.x = cursor.position.x;
        next.y = cursor.position.y;
    }
    const uint64_t at = cursor.bitmap_offset;
    if (next.shown && at >= sizeof(spa_meta_cursor) && at + sizeof(spa_meta_bitmap) <= meta->size) {
        spa_meta_bitmap bitmap;
        std::memcpy(&bitmap, base + at, sizeof bitmap);
        const int w = int(std::min<uint32_t>(bitmap.size.width, 4096));
        const int h = int(std::min<uint32_t>(bitmap.size.height, 4096));
        const auto order = byteOrder(bitmap.format);
        if (bitmap.offset == 0 || (spa_meta_bitmap_is_valid(&bitmap) && (w == 0 || h == 0))) {
            // No image: the pointer is hidden.
            next.width = next.height = 0;
            next.bgra.reset();
        } else if (order && w > 0 && h > 0 && bitmap.offset >= sizeof(spa_meta_bitmap) &&
                   bitmap.stride >= w * 4 &&
                   at + bitmap.offset + uint64_t(bitmap.stride) * uint64_t(h - 1) + uint64_t(w) * 4 <=
                       meta->size) {
            auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(w) * size_t(h) * 4);
            const uint8_t* from = base + at + bitmap.offset;
            for (int row = 0; row < h; ++row) {
                const uint8_t* s = from + size_t(row) * size_t(bitmap.stride);
                uint8_t* d = pixels->data() + size_t(row) * size_t(w) * 4;
                for (int col = 0; col < w; ++col, s += 4, d += 4)
                    for (int c = 0; c < 4; ++c)
                        d[c] = s[(*order)[c]];
            }
            next.hotX = cursor.hotspot.x;
            next.hotY = cursor.hotspot.y;
            next.width = w;
            next.height = h;
            next.bgra = std::move(pixels);
        }
    }
    const bool changed = !(next == pointer);
    pointer = std::move(next);
    return changed;
}

BufferRun BufferReader::read(std::span<const spa_buffer* const> buffers, int width, int height,
                             Pointer& pointer) {
    // Every buffer counts (its damage and its pointer), the newest usable one is kept.
    BufferRun run;
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (cursorMetadata_ && readPointer(buffers[i], pointer)) run.pointerMoved = true;
        if (readBuffer(buffers[i], width, height, run)) run.newest = i;
    }
    return run;
}

bool BufferReader::readBuffer(const spa_buffer* buffer, int width, int height, BufferRun& run) {
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    // Buffers that never reached this stream (it was late, or paused to ask again) took their damage
    // with them: the producer's numbering shows the gap, and the next picture counts as changed whole.
    if (header) {
        if (lastSeq_ && header->seq > *lastSeq_ + 1) skipped_ = true;
        lastSeq_ = header->seq;
    }
    if (buffer->n_datas < 1) return false;
    const spa_data& d = buffer->datas[0];
    // No picture at all (a buffer that only moves the pointer) is no corrupted picture.
    if (!d.data || !d.chunk || d.chunk->size == 0) return false;
    if ((header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) ||
        (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
        skipped_ = true;
        return false;
    }
    if (width <= 0 || height <= 0) return false;
    // The picture must lie within the buffer's memory, whatever the chunk claims.
    const int64_t stride = d.chunk->stride > 0 ? d.chunk->stride : int64_t(d.chunk->size) / height;
    const int64_t offset = d.chunk->offset;
    const int64_t extent = offset + stride * (height - 1) + int64_t(width) * 4;
    if (stride < int64_t(width) * 4 || extent > int64_t(d.maxsize) ||
        extent > offset + int64_t(d.chunk->size))
        return false;
    const uint32_t transform = pictureTransform(buffer);
    run.picture = {static_cast<const uint8_t*>(d.data) + offset, width, height, int(stride), transform};

    // A picture after a skipped or missed one counts as changed whole: the damage it reports is against
    // the one skipped.
    if (std::exchange(skipped_, false)) run.whole = true;
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
    if (!meta || transform != SPA_META_TRANSFORMATION_None) {
        run.whole = true;
        return true;
    }
    const size_t before = run.damage.size();
    const spa_meta_region* r;
    spa_meta_for_each(r, meta) {
        if (!spa_meta_region_is_valid(r)) break;
        // Clipped to the picture; corners kept in range before they are added up.
        const int64_t x0 = std::clamp<int64_t>(r->region.position.x, 0, width);
        const int64_t y0 = std::clamp<int64_t>(r->region.position.y, 0, height);
        const int64_t x1 =
            std::clamp<int64_t>(int64_t(r->region.position.x) + r->region.size.width, 0, width);
        const int64_t y1 =
            std::clamp<int64_t>(int64_t(r->region.position.y) + r->region.size.height, 0, height);
        if (x1 > x0 && y1 > y0) run.damage.push_back({int(x0), int(y0), int(x1), int(y1)});
    }
    // A producer sends a buffer because something changed. With the pointer drawn in by it, a buffer
    // that says nothing did changed where it does not say (compositors leave the pointer out of the
    // damage); with the pointer sent apart, only the pointer moved, and its meta says where.
    if (run.damage.size() == before && !cursorMetadata_) run.whole = true;
    return true;
}

void drawPointer(const Pointer& pointer, uint8_t* bgra, int stride, int width, int height, int left,
                 int top) {
    const auto area = pointer.area();
    if (!area) return;
    const int x0 = std::max(area->x0, left), x1 = std::min(area->x1, left + width);
    const int y0 = std::max(area->y0, top), y1 = std::min(area->y1, top + height);
    for (int y = y0; y < y1; ++y) {
        const uint8_t* s =
            pointer.bgra->data() + (size_t(y - area->y0) * size_t(pointer.width) + (x0 - area->x0)) * 4;
        uint8_t* p = bgra + size_t(y - top) * size_t(stride) + size_t(x0 - left) * 4;
        for (int x = x0; x < x1; ++x, s += 4, p += 4) {
            const uint32_t a = s[3];
            if (a == 0) continue;
            for (int c = 0; c < 3; ++c)
                p[c] = uint8_t(std::min<uint32_t>(255, s[c] + p[c] * (255 - a) / 255));
        }
    }
}

uint32_t pictureTransform(const spa_buffer* buffer) {
    const auto* t = static_cast<const spa_meta_videotransform*>(spa_buffer_find_meta_data(
        const_cast<spa_buffer*>(buffer), SPA_META_VideoTransform, sizeof(spa_meta_videotransform)));
    return t && t->transform <= SPA_META_TRANSFORMATION_Flipped270 ? t->transform
                                                                   : uint32_t(SPA_META_TRANSFORMATION_None);
}

bool swapsSides(uint32_t transform) {
    return transform == SPA_META_TRANSFORMATION_90 || transform == SPA_META_TRANSFORMATION_270 ||
           transform == SPA_META_TRANSFORMATION_Flipped90 || transform == SPA_META_TRANSFORMATION_Flipped270;
}

void undoTransform(const uint8_t* bgra, int stride, int width, int height, uint32_t transform,
                   std::vector<uint8_t>& out) {
    const int ow = swapsSides(transform) ? height : width, oh = swapsSides(transform) ? width : height;
    out.resize(size_t(ow) * size_t(oh) * 4);
    // The producer turned the picture counter-clockwise (after mirroring it, for the flipped ones): turn
    // it back clockwise, then mirror.
    libyuv::RotationMode turn = libyuv::kRotate0;
    switch (transform) {
        case SPA_META_TRANSFORMATION_90:
        case SPA_META_TRANSFORMATION_Flipped90:
            turn = libyuv::kRotate90;
            break;
        case SPA_META_TRANSFORMATION_180:
        case SPA_META_TRANSFORMATION_Flipped180:
            turn = libyuv::kRotate180;
            break;
        case SPA_META_TRANSFORMATION_270:
        case SPA_META_TRANSFORMATION_Flipped270:
            turn = libyuv::kRotate270;
            break;
        default:
            break;
    }
    const bool mirror = transform >= SPA_META_TRANSFORMATION_Flipped;
    if (!mirror) {
        libyuv::ARGBRotate(bgra, stride, out.data(), ow * 4, width, height, turn);
        return;
    }
    std::vector<uint8_t> turned(out.size());
    libyuv::ARGBRotate(bgra, stride, turned.data(), ow * 4, width, height, turn);
    libyuv::ARGBMirror(turned.data(), ow * 4, out.data(), ow * 4, ow, oh);
}

}  // namespace quill::platform::display
