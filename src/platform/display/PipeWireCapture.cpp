// The PipeWire stream behind PipeWireCapture. The stream runs on a pw_thread_loop of its own; its
// callbacks run there with the loop's lock held. The capture thread meets the PipeWire thread under
// mutex_, which guards the picture held for it and the damage gathered since its last grab; it takes the
// loop's lock only to give back a buffer that was replaced while it read it.
//
// The newest picture is not copied: its pw_buffer is held (not queued back) until a newer one arrives,
// and the capture thread converts straight from the buffer's memory, which it only reads. Parts that need
// changing first (the pointer drawn on them, R and B swapped, a rotated monitor turned upright) are copied
// to the capture thread's own memory. While it reads, a newer buffer takes the held one's place and the
// one being read is queued back once the read ends (by the capture thread, under the loop's lock).
// PipeWire frees buffers only in remove_buffer (a new format, the end of the stream), which waits for a
// read of that buffer to end. Buffers without a picture (a pointer alone) are queued back at once.

#include "platform/display/PipeWireCapture.h"

#include <libyuv.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display/DamageHistory.h"
#include "platform/display/Display.h"
#include "platform/display/PipeWirePicture.h"
#include "platform/display/PixelTransfer.h"
#include "platform/foundation/SysLog.h"

namespace quill::platform::display {

namespace {

using Area = DamageHistory::Area;

// Rectangles of damage gathered between two grabs before they count as the whole picture.
constexpr size_t kMaxGatheredAreas = 64;
// How long remove_buffer waits for the capture thread to finish reading that buffer (one conversion).
constexpr auto kReadWait = std::chrono::seconds(2);
// After the format is agreed without a picture: how often the stream looks, when it pauses and resumes to
// ask the producer again (some send a picture only when the screen changes, or as they start), and when
// it logs that none came.
constexpr double kPictureCheckSeconds = 0.25;
constexpr double kAskAgainSeconds[] = {0.5, 2.0};
constexpr double kNoPictureLogSeconds = 5.0;
constexpr const char* kNoFormat = "the desktop offered no picture format this application reads";
// Pointer bitmaps the producer may send, as a meta size (Mutter sends up to 384 x 384).
constexpr int cursorMetaSize(int side) {
    return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

// Whether the format's bytes are R, G, B in memory (libyuv's "ABGR"), which libyuv converts as B, G, R
// ("ARGB") only after swapping; the alpha or padding byte is ignored either way.
bool isRGBOrder(uint32_t format) {
    return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

bool isAccepted(uint32_t format) {
    return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA || isRGBOrder(format);
}

// Whether a format the producer offers is one this capture reads: raw video in one of the accepted pixel
// orders, in memory the CPU reads (a modifier it insists on means DMA-BUF only).
bool offersReadableFormat(const spa_pod* param) {
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return false;
    const spa_pod_prop* modifier = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier);
    if (modifier && (modifier->flags & SPA_POD_PROP_FLAG_MANDATORY)) return false;
    const spa_pod_prop* format = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_format);
    if (!format) return false;
    uint32_t count = 0, choice = 0;
    const spa_pod* values = spa_pod_get_values(&format->value, &count, &choice);
    if (!values || values->type != SPA_TYPE_Id) return false;
    const auto* ids = static_cast<const uint32_t*>(SPA_POD_BODY_CONST(values));
    for (uint32_t i = 0; i < count; ++i)
        if (isAccepted(ids[i])) return true;
    return false;
}

// The newest picture, in a buffer the capture holds.
struct Picture : BufferPicture {
    pw_buffer* buffer = nullptr;
    bool rgbOrder = false;
};

bool overlaps(const Area& a, const Area& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// A picture fraction as PipeWire takes it: whole numbers as they are, others in thousandths.
spa_fraction fractionOf(double rate) {
    if (std::abs(rate - std::round(rate)) < 1e-6) return SPA_FRACTION(uint32_t(std::lround(rate)), 1);
    return SPA_FRACTION(uint32_t(std::lround(rate * 1000)), 1000);
}

class PipeWireStreamCapture final : public PipeWireCapture,
                                    public std::enable_shared_from_this<PipeWireStreamCapture> {
  public:
    PipeWireStreamCapture(uint32_t node, const Options& options, EndedHandler ended)
        : node_(node), options_(options), endedHandler_(std::move(ended)), reader_(options.cursorMetadata) {}
    ~PipeWireStreamCapture() override { close(); }

    bool start(int fd, Error* error);

    bool waitForFormat(double timeoutSeconds) override {
        return waitUntil(timeoutSeconds, [this] { return width_ > 0; });
    }
    bool waitForPicture(double timeoutSeconds) override {
        return waitUntil(timeoutSeconds, [this] { return turnKnown_; });
    }
    int width() const override {
        std::lock_guard lock(mutex_);
        return !turnKnown_ ? 0 : swapsSides(transform_) ? height_ : width_;
    }
    int height() const override {
        std::lock_guard lock(mutex_);
        return !turnKnown_ ? 0 : swapsSides(transform_) ? width_ : height_;
    }
    bool ended() const override {
        std::lock_guard lock(mutex_);
        return ended_ || closing_;
    }
    uint64_t buffersArrived() const override { return buffersArrived_.load(std::memory_order_relaxed); }
    std::unique_ptr<CaptureSource> makeSource(std::function<void()> onClose) override;
    void close() override;

    // The capture source's side (the capture thread, wake() from any thread).
    bool waitForChange(double timeoutSeconds);
    void wake();
    FrameStatus grab(PixelBuffer& dst);

  private:
    // PipeWire's callbacks, on the PipeWire thread with the loop's lock held.
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
    static void onRemoveBuffer(void* data, pw_buffer* buffer);
    static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void onGlobalRemove(void* data, uint32_t id);
    static void onNodeParam(void* data, int seq, uint32_t id, uint32_t index, uint32_t next,
                            const spa_pod* param);
    static void onCoreDone(void* data, uint32_t id, int seq);
    static void onPictureCheck(void* data, uint64_t expirations);

    void queueBack(const std::vector<pw_buffer*>& buffers);
    // Moves the buffers waiting for their read to end, whose read has ended, to back. Under mutex_.
    void takeReleasable(std::vector<pw_buffer*>& back) {
        std::erase_if(release_, [&](pw_buffer* b) {
            if (b == reading_) return false;
            back.push_back(b);
            return true;
        });
    }
    void armPictureCheck(bool on);
    // Waits at most timeoutSeconds until done() holds under mutex_; false when it does not or the stream
    // ended.
    template <typename Done>
    bool waitUntil(double timeoutSeconds, Done done) {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeoutSeconds)),
                       [&] { return done() || ended_ || closing_; });
        return done() && !ended_ && !closing_;
    }
    void end(End end, const std::string& reason);
    // Converts a part of the picture at src (B, G, R, x unless swap) into dst, the pointer drawn on it.
    bool convertPart(const uint8_t* src, int stride, bool swap, const Area& a, const Pointer& pointer,
                     PixelBuffer& dst);

