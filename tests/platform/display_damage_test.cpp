#include <gtest/gtest.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/display/DamageHistory.h"
#include "platform/display/PipeWirePicture.h"

using namespace quill::platform::display;
using Areas = std::vector<DamageHistory::Area>;

TEST(DamageHistoryTest, APictureNeedsWhatChangedSinceTheGrabItHolds) {
    DamageHistory h(639, 479);
    int p1 = 0, p2 = 0, p3 = 0;
    // Pictures never written are grabbed whole.
    EXPECT_FALSE(h.begin(&p1, {{0, 0, 8, 8}}));
    h.done(&p1);
    EXPECT_FALSE(h.begin(&p2, {{101, 99, 110, 110}}));
    h.done(&p2);
    // p1 needs grab 2's change and this one's: widened to even corners, clipped at the odd edges.
    EXPECT_EQ(h.begin(&p1, {{630, 470, 700, 500}}), (Areas{{100, 98, 110, 110}, {630, 470, 639, 479}}));
    h.done(&p1);
    // Areas that overlap or touch become their bounds.
    EXPECT_EQ(h.begin(&p2, {{620, 460, 630, 470}}), (Areas{{620, 460, 639, 479}}));
    h.done(&p2);
    EXPECT_EQ(h.begin(&p2, {}), Areas{});
    // A grab begun and not done leaves its picture holding nothing.
    EXPECT_FALSE(h.begin(&p3, {}));
    EXPECT_FALSE(h.begin(&p3, {}));
}

TEST(DamageHistoryTest, OldPicturesLargeChangesAndAResetMeanAWholeGrab) {
    DamageHistory h(640, 480);
    int old = 0, p = 0;
    h.begin(&old, {});
    h.done(&old);
    for (size_t i = 0; i < DamageHistory::kDepth; ++i) {
        h.begin(&p, {{0, 0, 2, 2}});
        h.done(&p);
    }
    EXPECT_FALSE(h.begin(&old, {}));  // a grab the history no longer remembers
    h.done(&old);
    EXPECT_FALSE(h.begin(&p, {{0, 0, 640, 200}, {0, 300, 640, 400}}));  // more than half the picture
    h.done(&p);
    Areas many;  // many small changes count as their bounds
    for (int i = 0; i < 40; ++i)
        many.push_back({i * 10, 50, i * 10 + 4, 54});
    EXPECT_EQ(h.begin(&p, many), (Areas{{0, 50, 394, 54}}));
    h.done(&p);
    h.reset(320, 240);
    EXPECT_FALSE(h.begin(&p, {}));
}

// A producer's pointer numbers may be anything: positions and hotspots near the ends of int, a bitmap at
// an odd place in the meta with an odd stride, a stride or data offset past the meta. None may overflow
// or be read misaligned (the sanitizer build checks), and a bitmap that does not fit is not read.
TEST(PointerMetaTest, AMalformedProducersNumbersAreReadSafely) {
    struct Case {
        const char* name;
        int32_t x, y, hotX, hotY;
        uint32_t bitmapAt;  // in the cursor meta
        int32_t stride;     // of the 2 x 2 bitmap
        uint32_t dataAt;    // in the bitmap meta
        bool drawn;         // at (x - hotX, y - hotY)
    };
    constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
    constexpr uint32_t kCursor = sizeof(spa_meta_cursor), kBitmap = sizeof(spa_meta_bitmap);
    const Case cases[] = {
        {"odd places and stride", 10, 20, 1, 2, kCursor + 1, 9, kBitmap + 3, true},
        {"right edge at INT_MAX", kMax - 1, 0, 0, 0, kCursor, 8, kBitmap, false},
        {"hotspot INT_MIN at INT_MAX", kMax, kMax, kMin, kMin, kCursor, 8, kBitmap, false},
        {"hotspot INT_MAX at INT_MIN", kMin, kMin, kMax, kMax, kCursor, 8, kBitmap, false},
        {"stride past the meta", 10, 20, 0, 0, kCursor, kMax, kBitmap, false},
        {"negative stride", 10, 20, 0, 0, kCursor, -8, kBitmap, false},
        {"data past the meta", 10, 20, 0, 0, kCursor, 8, 0xffffff00u, false},
    };
    for (const Case& c : cases) {
        // The meta at an odd address, as nothing promises it is aligned.
        std::vector<uint8_t> memory(257);
        uint8_t* meta = memory.data() + 1;
        const spa_meta_cursor cursor{1, 0, {c.x, c.y}, {c.hotX, c.hotY}, c.bitmapAt};
        std::memcpy(meta, &cursor, sizeof cursor);
        const spa_meta_bitmap bitmap{SPA_VIDEO_FORMAT_RGBA, {2, 2}, c.stride, c.dataAt};
        std::memcpy(meta + c.bitmapAt, &bitmap, sizeof bitmap);
        if (c.drawn) std::fill_n(meta + c.bitmapAt + c.dataAt, c.stride + 8, uint8_t{255});
        spa_meta metas[1] = {{SPA_META_Cursor, 256, meta}};
        spa_buffer buffer{};
        buffer.n_metas = 1;
        buffer.metas = metas;

        Pointer pointer;
        readPointer(&buffer, pointer);
        std::vector<uint8_t> picture(64 * 64 * 4);
        drawPointer(pointer, picture.data(), 64 * 4, 64, 64, 0, 0);
        const auto area = pointer.area();
        EXPECT_EQ(area.has_value(), c.drawn) << c.name;
        if (area) {
            EXPECT_EQ(*area, (DamageHistory::Area{9, 18, 11, 20})) << c.name;
            EXPECT_EQ(picture[(19 * 64 + 10) * 4], 255) << c.name;
            EXPECT_TRUE(DamageHistory::evenClip(*area, 64, 64)) << c.name;
        }
    }
    EXPECT_EQ(DamageHistory::evenClip({kMax - 1, kMax - 1, kMax, kMax}, 64, 64), std::nullopt);
    EXPECT_EQ(DamageHistory::evenClip({kMin, kMin, kMax, kMax}, 64, 48), (DamageHistory::Area{0, 0, 64, 48}));
}

