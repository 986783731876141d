#include "engine/session/features.hpp"

#include <algorithm>
#include <string>

#include "engine/session/permissions.hpp"
#include "engine/tools/tool_name.hpp"

namespace velmora::session {
namespace {

// Permission sets of the fill rules.
constexpr std::uint32_t kFull = kPermissionViewAndInput | kPermissionElevated;
constexpr std::uint32_t kRestartBits = kPermissionElevated | kPermissionRestart;

// Reading caps on a ready message's lists.
constexpr std::size_t kListedLimit = 64;

// The flag of each feature name except "tools", in list order.
using Flag = bool HostFeatures::*;
constexpr std::array<Flag, kHostFeatureNames.size()> kFlags = {
    &HostFeatures::video2,
    &HostFeatures::cursor,
    &HostFeatures::key_scan,
    &HostFeatures::text,
    &HostFeatures::hwheel,
    &HostFeatures::xbutton,
    nullptr,  // "tools": the mask
    &HostFeatures::reboot,
    &HostFeatures::manage,
    &HostFeatures::screens2,
    &HostFeatures::privacy,
    &HostFeatures::recording,
    &HostFeatures::clipboard_files,
    &HostFeatures::direct,
    &HostFeatures::audio,
    &HostFeatures::safe_mode,
    &HostFeatures::control,
    &HostFeatures::recording_progress,
    &HostFeatures::annotate,
    &HostFeatures::resolution,
    &HostFeatures::layout_ack,
    &HostFeatures::clipboard_folders,
    &HostFeatures::clipboard_formats,
    &HostFeatures::user_restart,
};
constexpr std::size_t kToolsName = 6;
static_assert(kHostFeatureNames[kToolsName] == "tools");

// The feature each command needs where one flag alone decides; none: always allowed.
constexpr auto kNeededFlag = [] {
    using C = Command;
    using F = HostFeatures;
    std::array<Flag, kCommandVariants> needs;
    needs.fill(nullptr);  // spelled out: g++ 12 zero-fills member pointers here, which is not null for them
    needs[command_index_of<C::Text>()] = &F::text;
    needs[command_index_of<C::VideoConfig>()] = &F::video2;
    needs[command_index_of<C::Feedback>()] = &F::video2;
    needs[command_index_of<C::RequestKeyframe>()] = &F::video2;
    needs[command_index_of<C::ViewScreens>()] = &F::screens2;
    needs[command_index_of<C::InputScreen>()] = &F::screens2;
    needs[command_index_of<C::ScreenKeyframe>()] = &F::screens2;
    needs[command_index_of<C::LayoutSeen>()] = &F::layout_ack;
    needs[command_index_of<C::ClipboardImage>()] = &F::clipboard_files;
    needs[command_index_of<C::ClipboardFiles>()] = &F::clipboard_files;
    needs[command_index_of<C::ClipboardFormats>()] = &F::clipboard_formats;
    needs[command_index_of<C::ClipboardBundle>()] = &F::clipboard_formats;
    needs[command_index_of<C::ClipboardWatch>()] = &F::clipboard_formats;
    needs[command_index_of<C::Reboot>()] = &F::reboot;
    needs[command_index_of<C::RebootSafeMode>()] = &F::safe_mode;
    needs[command_index_of<C::UserRestart>()] = &F::user_restart;
    needs[command_index_of<C::Manage>()] = &F::manage;
    needs[command_index_of<C::Privacy>()] = &F::privacy;
    needs[command_index_of<C::RecordingProgress>()] = &F::recording_progress;
    needs[command_index_of<C::Direct>()] = &F::direct;
    needs[command_index_of<C::Audio>()] = &F::audio;
    needs[command_index_of<C::Control>()] = &F::control;
    needs[command_index_of<C::Annotate>()] = &F::annotate;
    needs[command_index_of<C::DisplayModes>()] = &F::resolution;
    needs[command_index_of<C::Resolution>()] = &F::resolution;
    return needs;
}();

bool has(std::uint32_t permissions, std::uint32_t bits) { return (permissions & bits) == bits; }

}  // namespace

std::vector<std::string_view> host_feature_names(const HostFeatures& features) {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < kHostFeatureNames.size(); ++i) {
        const bool set = i == kToolsName ? features.tools != 0 : features.*kFlags[i];
        if (set) names.push_back(kHostFeatureNames[i]);
    }
    return names;
}