    const uint32_t node_;
    const Options options_;
    EndedHandler endedHandler_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* pictureCheck_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    spa_hook streamListener_{};
    pw_core_events coreEvents_{};
    pw_registry_events registryEvents_{};
    pw_stream_events streamEvents_{};
    pw_node_events nodeEvents_{};
    std::mutex closeMutex_;  // one close() at a time
    bool closed_ = false;    // under closeMutex_

    // The PipeWire thread's own (with the loop's lock held): whether the stream was ever connected,
    // the reader of the producer's buffers, and the wait for the first picture of a format.
    bool connected_ = false;
    BufferReader reader_;
    // The producer's node, asked which formats it offers: none this capture reads ends the stream at
    // once (a negotiation that fails tells a client the portal restricts nothing).
    pw_proxy* nodeProxy_ = nullptr;
    spa_hook nodeListener_{};
    int formatsSync_ = -1;  // the core's sync after the node's formats were asked for
    int formatsOffered_ = 0;
    bool readableOffered_ = false;
    bool pictureSeen_ = false;
    std::chrono::steady_clock::time_point formatAt_;
    size_t askedAgain_ = 0;

    std::atomic<uint64_t> buffersArrived_{0};

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    // Under mutex_:
    int width_ = 0, height_ = 0;  // of the agreed format, as the buffers hold it
    uint32_t format_ = 0;
    uint32_t transform_ = SPA_META_TRANSFORMATION_None;  // of the newest picture
    bool turnKnown_ = false;  // a picture came, and with it how the monitor is turned
    Picture held_;
    Pointer pointer_;                  // from the producer's cursor meta
    pw_buffer* reading_ = nullptr;     // the buffer the capture thread converts from now
    std::vector<pw_buffer*> release_;  // buffers to queue back once no longer read
    std::vector<Area> damage_;         // since the last grab
    bool wholeDamage_ = true;          // the whole picture changed since the last grab
    bool changed_ = false;             // a picture with a change arrived since the last wait or grab
    bool woken_ = false;
    bool endedSignal_ = false;  // makes one wait return when the stream ends
    bool ended_ = false;
    bool closing_ = false;

