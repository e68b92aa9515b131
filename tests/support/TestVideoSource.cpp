/*
 * A PipeWire video source for tests: a driver output stream on a private PipeWire that draws a
 * square on a plain background, moving it by squareStep each picture unless held still, with an
 * optional pointer drawn into the picture or sent as cursor metadata, plus damage regions, a
 * monitor transform and buffers of its own memfds. The constructor connects and offers one format;
 * onParamChanged records the size and stride the consumer chose and answers with buffer and meta
 * params. The loop timer triggers a cycle only when somethingToSend() says so, and onProcess then
 * fills one buffer. Test calls change state under mutex_ and wait on changed_, which state changes
 * and every queued buffer notify.
 */
#include "support/TestVideoSource.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "support/PrivateVideoPipeWire.h"

namespace quill::testing {

namespace {

// Any value not listed falls back to BGRx.
spa_video_format spaFormat(TestVideoSource::Format f) {
    switch (f) {
        case TestVideoSource::Format::BGRx:
            return SPA_VIDEO_FORMAT_BGRx;
        case TestVideoSource::Format::BGRA:
            return SPA_VIDEO_FORMAT_BGRA;
        case TestVideoSource::Format::RGBx:
            return SPA_VIDEO_FORMAT_RGBx;
        case TestVideoSource::Format::RGBA:
            return SPA_VIDEO_FORMAT_RGBA;
        case TestVideoSource::Format::xRGB:
            return SPA_VIDEO_FORMAT_xRGB;
    }
    return SPA_VIDEO_FORMAT_BGRx;
}

// The 32-bit word whose bytes in memory are the colour 0xRRGGBB in format f, alpha 255.
uint32_t pixelOf(TestVideoSource::Format f, uint32_t rgb) {
    // Example for 0x102030: BGRx or BGRA gives the word 0xff102030, RGBx or RGBA 0xff302010, xRGB
    // 0x302010ff.
    const uint32_t r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    if (f == TestVideoSource::Format::xRGB) return 0xffu | r << 8 | g << 16 | b << 24;
    const bool bgr = f == TestVideoSource::Format::BGRx || f == TestVideoSource::Format::BGRA;
    return 0xff000000u | (bgr ? (r << 16 | g << 8 | b) : (b << 16 | g << 8 | r));
}

// Whether the monitor's turn swaps the buffers' width and height (a quarter or three).
bool quarter(uint32_t transform) {
    // Bit 0 is set for the quarter and three-quarter turns, flipped or not (1, 3, 5, 7); a half
    // turn (2) keeps 1920x1080 as it is.
    return transform & 1;
}

// The one format the source offers: a fixed size (the buffers' own: turned when the monitor is), and a
// fixed frame rate or, variable, 0/1 with a maximum the consumer may lower.
const spa_pod* formatParam(spa_pod_builder* b, const TestVideoSource::Options& o, int width, int height) {
    // width and height are the upright picture's; with transform 1 a 1920x1080 monitor is offered
    // as 1080x1920.
    spa_rectangle size = quarter(o.transform) ? SPA_RECTANGLE(uint32_t(height), uint32_t(width))
                                              : SPA_RECTANGLE(uint32_t(width), uint32_t(height));
    // Variable rate offers 0/1 and a maxFramerate range from 1/1 to fps, defaulting to fps.
    spa_fraction rate = SPA_FRACTION(o.variableRate ? 0 : uint32_t(o.fps), 1);
    spa_fraction most = SPA_FRACTION(uint32_t(o.fps), 1), one = SPA_FRACTION(1, 1);
    spa_pod_frame frame;
    spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                        SPA_POD_Id(spaFormat(o.format)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
    if (o.variableRate)
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_maxFramerate,
                            SPA_POD_CHOICE_RANGE_Fraction(&most, &one, &most), 0);
    // The pod lives in b's memory, so the caller's buffer must outlive every use of the result.
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame));
}

// Room for the cursor header, the bitmap header and up to 64x64 pixels at 4 bytes each.
constexpr int kCursorMetaSize = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + 64 * 64 * 4;

// Whole words only: for 10 bytes, 8 are written and the last 2 stay as they were.
void fillWords(uint8_t* p, size_t bytes, uint32_t word) {
    for (size_t i = 0; i + 4 <= bytes; i += 4)
        std::memcpy(p + i, &word, 4);
}

}  // namespace

