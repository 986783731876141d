#include "engine/desktop/modes.hpp"

#include <algorithm>

namespace velmora::desktop {
namespace {

constexpr std::uint32_t kLargestSide = 16384;

bool size_allowed(std::uint32_t width, std::uint32_t height) {
    if (width > kLargestSide || height > kLargestSide) return false;
    return std::max(width, height) >= 640 && std::min(width, height) >= 480;
}

json::Value size_value(std::uint32_t width, std::uint32_t height) {
    json::Object o;
    o["width"] = width;
    o["height"] = height;
    return o;
}

}  // namespace

namespace native {

std::optional<DisplayMode> choose_mode(const std::vector<DisplayMode>& modes, const DisplayMode& current,
                                       std::uint32_t width, std::uint32_t height) {
    if (modes.empty() || !size_allowed(width, height)) return std::nullopt;
    for (const auto& m : modes)
        if (m.width == width && m.height == height && m.bits_per_pixel == current.bits_per_pixel &&
            m.frequency == current.frequency && m.orientation == current.orientation)
            return m;
    std::optional<DisplayMode> best;
    for (const auto& m : modes) {
        if (m.width != width || m.height != height || m.bits_per_pixel != current.bits_per_pixel ||
            m.orientation != current.orientation)
            continue;
        // Among equal frequencies the later mode wins.
        if (!best || m.frequency >= best->frequency) best = m;
    }
    return best;
}

std::vector<Size> offerable_modes(const std::vector<DisplayMode>& modes, const DisplayMode& current) {
    std::vector<Size> sizes;
    auto kept = [&](Size s) { return std::find(sizes.begin(), sizes.end(), s) != sizes.end(); };
    for (const auto& m : modes) {
        if (m.bits_per_pixel != current.bits_per_pixel || m.orientation != current.orientation) continue;
        if (!size_allowed(m.width, m.height)) continue;
        if (!kept({m.width, m.height})) sizes.push_back({m.width, m.height});
    }
    const Size now{current.width, current.height};
    if (!kept(now)) sizes.push_back(now);
    // The sizes are distinct and the order is total on them, so a plain sort is stable here.
    std::sort(sizes.begin(), sizes.end(), [](Size a, Size b) {
        const auto pa = std::uint64_t{a.width} * a.height, pb = std::uint64_t{b.width} * b.height;
        if (pa != pb) return pa > pb;
        return a.width > b.width;
    });
    if (sizes.size() > kOfferedSizes) {
        sizes.resize(kOfferedSizes);
        if (!kept(now)) sizes.back() = now;
    }
    return sizes;
}

std::string change_result_text(std::int32_t result) {
    switch (static_cast<ChangeResult>(result)) {
        case ChangeResult::successful: return {};
        case ChangeResult::restart: return "Windows would need a restart for that resolution";
        case ChangeResult::bad_mode: return "That screen cannot show that resolution";
        case ChangeResult::not_updated:
        case ChangeResult::bad_flags:
        case ChangeResult::bad_param: return "Windows refused that resolution";
        case ChangeResult::bad_dual_view: return "That screen is part of a dual view";
        case ChangeResult::failed: break;
    }
    return "Windows could not change the resolution (it may be locked by policy or a remote session)";
}

}  // namespace native

std::string size_text(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "\u00D7" + std::to_string(height);
}

std::string resolution_set_text(std::uint8_t screen, std::uint32_t was_width, std::uint32_t was_height,
                                std::uint32_t new_width, std::uint32_t new_height) {
    return "Screen " + std::to_string(unsigned{screen} + 1) + " set to " + size_text(new_width, new_height) +
           " for this session (it was " + size_text(was_width, was_height) +
           "); Windows' own setting is unchanged and comes back when the session ends";
}

std::string resolution_restored_text(std::uint8_t screen, std::uint32_t width, std::uint32_t height) {
    return "Screen " + std::to_string(unsigned{screen} + 1) + " back to its own resolution, " +
           size_text(width, height);
}

json::Value modes_reply(const DisplayModes& modes, bool changed) {
    json::Array offered;
    for (const auto& s : native::offerable_modes(modes.modes, modes.current))
        offered.push_back(size_value(s.width, s.height));
    json::Object o;
    o["current"] = size_value(modes.current.width, modes.current.height);
    o["own"] = size_value(modes.own.width, modes.own.height);
    o["modes"] = std::move(offered);
    o["changed"] = changed;
    return o;
}

}  // namespace velmora::desktop