    // The capture thread's own.
    DamageHistory history_{0, 0};
    int historyWidth_ = 0, historyHeight_ = 0;
    std::optional<Area> drawnPointer_;  // where the last grab drew the pointer
    PixelTransfer transfer_;
    std::vector<uint8_t> whole_;  // the whole picture, turned upright or with R and B swapped
    std::vector<uint8_t> part_;   // one part of it, with the pointer drawn on
};

class PipeWireSource final : public CaptureSource {
  public:
    PipeWireSource(std::shared_ptr<PipeWireStreamCapture> capture, std::function<void()> onClose)
        : capture_(std::move(capture)), onClose_(std::move(onClose)) {}
    ~PipeWireSource() override { close(); }

    bool open(Error* error) override {
        if (!capture_->ended()) return true;
        if (error) *error = displayError(6, "the shared screen's stream has ended");
        return false;
    }
    bool waitForChange(double timeoutSeconds) override { return capture_->waitForChange(timeoutSeconds); }
    void wake() override { capture_->wake(); }
    FrameStatus grab(PixelBuffer& dst) override { return capture_->grab(dst); }
    void close() override {
        if (closed_) return;
        closed_ = true;
        if (onClose_) onClose_();
        capture_->close();
    }

  private:
    std::shared_ptr<PipeWireStreamCapture> capture_;
    std::function<void()> onClose_;
    bool closed_ = false;
};

bool PipeWireStreamCapture::start(int fd, Error* error) {
    auto fail = [&](const char* text) {
        if (error) *error = displayError(6, text);
        sysLog("PipeWire screen capture: %s", text);
        return false;
    };
    loop_ = pw_thread_loop_new("pw-capture", nullptr);
    if (loop_) context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_ || pw_thread_loop_start(loop_) != 0) {
        ::close(fd);
        return fail("cannot make a PipeWire loop");
    }
    pw_thread_loop_lock(loop_);
    // From here on the core owns the fd: it closes it when it disconnects, and on a failed connection.
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (!core_) {
        pw_thread_loop_unlock(loop_);
        return fail("cannot connect to PipeWire on the remote's fd");
    }
    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    coreEvents_.error = onCoreError;
    coreEvents_.done = onCoreDone;
    pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);
    // The node's removal from the registry is the surest sign that the share ended; the formats it
    // offers tell whether one can be agreed.
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_) {
        registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
        registryEvents_.global = onGlobal;
        registryEvents_.global_remove = onGlobalRemove;
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents_, this);
    }
    nodeEvents_.version = PW_VERSION_NODE_EVENTS;
    nodeEvents_.param = onNodeParam;
    pictureCheck_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), onPictureCheck, this);
    stream_ = pw_stream_new(core_, "quillaran-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_ || !pictureCheck_) {
        pw_thread_loop_unlock(loop_);
        return fail("cannot make a PipeWire stream");
    }
    streamEvents_.version = PW_VERSION_STREAM_EVENTS;
    streamEvents_.state_changed = onStateChanged;
    streamEvents_.param_changed = onParamChanged;
    streamEvents_.process = onProcess;
    streamEvents_.remove_buffer = onRemoveBuffer;
    pw_stream_add_listener(stream_, &streamListener_, &streamEvents_, this);

    // Any size and frame rate, in the four orders of 32-bit pixels desktops send; no more pictures a
    // second than Options::maxFramerate, so that the desktop copies few more than the reader keeps.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size = SPA_RECTANGLE(1920, 1080), minSize = SPA_RECTANGLE(1, 1),
                  maxSize = SPA_RECTANGLE(16384, 16384);
    spa_fraction rate = SPA_FRACTION(30, 1), minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1);
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate), 0);
    if (options_.maxFramerate > 0) {
        spa_fraction most = fractionOf(std::max(1.0, options_.maxFramerate)), one = SPA_FRACTION(1, 1);
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate,
                            SPA_POD_CHOICE_RANGE_Fraction(&most, &one, &most), 0);
    }
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame))};
    // The node as the target (WirePlumber links to it by its id); no move to another node when it goes.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_DONT_RECONNECT);
    const int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node_, flags, params, 1);
    pw_thread_loop_unlock(loop_);
    if (rc < 0) return fail("cannot connect the PipeWire stream to the node");
    return true;
}