// Holds the listener and its event table; kept behind hooks_ so their addresses stay fixed while
// the stream holds them.
struct TestVideoSource::Hooks {
    spa_hook streamListener{};
    pw_stream_events events{};

    // data is the TestVideoSource registered in pw_stream_add_listener.
    static TestVideoSource* self(void* data) { return static_cast<TestVideoSource*>(data); }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        TestVideoSource* s = self(data);
        // The node id is known from PAUSED on; nodeId() waits for it.
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            std::lock_guard lock(s->mutex_);
            s->nodeId_ = pw_stream_get_node_id(s->stream_);
            // A producer sends what it shows as its stream starts, and again when it starts over.
            if (state == PW_STREAM_STATE_STREAMING) {
                // A second STREAMING marks a restart, so the next picture goes out whole;
                // onProcess clears the mark.
                if (s->started_) s->restarted_ = true;
                s->started_ = true;
            }
            s->changed_.notify_all();
        }
    }

    // Runs on the loop thread when the consumer fixes the format.
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        TestVideoSource* s = self(data);
        if (!param || id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        const Options& o = s->options_;
        // Example: 1920 wide with padding 64 gives a stride of 7744, and with offset 0 a size of
        // 7744 * 1080.
        const int stride = int(info.size.width) * 4 + o.padding;
        const int size = o.offset + stride * int(info.size.height);
        {
            std::lock_guard lock(s->mutex_);
            // The negotiated size is the buffer's, turned when the monitor is, so it is swapped
            // back to the upright size.
            s->width_ = int(quarter(o.transform) ? info.size.height : info.size.width);
            s->height_ = int(quarter(o.transform) ? info.size.width : info.size.height);
            s->stride_ = stride;
            // formatFresh_ makes the next picture whole with full damage and keeps the square from
            // moving; clearing bitmapSent_ makes the cursor bitmap go out again.
            s->formatFresh_ = true;
            s->bitmapSent_ = false;
            // 0 when the consumer gave no maximum or a fraction with a zero part.
            s->maxFramerate_ = info.max_framerate.denom && info.max_framerate.num
                                   ? double(info.max_framerate.num) / info.max_framerate.denom
                                   : 0;
        }
        // A variable frame rate is held to the consumer's maximum.
        if (o.variableRate && s->timer_) {
            // Example: fps 60 and a consumer maximum of 30 give an interval of 33,333,333 ns; no
            // maximum keeps 60.
            const double fps = std::min<double>(o.fps, s->maxFramerate_ > 0 ? s->maxFramerate_ : o.fps);
            timespec first{0, 1}, interval{0, long(1e9 / std::max(1.0, fps))};
            pw_loop_update_timer(pw_thread_loop_get_loop(s->loop_), s->timer_, &first, &interval, false);
        }
        // Enough room for the at most five params built below.
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[5];
        uint32_t n = 0;
        const int type = o.allocateMemFd ? 1 << SPA_DATA_MemFd : 1 << SPA_DATA_MemPtr;
        // Between 2 and 8 buffers (4 preferred), one block each, with the size and stride computed
        // above.
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(type)));
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // Room for 1 to 16 damage regions, 16 preferred.
        if (o.damage) {
            params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
                SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region) * 1,
                                         sizeof(spa_meta_region) * 16)));
        }
        if (o.pointer) {
            params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size, SPA_POD_Int(kCursorMetaSize)));
        }
        if (o.transform) {
            params[n++] = static_cast<const spa_pod*>(
                spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                           SPA_POD_Id(SPA_META_VideoTransform), SPA_PARAM_META_size,
                                           SPA_POD_Int(sizeof(spa_meta_videotransform))));
        }
        // Answers the chosen format with these buffer and meta params.
        pw_stream_update_params(s->stream_, params, n);
    }

    // With allocateMemFd: each buffer's memory is a sealed memfd of the source's own, mapped here.
    static void onAddBuffer(void* data, pw_buffer* buffer) {
        // Buffers that are not MemFd are left to PipeWire; only the allocateMemFd case reaches the
        // code below.
        TestVideoSource* s = self(data);
        spa_data& d = buffer->buffer->datas[0];
        if (!(d.type & (1u << SPA_DATA_MemFd))) return;
        {
            std::lock_guard lock(s->mutex_);
            // The buffer's rows are the upright width when the picture is turned.
            d.maxsize = uint32_t(s->options_.offset +
                                 s->stride_ * (quarter(s->options_.transform) ? s->width_ : s->height_));
        }
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = memfd_create("quill-test-video", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        // On any failure here data stays null, and onProcess hands such a buffer back without a
        // picture.
        if (d.fd < 0) return;
        d.mapoffset = 0;
        if (ftruncate(d.fd, d.maxsize) < 0) return;
        // The seals keep the memfd's size fixed for whoever maps it.
        fcntl(d.fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
        d.data = mmap(nullptr, d.maxsize, PROT_READ | PROT_WRITE, MAP_SHARED, int(d.fd), 0);
        if (d.data == MAP_FAILED) d.data = nullptr;
    }

    static void onRemoveBuffer(void* data, pw_buffer* buffer) {
        // Only the memfds made in onAddBuffer are unmapped and closed here.
        if (!self(data)->options_.allocateMemFd) return;
        spa_data& d = buffer->buffer->datas[0];
        if (d.data) munmap(d.data, d.maxsize);
        if (d.fd >= 0) close(int(d.fd));
        d.data = nullptr;
        d.fd = -1;
    }

    static void onTimer(void* data, uint64_t) {
        TestVideoSource* s = self(data);
        if (!s->stream_ || pw_stream_get_state(s->stream_, nullptr) != PW_STREAM_STATE_STREAMING) return;
        {
            std::lock_guard lock(s->mutex_);
            // Nothing is triggered when no change is pending, so a still picture is not sent over
            // and over.
            if (!s->somethingToSend()) return;
        }
        // As driver, the stream runs a cycle on request, which calls onProcess.
        pw_stream_trigger_process(s->stream_);
    }

    static void onProcess(void* data) {
        TestVideoSource* s = self(data);
        pw_buffer* b = pw_stream_dequeue_buffer(s->stream_);
        if (!b) return;
        spa_buffer* buf = b->buffer;
        auto* memory = static_cast<uint8_t*>(buf->datas[0].data);
        std::unique_lock lock(s->mutex_);
        const Options& o = s->options_;
        const int w = s->width_, h = s->height_, stride = s->stride_;
        const int rows = quarter(o.transform) ? w : h;
        // A buffer unmapped, or too small for the current format (for example one sized before a
        // resize), goes back unfilled.
        if (!memory || w <= 0 || uint64_t(o.offset) + uint64_t(stride) * rows > buf->datas[0].maxsize) {
            lock.unlock();
            pw_stream_queue_buffer(s->stream_, b);
            return;
        }
        // A requested corruption applies to this one picture only.
        const bool corrupt = std::exchange(s->corruptNext_, false);
        // The first start's picture lost: none goes out until the screen changes or the stream restarts.
        const bool holding = s->holdFirst_ && s->still_ && !s->restarted_ && !corrupt;
        if (!holding) s->holdFirst_ = false;
        // restarted_ is consumed only when a picture actually goes out.
        const bool fresh = !holding && (s->formatFresh_ || std::exchange(s->restarted_, false));
        // The first picture after a format change shows the square where it was.
        const bool moving = !s->still_ && !corrupt && !s->formatFresh_;
        const int size = std::min({o.squareSize, w, h});
        // Example: width 1920, square 100, step 10 gives 1821 places, so x 1820 moves to 1830 %
        // 1821 = 9.
        if (moving) s->squareX_ = (s->squareX_ + o.squareStep) % std::max(1, w - size + 1);
        // Keeps the square inside the picture after it shrinks.
        s->squareX_ = std::min(s->squareX_, w - size);
        s->squareY_ = (h - size) / 2;
        bool pointerMoved = o.pointer && std::exchange(s->pointerChanged_, false);
        // A pointerStep moves the pointer on every picture, whether or not the picture changed.
        if (o.pointer && o.pointerStep) {
            pointerMoved = true;
            s->pointerX_ = (s->pointerX_ + o.pointerStep) % std::max(1, w - kPointerSize + 1);
        }
        // Drawn into the pixels only when shown and when the consumer took no cursor meta (see the
        // draw calls).
        const bool pointerDrawn = o.pointer && s->place_ == PointerPlace::Shown;
        auto* cursor = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        // A pointer that moved alone over a picture that did not change.
        const bool pointerOnly = pointerMoved && !moving && !fresh && !corrupt;
        // A buffer with no picture goes out with a chunk size of 0.
        const bool noPicture = holding || (pointerOnly && cursor && o.pointerWithoutPicture);
        // What changed since the last picture: everything after a format change, a restart or a
        // corrupted one, else the square's old and new places (a drawn-in pointer is left out, as KWin
        // leaves it out), nothing when the square stayed.
        std::vector<spa_region> damage;
        // lastX_ below 0 means no clean picture has gone out yet.
        if (fresh || corrupt || s->lastX_ < 0) {
            damage.push_back(SPA_REGION(0, 0, uint32_t(w), uint32_t(h)));
        } else if (moving) {
            // With damageBeyondEdges the regions run past the frame and one lies wholly outside
            // it, to test how the consumer clips them.
            const auto side = o.damageBeyondEdges ? UINT32_MAX : uint32_t(size);
            damage.push_back(SPA_REGION(s->lastX_, s->squareY_, side, side));
            damage.push_back(SPA_REGION(s->squareX_, s->squareY_, side, side));
            if (o.damageBeyondEdges) damage.push_back(SPA_REGION(w + 8, h + 8, 16, 16));
        }
        if (!noPicture) {
            s->formatFresh_ = false;
            // After a corrupted picture lastX_ is -1, so the next one carries full damage.
            s->lastX_ = corrupt ? -1 : s->squareX_;
            const uint32_t squareRgb = corrupt ? kCorruptColour : o.squareColour;
            uint8_t* pixels = memory + o.offset;
            // What is not the picture (the bytes before it, past each row) shows if it is read.
            fillWords(memory, buf->datas[0].maxsize, pixelOf(o.format, kCorruptColour));
            if (o.transform) {
                // With a transform the picture is drawn upright in a scratch buffer and then
                // copied turned into place.
                std::vector<uint8_t> upright(size_t(w) * size_t(h) * 4);
                s->draw(upright.data(), w * 4, w, h, squareRgb, corrupt, pointerDrawn && !cursor);
                // Mirrored left to right for the flipped ones, then turned counter-clockwise.
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        // Example: transform 1 sends upright (x, y) to (y, w - 1 - x); with w 4
                        // and h 2, pixel (0, 0) lands at column 0, row 3 of the 2-wide, 4-tall
                        // buffer.
                        const int mx = o.transform & 4 ? w - 1 - x : x;
                        const int turned[4][2] = {
                            {mx, y}, {y, w - 1 - mx}, {w - 1 - mx, h - 1 - y}, {h - 1 - y, mx}};
                        const auto [bx, by] = turned[o.transform & 3];
                        std::memcpy(pixels + size_t(by) * size_t(stride) + size_t(bx) * 4,
                                    upright.data() + (size_t(y) * size_t(w) + size_t(x)) * 4, 4);
                    }
            } else {
                s->draw(pixels, stride, w, h, squareRgb, corrupt, pointerDrawn && !cursor);
            }
        }
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
            // seq counts every buffer sent, empty ones included.
            header->flags = corrupt ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
            header->seq = s->sent_;
            header->pts = -1;
            header->dts_offset = 0;
        }
        // Damage is written only when the consumer accepted the damage meta.
        if (spa_meta* m = spa_buffer_find_meta(buf, SPA_META_VideoDamage)) {
            auto* r = static_cast<spa_meta_region*>(spa_meta_first(m));
            for (const spa_region& region : damage) {
                // Stops at the meta's capacity, so extra regions are dropped.
                if (!spa_meta_check(r, m)) break;
                r->region = region;
                ++r;
            }
            // The list ends at the first region of no size.
            if (spa_meta_check(r, m)) r->region = SPA_REGION(0, 0, 0, 0);
        }
        if (cursor) {
            const bool away = s->place_ == PointerPlace::Away;
            // Id 0 means no pointer on this monitor.
            cursor->id = away ? 0 : 1;
            cursor->flags = 0;
            // With kwinPointer an away pointer is also placed at -1, -1.
            cursor->position = away && o.kwinPointer
                                   ? SPA_POINT(-1, -1)
                                   : SPA_POINT(s->pointerX_ + kPointerHot, h / 4 + kPointerHot);
            cursor->bitmap_offset = 0;
            // The bitmap goes out once after a format change or a hide or show; later buffers
            // carry the position only, with bitmap_offset 0.
            if (!away && !std::exchange(s->bitmapSent_, true)) {
                // The bitmap only when it changed: opaque, or none at all while hidden.
                cursor->hotspot = SPA_POINT(kPointerHot, kPointerHot);
                cursor->bitmap_offset = sizeof(spa_meta_cursor);
                auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
                *bitmap = {};
                // A hidden pointer sends a bitmap header left all zero, with no pixels.
                if (s->place_ == PointerPlace::Shown) {
                    bitmap->format = SPA_VIDEO_FORMAT_RGBA;
                    bitmap->size = SPA_RECTANGLE(kPointerSize, kPointerSize);
                    bitmap->stride = kPointerSize * 4;
                    bitmap->offset = sizeof(spa_meta_bitmap);
                    fillWords(SPA_PTROFF(bitmap, bitmap->offset, uint8_t), kPointerSize * kPointerSize * 4,
                              pixelOf(Format::RGBA, kPointerColour));
                }
            }
        }
        // Tells the consumer how to turn the buffer back upright.
        if (auto* t = static_cast<spa_meta_videotransform*>(
                spa_buffer_find_meta_data(buf, SPA_META_VideoTransform, sizeof(spa_meta_videotransform))))
            t->transform = o.transform;
        buf->datas[0].chunk->offset = uint32_t(o.offset);
        // The picture's bytes are stride times the buffer's rows, starting at offset.
        buf->datas[0].chunk->size = noPicture ? 0 : uint32_t(stride * rows);
        buf->datas[0].chunk->stride = stride;
        // KWin flags a buffer with the pointer alone corrupted.
        buf->datas[0].chunk->flags = noPicture && o.kwinPointer ? SPA_CHUNK_FLAG_CORRUPTED : 0;
        // Counts every queued buffer, pictureless ones too; waitForPictures waits on this.
        ++s->sent_;
        s->changed_.notify_all();
        lock.unlock();
        pw_stream_queue_buffer(s->stream_, b);
    }
};

