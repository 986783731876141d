#pragma once
// What a Host can do, as its ready message tells the Viewer: a list of
// feature names and the tools on offer. The Host fills the record from the
// session's permission bits and its desktop side's abilities; the Viewer reads
// it back from the ready message and refuses, before sending, every command
// that the record does not allow.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/json/value.hpp"
#include "engine/session/command.hpp"

namespace velmora::session {

struct HostFeatures {
    std::uint32_t tools = 0;  // bit i: tool i of tools::kToolNames
    bool video2 = false;
    bool cursor = false;
    bool key_scan = false;
    bool text = false;
    bool hwheel = false;
    bool xbutton = false;
    bool reboot = false;
    bool manage = false;
    bool screens2 = false;
    bool privacy = false;
    bool recording = false;
    bool clipboard_files = false;
    bool direct = false;
    bool audio = false;
    bool safe_mode = false;
    bool control = false;
    bool recording_progress = false;
    bool annotate = false;
    bool resolution = false;
    bool layout_ack = false;
    bool clipboard_folders = false;
    bool clipboard_formats = false;
    bool user_restart = false;

    // Whether the Viewer may send this command to a Host with this record.
    bool supports(const Command& command) const;

    friend bool operator==(const HostFeatures&, const HostFeatures&) = default;
};

// The feature names in the order the ready message lists them ("tools" seventh).
inline constexpr std::array<std::string_view, 24> kHostFeatureNames = {
    "video2",
    "cursor",
    "keyScan",
    "text",
    "hwheel",
    "xbutton",
    "tools",
    "reboot",
    "manage",
    "screens2",
    "privacy",
    "recording",
    "clipboardFiles",
    "direct",
    "audio",
    "safeMode",
    "control",
    "recordingProgress",
    "annotate",
    "resolution",
    "layoutAck",
    "clipboardFolders",
    "clipboardFormats",
    "userRestart",
};

// Host side: the names of the features set in the record, in list order.
std::vector<std::string_view> host_feature_names(const HostFeatures& features);

// Viewer side: the record a ready message advertises. Never fails: anything
// unreadable simply gives fewer features.
HostFeatures parse_host_features(const json::Value& ready);

// What the Host's desktop side and configuration offer, as answered at the
// start of a session.
struct HostAbilities {
    std::uint32_t tool_mask = 0;  // the tools the desktop side can run
    bool can_reboot = false;
    bool can_restart_user = false;
    bool can_manage = false;
    bool can_use_privacy_screen = false;
    bool can_restart_safe_mode = false;
    bool sound_available = false;
    bool can_annotate = false;
    bool annotate_needs_view_only = false;  // annotating needs only the View permission
    bool can_change_resolution = false;
    bool clipboard_formats = false;
    bool direct_allowed = false;  // the configuration allows the direct path
};

// The Host's record for a session with these permission bits.
HostFeatures host_features_for(std::uint32_t permissions, const HostAbilities& abilities);

}  // namespace velmora::session