void PipeWireStreamCapture::close() {
    std::lock_guard closeLock(closeMutex_);
    if (closed_) return;
    closed_ = true;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        cond_.notify_all();
    }
    if (loop_) {
        // The stream first (its buffers go back, the node leaves the graph), then the connection, which
        // closes the remote's fd. No callback runs once the lock is ours, and none after the stop.
        pw_thread_loop_lock(loop_);
        if (pictureCheck_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), pictureCheck_);
        pictureCheck_ = nullptr;
        if (nodeProxy_) {
            spa_hook_remove(&nodeListener_);
            pw_proxy_destroy(nodeProxy_);
            nodeProxy_ = nullptr;
        }
        if (stream_) {
            // The held picture goes back to the producer, whose buffers it is.
            std::vector<pw_buffer*> back;
            {
                std::lock_guard lock(mutex_);
                if (held_.buffer && held_.buffer != reading_) back.push_back(std::exchange(held_, {}).buffer);
                takeReleasable(back);
            }
            queueBack(back);
            pw_stream_disconnect(stream_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (registry_) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
    }
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    if (loop_) pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
    std::lock_guard lock(mutex_);
    held_ = {};
    release_.clear();
}

std::unique_ptr<CaptureSource> PipeWireStreamCapture::makeSource(std::function<void()> onClose) {
    return std::make_unique<PipeWireSource>(shared_from_this(), std::move(onClose));
}

void PipeWireStreamCapture::end(End end, const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (ended_ || closing_) return;
        ended_ = true;
        endedSignal_ = true;
        cond_.notify_all();
    }
    armPictureCheck(false);
    sysLog("PipeWire screen capture ended: %s", reason.c_str());
    if (endedHandler_) endedHandler_(end, reason);
}

void PipeWireStreamCapture::armPictureCheck(bool on) {
    if (!pictureCheck_) return;
    timespec first{0, on ? long(kPictureCheckSeconds * 1e9) : 0}, interval = first;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), pictureCheck_, &first, &interval, false);
}

void PipeWireStreamCapture::onPictureCheck(void* data, uint64_t) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    bool over;
    {
        std::lock_guard lock(self->mutex_);
        over = self->ended_ || self->closing_;
    }
    if (self->pictureSeen_ || over) return self->armPictureCheck(false);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - self->formatAt_).count();
    if (self->askedAgain_ < std::size(kAskAgainSeconds) && waited >= kAskAgainSeconds[self->askedAgain_]) {
        // Pausing and resuming the stream makes the producer start over, and a producer that sends
        // pictures only when the screen changes sends the one it has as it starts.
        ++self->askedAgain_;
        self->reader_.missed();
        sysLog("PipeWire screen capture: no picture %.1f s after the format; asking the producer again",
               waited);
        pw_stream_set_active(self->stream_, false);
        pw_stream_set_active(self->stream_, true);
    }
    if (waited >= kNoPictureLogSeconds) {
        sysLog("PipeWire screen capture: the producer agreed a format but sent no picture in %.0f s",
               kNoPictureLogSeconds);
        self->armPictureCheck(false);
    }
}

void PipeWireStreamCapture::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                           const char* error) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    switch (state) {
        case PW_STREAM_STATE_ERROR:
            self->end(End::Ended, std::string("the stream failed: ") + (error ? error : "unknown error"));
            break;
        case PW_STREAM_STATE_UNCONNECTED: {
            if (!self->connected_) break;
            // The session manager may take away a link whose negotiation failed before its error is
            // heard: a stream that never agreed a format agrees none.
            bool formatAgreed;
            {
                std::lock_guard lock(self->mutex_);
                formatAgreed = self->width_ > 0;
            }
            if (formatAgreed) {
                self->end(End::Ended, "the stream was disconnected");
            } else {
                self->end(End::NoFormat, kNoFormat);
            }
            break;
        }
        case PW_STREAM_STATE_PAUSED:
        case PW_STREAM_STATE_STREAMING:
            self->connected_ = true;
            break;
        default:
            break;
    }
}