// Connects to the private PipeWire in runtimeDir and starts the stream; on failure failure_ says
// why and the source sends nothing.
TestVideoSource::TestVideoSource(const std::string& runtimeDir, const Options& options)
    : options_(options), hooks_(std::make_unique<Hooks>()) {
    static std::once_flag init;
    // pw_init runs once per process, however many sources are made.
    std::call_once(init, [] { pw_init(nullptr, nullptr); });
    width_ = options.width;
    height_ = options.height;
    // Without pictureOnStart the first picture is held back while the screen is still.
    holdFirst_ = !options.pictureOnStart;
    loop_ = pw_thread_loop_new("test-video-src", nullptr);
    context_ = loop_ ? pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0) : nullptr;
    if (!context_ || pw_thread_loop_start(loop_) != 0) {
        failure_ = "cannot make a PipeWire loop";
        return;
    }
    const int fd = PrivateVideoPipeWire::connectTo(runtimeDir);
    if (fd < 0) {
        failure_ = "cannot connect to PipeWire in " + runtimeDir;
        return;
    }
    // The loop thread is already running, so everything below is done under its lock.
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (core_) {
        hooks_->events.version = PW_VERSION_STREAM_EVENTS;
        hooks_->events.state_changed = Hooks::onStateChanged;
        hooks_->events.param_changed = Hooks::onParamChanged;
        hooks_->events.add_buffer = Hooks::onAddBuffer;
        hooks_->events.remove_buffer = Hooks::onRemoveBuffer;
        hooks_->events.process = Hooks::onProcess;
        stream_ = pw_stream_new(core_, "quillaran-test-video",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE,
                                                  "Video", PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_NODE_NAME,
                                                  "quillaran-test-video", nullptr));
    }
    if (stream_) {
        pw_stream_add_listener(stream_, &hooks_->streamListener, &hooks_->events, this);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1] = {formatParam(&b, options, options.width, options.height)};
        // As driver the source sets its own pace through the timer; with allocateMemFd the stream
        // leaves buffer allocation to onAddBuffer.
        auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  (options.allocateMemFd ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0));
        if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
            failure_ = "cannot connect the source stream";
        }
        // The timer is set up even when connecting the stream failed.
        timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), Hooks::onTimer, this);
        // Example: fps 30 gives 33,333,333 ns between cycles; the first one fires after 1 ns.
        timespec first{0, 1}, interval{0, long(1'000'000'000 / std::max(1, options.fps))};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &interval, false);
    } else {
        failure_ = core_ ? "cannot make the source stream" : "cannot connect to PipeWire";
    }
    pw_thread_loop_unlock(loop_);
}

