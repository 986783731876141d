#include "engine/session/features.hpp"

#include <algorithm>
#include <string>

#include "engine/tools/tool_name.hpp"

namespace velmora::session {
namespace {

// Session permission bits used by the fill rules.
constexpr std::uint32_t kView = 1;
constexpr std::uint32_t kViewAndInput = 3;
constexpr std::uint32_t kFull = 0x43;  // View, Input and elevated
constexpr std::uint32_t kInput = 2;
constexpr std::uint32_t kElevated = 64;
constexpr std::uint32_t kRestartBits = 0x140;  // elevated or restart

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
    return std::visit(
        [this]<class V>(const V& c) -> bool {
            if constexpr (std::is_same_v<V, C::Pointer>)
                return c.button < 4 || xbutton;
            else if constexpr (std::is_same_v<V, C::Key>)
                return (c.scan == 0 && !c.extended) || key_scan;
            else if constexpr (std::is_same_v<V, C::Wheel>)
                return !c.horizontal || hwheel;
            else if constexpr (std::is_same_v<V, C::Text>)
                return text;
            else if constexpr (std::is_same_v<V, C::VideoConfig> || std::is_same_v<V, C::Feedback> ||
                               std::is_same_v<V, C::RequestKeyframe>)
                return video2;
            else if constexpr (std::is_same_v<V, C::ViewScreens> || std::is_same_v<V, C::InputScreen> ||
                               std::is_same_v<V, C::ScreenKeyframe>)
                return screens2;
            else if constexpr (std::is_same_v<V, C::LayoutSeen>)
                return layout_ack;
            else if constexpr (std::is_same_v<V, C::ClipboardImage> || std::is_same_v<V, C::ClipboardFiles>)
                return clipboard_files;
            else if constexpr (std::is_same_v<V, C::ClipboardFormats> || std::is_same_v<V, C::ClipboardBundle> ||
                               std::is_same_v<V, C::ClipboardWatch>)
                return clipboard_formats;
            else if constexpr (std::is_same_v<V, C::ClipboardSequence>)
                return false;
            else if constexpr (std::is_same_v<V, C::RunTool>)
                return (tools >> static_cast<unsigned>(c.tool) & 1u) != 0;
            else if constexpr (std::is_same_v<V, C::Reboot>)
                return reboot;
            else if constexpr (std::is_same_v<V, C::RebootSafeMode>)
                return safe_mode;
            else if constexpr (std::is_same_v<V, C::UserRestart>)
                return user_restart;
            else if constexpr (std::is_same_v<V, C::Manage>)
                return manage;
            else if constexpr (std::is_same_v<V, C::Privacy>)
                return privacy;
            else if constexpr (std::is_same_v<V, C::Recording>)
                return recording && (!c.progress || recording_progress);
            else if constexpr (std::is_same_v<V, C::RecordingProgress>)
                return recording_progress;
            else if constexpr (std::is_same_v<V, C::Direct>)
                return direct;
            else if constexpr (std::is_same_v<V, C::Audio>)
                return audio;
            else if constexpr (std::is_same_v<V, C::Control>)
                return control;
            else if constexpr (std::is_same_v<V, C::Annotate>)
                return annotate;
            else if constexpr (std::is_same_v<V, C::DisplayModes> || std::is_same_v<V, C::Resolution>)
                return resolution;
            else
                return true;  // screen choice, video format, installHost, clipboard text, chat, files, end
        },
        command.variant());
}

HostFeatures host_features_for(std::uint32_t p, const HostAbilities& a) {
    HostFeatures f;
    f.video2 = f.cursor = f.key_scan = f.text = f.hwheel = f.xbutton = true;
    f.screens2 = f.recording = f.clipboard_files = f.recording_progress = true;
    f.layout_ack = f.clipboard_folders = true;
    if ((p & kInput) != 0)
        f.tools = a.tool_mask & ((p & kElevated) != 0 ? tools::kAllTools : tools::kToolsWithoutElevation);
    f.reboot = a.can_reboot && has(p, kViewAndInput) && (p & kRestartBits) != 0;
    f.manage = a.can_manage && has(p, kFull);
    f.privacy = a.can_use_privacy_screen && has(p, kFull);
    f.safe_mode = a.can_restart_safe_mode && has(p, kFull);
    f.resolution = a.can_change_resolution && has(p, kViewAndInput);
    f.user_restart = a.can_restart_user && has(p, kViewAndInput);
    f.annotate = a.can_annotate && (a.annotate_needs_view_only ? has(p, kView) : has(p, kViewAndInput));
    f.audio = a.sound_available && has(p, kView);
    f.control = (p & ~kView) != 0;
    f.direct = a.direct_allowed;
    f.clipboard_formats = a.clipboard_formats;
    return f;
}

}  // namespace velmora::session