void PipeWireStreamCapture::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0 ||
        !isAccepted(info.format) || info.size.width == 0 || info.size.height == 0) {
        self->end(End::NoFormat, kNoFormat);
        pw_stream_set_error(self->stream_, -EINVAL, "unsupported video format");
        return;
    }
    bool resized;
    {
        std::lock_guard lock(self->mutex_);
        resized = self->width_ > 0 &&
                  (self->width_ != int(info.size.width) || self->height_ != int(info.size.height));
        self->width_ = int(info.size.width);
        self->height_ = int(info.size.height);
        self->format_ = info.format;
        self->wholeDamage_ = true;
        self->cond_.notify_all();
    }
    if (resized)
        sysLog("PipeWire screen capture: the picture is now %ux%u", info.size.width, info.size.height);
    if (!self->pictureSeen_) {
        self->formatAt_ = std::chrono::steady_clock::now();
        self->armPictureCheck(true);
    }

    // Shared memory only (MemFd or MemPtr): DMA-BUF is not offered, so the producer sends what the CPU
    // reads. The header meta says which buffers are corrupted; the damage meta, what changed (up to 16
    // rectangles; when the producer attaches none, every picture counts as changed whole); the transform
    // meta, how the monitor is turned; the cursor meta, when asked for, the pointer.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[5];
    uint32_t n = 0;
    params[n++] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                   SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),
                                   SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
                                   SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region) * 1,
                                 sizeof(spa_meta_region) * 16)));
    params[n++] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_VideoTransform), SPA_PARAM_META_size,
                                   SPA_POD_Int(sizeof(spa_meta_videotransform))));
    if (self->options_.cursorMetadata) {
        params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64), cursorMetaSize(1), cursorMetaSize(512))));
    }
    pw_stream_update_params(self->stream_, params, n);
}

void PipeWireStreamCapture::onProcess(void* data) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    // Every buffer waiting is read; all go back but the one with the newest usable picture.
    std::vector<pw_buffer*> back;
    std::vector<const spa_buffer*> buffers;
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
        back.push_back(b);
        buffers.push_back(b->buffer);
    }
    self->buffersArrived_.fetch_add(buffers.size(), std::memory_order_relaxed);
    Pointer pointer;
    int width, height;
    uint32_t format;
    {
        std::lock_guard lock(self->mutex_);
        pointer = self->pointer_;
        width = self->width_;
        height = self->height_;
        format = self->format_;
    }
    const BufferRun run = self->reader_.read(buffers, width, height, pointer);
    std::optional<Picture> newest;
    if (run.newest) {
        newest = Picture{run.picture, back[*run.newest], isRGBOrder(format)};
        back.erase(back.begin() + ptrdiff_t(*run.newest));
        self->pictureSeen_ = true;
    }
    {
        std::lock_guard lock(self->mutex_);
        self->pointer_ = pointer;
        if (newest) {
            if (self->held_.buffer) {
                if (self->held_.buffer == self->reading_) {
                    self->release_.push_back(self->held_.buffer);
                } else {
                    back.push_back(self->held_.buffer);
                }
            }
            // The first picture of a format is new whole, and so is one turned otherwise.
            if (!self->held_.buffer || run.whole || newest->transform != self->transform_)
                self->wholeDamage_ = true;
            self->held_ = *newest;
            self->transform_ = newest->transform;
            self->turnKnown_ = true;
            if (!self->wholeDamage_) {
                self->damage_.insert(self->damage_.end(), run.damage.begin(), run.damage.end());
                if (self->damage_.size() > kMaxGatheredAreas) self->wholeDamage_ = true;
            }
            if (self->wholeDamage_) self->damage_.clear();
        }
        // A picture that did not change and a pointer that did not move wake nobody; a pointer that
        // moved over the held picture does.
        if ((newest && (self->wholeDamage_ || !run.damage.empty())) ||
            (run.pointerMoved && self->held_.buffer)) {
            self->changed_ = true;
            self->cond_.notify_all();
        }
        // Buffers replaced while they were read, whose read has ended meanwhile.
        self->takeReleasable(back);
    }
    self->queueBack(back);
}

void PipeWireStreamCapture::queueBack(const std::vector<pw_buffer*>& buffers) {
    for (pw_buffer* b : buffers)
        pw_stream_queue_buffer(stream_, b);
}