// The timer and the stream go first, then the core, and the loop thread stops before the context
// and the loop are destroyed.
TestVideoSource::~TestVideoSource() {
    stop();
    if (loop_) {
        pw_thread_loop_lock(loop_);
        if (core_) pw_core_disconnect(core_);
        core_ = nullptr;
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
    }
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

// Tests may call it early to end the stream; a later call finds both pointers null and does
// nothing, and onTimer returns early once stream_ is null.
void TestVideoSource::stop() {
    if (!loop_) return;
    pw_thread_loop_lock(loop_);
    if (timer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
    timer_ = nullptr;
    if (stream_) pw_stream_destroy(stream_);
    stream_ = nullptr;
    pw_thread_loop_unlock(loop_);
}

// On a time-out it returns whatever nodeId_ holds.
uint32_t TestVideoSource::nodeId(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                      [this] { return nodeId_ != SPA_ID_INVALID; });
    return nodeId_;
}

int TestVideoSource::squareX() const {
    std::lock_guard lock(mutex_);
    return squareX_;
}

int TestVideoSource::squareY() const {
    std::lock_guard lock(mutex_);
    return squareY_;
}

int TestVideoSource::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

int TestVideoSource::height() const {
    std::lock_guard lock(mutex_);
    return height_;
}

double TestVideoSource::maxFramerate() const {
    std::lock_guard lock(mutex_);
    return maxFramerate_;
}

uint64_t TestVideoSource::picturesSent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

bool TestVideoSource::waitForPictures(uint64_t count, double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return sent_ >= count; });
}