// The buffers taken from the stream at once: the damage of every picture among them counts, a corrupted
// one makes the next picture whole, and the newest usable picture is the one kept.
TEST(BufferReaderTest, ARunOfBuffersGathersTheDamageOfAllItsPictures) {
    enum Kind { Damaged, Corrupted, PointerOnly };
    const DamageHistory::Area a{0, 0, 8, 8}, b{16, 8, 24, 40};
    const struct {
        const char* name;
        std::vector<std::pair<Kind, DamageHistory::Area>> buffers;
        size_t newest;
        Areas damage;
        bool whole;
    } cases[] = {
        {"two pictures", {{Damaged, a}, {Damaged, b}}, 1, {a, b}, false},
        {"a corrupted one between", {{Damaged, a}, {Corrupted, a}, {Damaged, b}}, 2, {a, b}, true},
        {"the pointer alone after", {{Damaged, a}, {PointerOnly, b}}, 0, {a}, false},
    };
    constexpr int kWidth = 64, kHeight = 48;
    constexpr uint32_t kSize = kWidth * kHeight * 4;
    struct Buffer {  // a producer's buffer, by hand
        std::vector<uint8_t> pixels = std::vector<uint8_t>(kSize);
        spa_chunk chunk{};
        spa_meta_region region{};
        spa_meta meta{};
        spa_data data{};
        spa_buffer buffer{};
    };
    for (const auto& c : cases) {
        std::vector<Buffer> buffers(c.buffers.size());
        std::vector<const spa_buffer*> run;
        for (size_t i = 0; i < buffers.size(); ++i) {
            const auto [kind, area] = c.buffers[i];
            Buffer& f = buffers[i];
            f.chunk = {.size = kind == PointerOnly ? 0u : kSize,
                       .stride = kWidth * 4,
                       .flags = int32_t(kind == Corrupted ? SPA_CHUNK_FLAG_CORRUPTED : 0)};
            f.region.region = {{area.x0, area.y0},
                               {uint32_t(area.x1 - area.x0), uint32_t(area.y1 - area.y0)}};
            f.meta = {SPA_META_VideoDamage, sizeof f.region, &f.region};
            f.data = {.maxsize = kSize, .data = f.pixels.data(), .chunk = &f.chunk};
            f.buffer = {1, 1, &f.meta, &f.data};
            run.push_back(&f.buffer);
        }
        BufferReader reader(false);
        Pointer pointer;
        const BufferRun result = reader.read(run, kWidth, kHeight, pointer);
        EXPECT_EQ(result.newest, c.newest) << c.name;
        EXPECT_EQ(result.picture.pixels, buffers[c.newest].pixels.data()) << c.name;
        EXPECT_EQ(result.damage, c.damage) << c.name;
        EXPECT_EQ(result.whole, c.whole) << c.name;
    }
}