void PipeWireStreamCapture::onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    std::unique_lock lock(self->mutex_);
    // Its memory goes when this returns: a read of it ends first.
    if (!self->cond_.wait_for(lock, kReadWait, [&] { return self->reading_ != buffer; }))
        sysLog("PipeWire screen capture: a buffer was removed while a conversion still read it");
    const bool pictureLost = self->held_.buffer == buffer;
    if (pictureLost) {
        self->held_ = {};
        self->wholeDamage_ = true;
    }
    std::erase(self->release_, buffer);
    lock.unlock();
    // The producer's buffers were made anew with the picture in one of them: a producer that sends
    // pictures only when the screen changes is asked again, as for a first picture that never came.
    if (pictureLost) {
        self->pictureSeen_ = false;
        self->askedAgain_ = 0;
        self->formatAt_ = std::chrono::steady_clock::now();
        self->armPictureCheck(true);
    }
}

void PipeWireStreamCapture::onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    const std::string text = message ? message : "";
    if (id == PW_ID_CORE) {
        self->end(End::Ended, res == -EPIPE
                                  ? "the connection to PipeWire broke"
                                  : "PipeWire reported an error: " + text + " (" + spa_strerror(res) + ")");
    } else {
        sysLog("PipeWire screen capture: error on object %u: %s (%s)", id, text.c_str(), spa_strerror(res));
    }
}

void PipeWireStreamCapture::onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    if (id == self->node_) self->end(End::Ended, "the shared screen's node went away");
}

void PipeWireStreamCapture::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                                     const spa_dict*) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    if (id != self->node_ || self->nodeProxy_ || !type || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0)
        return;
    self->nodeProxy_ = static_cast<pw_proxy*>(
        pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!self->nodeProxy_) return;
    auto* node = reinterpret_cast<pw_node*>(self->nodeProxy_);
    pw_node_add_listener(node, &self->nodeListener_, &self->nodeEvents_, self);
    pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    // The answers have all come when the core answers this sync.
    self->formatsSync_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
}

void PipeWireStreamCapture::onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t,
                                        const spa_pod* param) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    if (id != SPA_PARAM_EnumFormat || !param) return;
    ++self->formatsOffered_;
    if (offersReadableFormat(param)) self->readableOffered_ = true;
}

void PipeWireStreamCapture::onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<PipeWireStreamCapture*>(data);
    if (id != PW_ID_CORE || seq != self->formatsSync_) return;
    self->formatsSync_ = -1;
    // Only formats seen and none readable count: a node that answers nothing is left to the negotiation.
    if (self->formatsOffered_ > 0 && !self->readableOffered_) self->end(End::NoFormat, kNoFormat);
}

bool PipeWireStreamCapture::waitForChange(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    cond_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeoutSeconds)),
                   [this] { return changed_ || woken_ || endedSignal_; });
    endedSignal_ = false;
    if (std::exchange(woken_, false)) return false;
    return std::exchange(changed_, false);
}

void PipeWireStreamCapture::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cond_.notify_all();
}

bool PipeWireStreamCapture::convertPart(const uint8_t* src, int stride, bool swap, const Area& a,
                                        const Pointer& pointer, PixelBuffer& dst) {
    const int w = a.x1 - a.x0, h = a.y1 - a.y0;
    const uint8_t* from = src + ptrdiff_t(a.y0) * stride + ptrdiff_t(a.x0) * 4;
    const auto under = pointer.area();
    const bool withPointer = under && overlaps(*under, a);
    if (!swap && !withPointer) return PixelTransfer::convertBGRAInto(from, stride, w, h, dst, a.x0, a.y0);
    part_.resize(size_t(w) * 4 * size_t(h));
    if (swap) {
        libyuv::ABGRToARGB(from, stride, part_.data(), w * 4, w, h);
    } else {
        libyuv::ARGBCopy(from, stride, part_.data(), w * 4, w, h);
    }
    if (withPointer) drawPointer(pointer, part_.data(), w * 4, w, h, a.x0, a.y0);
    return PixelTransfer::convertBGRAInto(part_.data(), w * 4, w, h, dst, a.x0, a.y0);
}