void TestVideoSource::setStill(bool still) {
    std::lock_guard lock(mutex_);
    still_ = still;
}

// Called with mutex_ held; mirrors onProcess's holding rule: while the first picture is held, only
// a pointer change warrants a cycle.
bool TestVideoSource::somethingToSend() const {
    const bool pointer = options_.pointer && (options_.pointerStep || pointerChanged_);
    if (holdFirst_ && still_ && !restarted_ && !corruptNext_) return pointer;
    return !still_ || corruptNext_ || formatFresh_ || restarted_ || pointer;
}

void TestVideoSource::movePointer(int dx) {
    std::lock_guard lock(mutex_);
    // Wraps within the width left of the pointer, as onProcess does.
    pointerX_ = (pointerX_ + dx) % std::max(1, width_ - kPointerSize + 1);
    pointerChanged_ = true;
}

void TestVideoSource::setPointer(PointerPlace place) {
    std::lock_guard lock(mutex_);
    // A pointer hidden or shown again has a new bitmap; one back from another monitor, the one it had.
    if ((place == PointerPlace::Hidden) != (place_ == PointerPlace::Hidden)) bitmapSent_ = false;
    place_ = place;
    pointerChanged_ = true;
}

int TestVideoSource::pointerX() const {
    std::lock_guard lock(mutex_);
    return pointerX_;
}

