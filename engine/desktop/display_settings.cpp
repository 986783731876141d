#include "engine/desktop/display_settings.hpp"

namespace velmora::desktop::native {
namespace {

Status result_status(std::int32_t result) {
    if (result == static_cast<std::int32_t>(ChangeResult::successful)) return {};
    return fail(change_result_text(result));
}

}  // namespace

Status set_resolution(DisplaySettings& settings, const std::string& device, std::uint32_t width,
                      std::uint32_t height) {
    auto modes = settings.display_modes(device);
    if (!modes) return fail(modes.error());
    const auto chosen = choose_mode(modes->modes, modes->current, width, height);
    if (!chosen) return fail("That screen cannot show that resolution");
    if (auto tested = result_status(settings.change_mode(device, *chosen, true)); !tested) return tested;
    return result_status(settings.change_mode(device, *chosen, false));
}

Status restore_resolution(DisplaySettings& settings, const std::string& device) {
    return result_status(settings.restore_mode(device));
}

}  // namespace velmora::desktop::native