FrameStatus PipeWireStreamCapture::grab(PixelBuffer& dst) {
    Picture picture;
    std::vector<Area> changed;
    bool whole;
    Pointer pointer;
    {
        std::lock_guard lock(mutex_);
        if (!held_.buffer || closing_) return FrameStatus::Blank;
        picture = held_;
        reading_ = held_.buffer;
        whole = wholeDamage_;
        if (!whole) changed.swap(damage_);
        wholeDamage_ = false;
        damage_.clear();
        changed_ = false;
        pointer = pointer_;
    }

    // The picture upright, in our own memory when the producer turned it.
    const uint8_t* src = picture.pixels;
    int stride = picture.stride, width = picture.width, height = picture.height;
    bool swap = picture.rgbOrder;
    if (picture.transform != SPA_META_TRANSFORMATION_None) {
        if (swap) {
            part_.resize(size_t(width) * 4 * size_t(height));
            libyuv::ABGRToARGB(src, stride, part_.data(), width * 4, width, height);
            src = part_.data();
            stride = width * 4;
            swap = false;
        }
        undoTransform(src, stride, width, height, picture.transform, whole_);
        if (swapsSides(picture.transform)) std::swap(width, height);
        src = whole_.data();
        stride = width * 4;
        whole = true;
    }
    if (width != historyWidth_ || height != historyHeight_) {
        history_.reset(width, height);
        historyWidth_ = width;
        historyHeight_ = height;
        drawnPointer_.reset();
    }
    // Where the pointer was drawn and is drawn now change with it, as the X11 backend draws its pointer.
    const auto pointerArea = pointer.area();
    if (whole) {
        changed = {{0, 0, width, height}};
    } else {
        if (drawnPointer_) changed.push_back(*drawnPointer_);
        if (pointerArea) changed.push_back(*pointerArea);
    }
    drawnPointer_ = pointerArea;

    const std::optional<std::vector<Area>> areas = history_.begin(&dst, changed);
    const bool sameSize = dst.width() == width && dst.height() == height && dst.format() != PixelFormat::BGRA;
    bool ok = true;
    if (sameSize && areas) {
        // Only what changed since the grab this picture holds; the rest of it is already the screen.
        for (const Area& a : *areas)
            ok = ok && convertPart(src, stride, swap, a, pointer, dst);
    } else if (sameSize && !swap) {
        ok = transfer_.transferFromBGRA(src, stride, width, height, dst);
        if (pointerArea)
            if (auto a = DamageHistory::evenClip(*pointerArea, width, height))
                ok = ok && convertPart(src, stride, false, *a, pointer, dst);
    } else {
        // Scaled or swapped: the whole picture in our own memory, the pointer drawn on it.
        if (src != whole_.data() && (swap || pointerArea)) {
            whole_.resize(size_t(width) * 4 * size_t(height));
            if (swap) {
                libyuv::ABGRToARGB(src, stride, whole_.data(), width * 4, width, height);
            } else {
                libyuv::ARGBCopy(src, stride, whole_.data(), width * 4, width, height);
            }
            src = whole_.data();
            stride = width * 4;
        }
        if (pointerArea && src == whole_.data())
            drawPointer(pointer, whole_.data(), stride, width, height, 0, 0);
        ok = transfer_.transferFromBGRA(src, stride, width, height, dst);
    }

    bool release;
    {
        std::lock_guard lock(mutex_);
        reading_ = nullptr;
        release = !release_.empty();
        cond_.notify_all();
    }
    // A buffer replaced while it was read goes back to the producer now, under the loop's lock (as
    // every PipeWire call outside its thread). The order of the locks is close()'s.
    if (release) {
        std::lock_guard closeLock(closeMutex_);
        if (loop_ && !closed_) {
            pw_thread_loop_lock(loop_);
            std::vector<pw_buffer*> back;
            {
                std::lock_guard lock(mutex_);
                takeReleasable(back);
            }
            queueBack(back);
            pw_thread_loop_unlock(loop_);
        }
    }
    if (!ok) return FrameStatus::Blank;
    history_.done(&dst);
    return FrameStatus::Complete;
}

}  // namespace

double PipeWireCapture::maxFramerateFor(double readerRate) {
    return readerRate > 0 ? std::max(1.0, std::round(1.6 * readerRate)) : 0;
}

std::shared_ptr<PipeWireCapture> PipeWireCapture::open(int fd, uint32_t node, const Options& options,
                                                       EndedHandler ended, Error* error) {
    static std::once_flag init;
    std::call_once(init, [] { pw_init(nullptr, nullptr); });
    auto capture = std::make_shared<PipeWireStreamCapture>(node, options, std::move(ended));
    if (!capture->start(fd, error)) {
        capture->close();
        return nullptr;
    }
    return capture;
}

}  // namespace quill::platform::display