HostFeatures parse_host_features(const json::Value& ready) {
    HostFeatures features;
    const json::Value* listed = ready.find("features");
    if (listed == nullptr || !listed->is_array()) return features;
    bool tools_listed = false;
    std::size_t taken = 0;
    for (const json::Value& element : *listed->as_array()) {
        const std::string* name = element.as_string();
        if (name == nullptr) continue;
        if (taken++ == kListedLimit) break;
        const auto at = std::find(kHostFeatureNames.begin(), kHostFeatureNames.end(), *name);
        if (at == kHostFeatureNames.end()) continue;
        const auto i = static_cast<std::size_t>(at - kHostFeatureNames.begin());
        if (i == kToolsName)
            tools_listed = true;
        else
            features.*kFlags[i] = true;
    }
    if (!tools_listed) return features;
    const json::Value* tools = ready.find("tools");
    if (tools == nullptr || !tools->is_array()) return features;
    const json::Array& items = *tools->as_array();
    for (std::size_t i = 0; i < items.size() && i < kListedLimit; ++i) {
        const std::string* name = items[i].as_string();
        if (name == nullptr) continue;
        const auto at = std::find(tools::kToolNames.begin(), tools::kToolNames.end(), *name);
        if (at != tools::kToolNames.end()) features.tools |= 1u << (at - tools::kToolNames.begin());
    }
    return features;
}

bool HostFeatures::supports(const Command& command) const {
    using C = Command;
    const auto& v = command.variant();
    if (const auto* c = std::get_if<C::Pointer>(&v)) return c->button < 4 || xbutton;
    if (const auto* c = std::get_if<C::Key>(&v)) return (c->scan == 0 && !c->extended) || key_scan;
    if (const auto* c = std::get_if<C::Wheel>(&v)) return !c->horizontal || hwheel;
    if (const auto* c = std::get_if<C::RunTool>(&v)) return (tools >> static_cast<unsigned>(c->tool) & 1u) != 0;
    if (const auto* c = std::get_if<C::Recording>(&v)) return recording && (!c->progress || recording_progress);
    if (std::holds_alternative<C::ClipboardSequence>(v)) return false;
    const Flag needed = kNeededFlag[command.index()];
    return needed == nullptr || this->*needed;
}

HostFeatures host_features_for(std::uint32_t p, const HostAbilities& a) {
    HostFeatures f;
    f.video2 = f.cursor = f.key_scan = f.text = f.hwheel = f.xbutton = true;
    f.screens2 = f.recording = f.clipboard_files = f.recording_progress = true;
    f.layout_ack = f.clipboard_folders = true;
    if ((p & kPermissionInput) != 0)
        f.tools = a.tool_mask & ((p & kPermissionElevated) != 0 ? tools::kAllTools : tools::kToolsWithoutElevation);
    f.reboot = a.can_reboot && has(p, kPermissionViewAndInput) && (p & kRestartBits) != 0;
    f.manage = a.can_manage && has(p, kFull);
    f.privacy = a.can_use_privacy_screen && has(p, kFull);
    f.safe_mode = a.can_restart_safe_mode && has(p, kFull);
    f.resolution = a.can_change_resolution && has(p, kPermissionViewAndInput);
    f.user_restart = a.can_restart_user && has(p, kPermissionViewAndInput);
    f.annotate = a.can_annotate && has(p, a.annotate_needs_view_only ? kPermissionView : kPermissionViewAndInput);
    f.audio = a.sound_available && has(p, kPermissionView);
    f.control = (p & ~kPermissionView) != 0;
    f.direct = a.direct_allowed;
    f.clipboard_formats = a.clipboard_formats;
    return f;
}

}  // namespace velmora::session