// The next picture goes out in the corrupt colour with no square and is flagged corrupted in its
// header.
void TestVideoSource::sendCorrupted() {
    std::lock_guard lock(mutex_);
    corruptNext_ = true;
}

// Offers a new fixed size; the consumer's renegotiation reaches onParamChanged, which updates
// width_, height_ and stride_.
void TestVideoSource::resize(int width, int height) {
    if (!loop_) return;
    pw_thread_loop_lock(loop_);
    if (stream_) {
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1] = {formatParam(&b, options_, width, height)};
        pw_stream_update_params(stream_, params, 1);
    }
    pw_thread_loop_unlock(loop_);
}

// Fills width by height pixels at stride: background, the square at squareX_ and squareY_, and
// optionally the pointer a quarter of the way down.
void TestVideoSource::draw(uint8_t* pixels, int stride, int width, int height, uint32_t squareRgb,
                           bool corrupt, bool withPointer) const {
    const uint32_t background = pixelOf(options_.format, corrupt ? kCorruptColour : options_.background);
    const uint32_t square = pixelOf(options_.format, squareRgb);
    const uint32_t pointer = pixelOf(options_.format, kPointerColour);
    const int size = std::min({options_.squareSize, width, height});
    // The pointer is cut off at the right edge.
    const int pointerRight = std::min(width, pointerX_ + kPointerSize);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(pixels + size_t(y) * size_t(stride));
        std::fill(row, row + width, background);
        if (!corrupt && y >= squareY_ && y < squareY_ + size)
            std::fill(row + squareX_, row + squareX_ + size, square);
        if (withPointer && !corrupt && y >= height / 4 && y < height / 4 + kPointerSize)
            std::fill(row + pointerX_, row + pointerRight, pointer);
    }
}

}  // namespace quill::testing
