/*
 * Remembers what changed on screen at each grab and which grab each pool picture holds. begin()
 * then returns only the areas a reused picture must refresh. Each grab's changes are clipped to
 * even corners, merged, and appended to a deque capped at kDepth. The grab number a picture holds
 * decides how many of the newest entries are combined for it. done() must follow begin() for a
 * picture before its next begin(), or that picture is refreshed whole.
 */
#include "platform/display/DamageHistory.h"

#include <algorithm>

namespace quill::platform::display {

DamageHistory::DamageHistory(int width, int height) : width_(width), height_(height) {}

void DamageHistory::reset(int width, int height) {
    width_ = width;
    height_ = height;
    changes_.clear();
    held_.clear();
}

std::optional<DamageHistory::Area> DamageHistory::evenClip(const Area& a, int width, int height) {
    // Rounded up in 64 bits: a corner at INT_MAX stays in range.
    auto up = [](int v, int limit) { return int(std::min<int64_t>(limit, (int64_t(v) + 1) & ~int64_t(1))); };
    // For example, {3,5,7,9} in a 100x100 picture becomes {2,4,8,10}; x1 = (7+1)&~1 = 8.
    Area e{std::max(0, a.x0 & ~1), std::max(0, a.y0 & ~1), up(a.x1, width), up(a.y1, height)};
    if (e.x0 >= e.x1 || e.y0 >= e.y1) return std::nullopt;
    return e;
}

std::vector<DamageHistory::Area> DamageHistory::merge(std::vector<Area> areas) {
    // A whole pass restarts after each merge, because the widened bounds may now meet an area
    // already passed.
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < areas.size() && !merged; ++i) {
            for (size_t j = i + 1; j < areas.size(); ++j) {
                const Area& a = areas[i];
                const Area& b = areas[j];
                // Comparisons are strict, so areas that merely touch (a.x1 == b.x0) still merge.
                if (a.x0 > b.x1 || b.x0 > a.x1 || a.y0 > b.y1 || b.y0 > a.y1) continue;
                areas[i] = {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                            std::max(a.y1, b.y1)};
                areas.erase(areas.begin() + static_cast<ptrdiff_t>(j));
                merged = true;
                break;
            }
        }
    }
    return areas;
}

std::optional<std::vector<DamageHistory::Area>> DamageHistory::begin(const void* picture,
                                                                     const std::vector<Area>& changed) {
    std::vector<Area> now;
    for (const Area& a : changed)
        if (auto e = evenClip(a, width_, height_)) now.push_back(*e);
    if (now.size() > kMaxAreas) {
        // Many small changes (text, say): their bounds, rather than merging them one by one.
        Area bounds = now.front();
        for (const Area& a : now)
            bounds = {std::min(bounds.x0, a.x0), std::min(bounds.y0, a.y0), std::max(bounds.x1, a.x1),
                      std::max(bounds.y1, a.y1)};
        now = {bounds};
    }
    ++grabs_;
    changes_.push_back(merge(std::move(now)));
    while (changes_.size() > kDepth)
        changes_.pop_front();

    const auto it = held_.find(picture);
    std::optional<uint64_t> holds;
    if (it != held_.end()) {
        holds = it->second;
        // The entry is erased so that a second begin() without done() finds no holder and
        // refreshes whole.
        held_.erase(it);
    }
    // The picture needs the changes of grabs holds + 1 .. grabs_, all of which must be remembered.
    if (!holds || grabs_ - *holds > changes_.size()) return std::nullopt;
    std::vector<Area> all;
    for (size_t k = changes_.size() - static_cast<size_t>(grabs_ - *holds); k < changes_.size(); ++k) {
        if (!changes_[k]) return std::nullopt;
        all.insert(all.end(), changes_[k]->begin(), changes_[k]->end());
    }
    all = merge(std::move(all));
    int64_t pixels = 0;
    for (const Area& a : all)
        pixels += a.pixels();
    // The test compares twice the pixel count with the picture's area, which avoids dividing.
    if (all.size() > kMaxAreas || 2 * pixels > static_cast<int64_t>(width_) * height_) return std::nullopt;
    return all;
}

void DamageHistory::done(const void* picture) {
    // The current grab count is recorded as the grab this picture now holds.
    held_[picture] = grabs_;
}

}  // namespace quill::platform::display
