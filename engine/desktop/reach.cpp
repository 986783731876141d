#include "engine/desktop/reach.hpp"

namespace velmora::desktop {
namespace {

bool ascii_equal_folded(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace

DesktopReach reach_of(std::uint32_t permissions) noexcept {
    if ((permissions & 0x40) != 0) return DesktopReach::AnyDesktop;
    if ((permissions & 0x80) != 0) return DesktopReach::WinlogonDesktop;
    return DesktopReach::DefaultDesktop;
}

std::uint8_t reach_number(DesktopReach reach) noexcept { return static_cast<std::uint8_t>(reach); }

bool desktop_name_matches(DesktopReach reach, std::string_view name) noexcept {
    switch (reach) {
        case DesktopReach::AnyDesktop: return true;
        case DesktopReach::WinlogonDesktop: return ascii_equal_folded(name, "winlogon");
        case DesktopReach::DefaultDesktop: return ascii_equal_folded(name, "default");
    }
    return false;
}

Result<ThreadDesktop> ThreadDesktop::start(DesktopSwitch& desktops, DesktopReach reach) {
    auto here = desktops.thread_desktop();
    if (!here) return fail(here.error());
    return ThreadDesktop{false, std::move(*here), reach, std::nullopt};
}

namespace native {

Result<bool> follow_input_desktop(DesktopSwitch& desktops, ThreadDesktop& record) {
    auto input = desktops.input_desktop();
    if (!input) return fail(input.error());
    if (!desktop_name_matches(record.reach, input->name))
        return fail("This session's permissions do not reach the " + input->name + " desktop");
    // The same desktop: the same name (byte for byte) drawn by the same display server. A user's
    // desktop on another server is another session's and is moved to.
    if (input->name == record.desktop.name && input->display == record.desktop.display) return false;
    record.owned = true;
    record.desktop = std::move(*input);
    return true;
}

}  // namespace native

}  // namespace velmora::desktop
