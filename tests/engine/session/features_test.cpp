#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/session/features.hpp"
#include "print_command.hpp"

namespace velmora::session {
namespace {

using Flag = bool HostFeatures::*;

// Every flag with its feature name.
const std::vector<std::pair<Flag, std::string_view>> kFlagNames = {
    {&HostFeatures::video2, "video2"},
    {&HostFeatures::cursor, "cursor"},
    {&HostFeatures::key_scan, "keyScan"},
    {&HostFeatures::text, "text"},
    {&HostFeatures::hwheel, "hwheel"},
    {&HostFeatures::xbutton, "xbutton"},
    {&HostFeatures::reboot, "reboot"},
    {&HostFeatures::manage, "manage"},
    {&HostFeatures::screens2, "screens2"},
    {&HostFeatures::privacy, "privacy"},
    {&HostFeatures::recording, "recording"},
    {&HostFeatures::clipboard_files, "clipboardFiles"},
    {&HostFeatures::direct, "direct"},
    {&HostFeatures::audio, "audio"},
    {&HostFeatures::safe_mode, "safeMode"},
    {&HostFeatures::control, "control"},
    {&HostFeatures::recording_progress, "recordingProgress"},
    {&HostFeatures::annotate, "annotate"},
    {&HostFeatures::resolution, "resolution"},
    {&HostFeatures::layout_ack, "layoutAck"},
    {&HostFeatures::clipboard_folders, "clipboardFolders"},
    {&HostFeatures::clipboard_formats, "clipboardFormats"},
    {&HostFeatures::user_restart, "userRestart"},
};

HostFeatures everything() {
    HostFeatures f;
    for (const auto& [flag, name] : kFlagNames) f.*flag = true;
    f.tools = 0x1FFFF;
    return f;
}

HostFeatures with(std::initializer_list<Flag> flags, std::uint32_t tools = 0) {
    HostFeatures f;
    for (Flag flag : flags) f.*flag = true;
    f.tools = tools;
    return f;
}

json::Value ready_with(std::vector<std::string_view> features, std::vector<std::string_view> tools) {
    json::Array f, t;
    for (auto n : features) f.emplace_back(n);
    for (auto n : tools) t.emplace_back(n);
    return json::object({{"type", "ready"}, {"features", std::move(f)}, {"tools", std::move(t)}});
}

json::Value parse(std::string_view text) {
    auto v = json::read<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(HostFeatures, NamesInListOrder) {
    const std::vector<std::string_view> all(kHostFeatureNames.begin(), kHostFeatureNames.end());
    EXPECT_EQ(host_feature_names(everything()), all);
    HostFeatures no_tools = everything();
    no_tools.tools = 0;
    std::vector<std::string_view> without = all;
    std::erase(without, "tools");
    EXPECT_EQ(host_feature_names(no_tools), without);
    EXPECT_TRUE(host_feature_names(HostFeatures{}).empty());
    EXPECT_EQ(host_feature_names(with({&HostFeatures::user_restart, &HostFeatures::video2}, 4)),
              (std::vector<std::string_view>{"video2", "tools", "userRestart"}));
}

// Each flag alone goes out as its name and comes back as itself.
TEST(HostFeatures, EveryFlagSurvivesTheReadyMessage) {
    for (const auto& [flag, name] : kFlagNames) {
        const HostFeatures one = with({flag});
        ASSERT_EQ(host_feature_names(one), std::vector<std::string_view>{name});
        EXPECT_EQ(parse_host_features(ready_with({name}, {})), one) << name;
    }
    const HostFeatures all = everything();
    EXPECT_EQ(parse_host_features(ready_with(host_feature_names(all), tools::tool_names(all.tools))), all);
}

TEST(HostFeatures, OddReadyMessages) {
    const auto names = [](int n) {  // n strings, each followed by a comma
        std::string out;
        for (int i = 0; i < n; ++i) out += "\"x" + std::to_string(i) + "\",";
        return out;
    };
    const auto zeros = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "0,";
        return out;
    };
    struct Row {
        std::string ready;
        HostFeatures want;
    };
    const std::vector<Row> rows = {
        {R"([["video2"]])", {}},
        {R"("video2")", {}},
        {R"(null)", {}},
        {R"({"type":"ready"})", {}},
        {R"({"features":"video2"})", {}},
        {R"({"features":{"video2":true}})", {}},
        {R"({"features":["Video2","video2 ","", "text"]})", with({&HostFeatures::text})},
        {R"({"features":[1,null,["audio"],{"a":1},"audio",true]})", with({&HostFeatures::audio})},
        // At most the first 64 strings count; elements that are not strings are not counted.
        {"{\"features\":[" + names(64) + "\"audio\"]}", {}},
        {"{\"features\":[" + zeros(64) + names(63) + "\"audio\"]}", with({&HostFeatures::audio})},
        // Tools are read only when "tools" is a feature, and only from an array.
        {R"({"features":["tools"],"tools":"flushDns"})", {}},
        {R"({"features":[],"tools":["flushDns"]})", {}},
        {R"({"features":["tools"]})", {}},
        {R"({"features":["tools"],"tools":["flushDns","FlushDns","flushdns",1,"nope","registryEditor"]})",
         with({}, 0x10002)},
        // Of "tools" the first 64 elements count, whatever they are.
        {"{\"features\":[\"tools\"],\"tools\":[" + zeros(64) + "\"flushDns\"]}", {}},
        {"{\"features\":[\"tools\"],\"tools\":[" + zeros(63) + "\"flushDns\"]}", with({}, 2)},
        {R"({"features":["video2","video2"],"features2":["text"]})", with({&HostFeatures::video2})},
    };
    for (const Row& row : rows) EXPECT_EQ(parse_host_features(parse(row.ready)), row.want) << row.ready;
}

// The flag each command needs; nullptr: always allowed.
struct Need {
    Command command;
    Flag flag;
};

TEST(HostFeatures, SupportsEveryCommand) {
    using C = Command;
    const std::vector<Need> needs = {
        {C::Pointer{.button = 3}, nullptr},
        {C::Pointer{.button = 4}, &HostFeatures::xbutton},
        {C::Pointer{.button = 5, .down = true}, &HostFeatures::xbutton},
        {C::Key{.code = 65}, nullptr},
        {C::Key{.code = 65, .scan = 30}, &HostFeatures::key_scan},
        {C::Key{.code = 65, .extended = true}, &HostFeatures::key_scan},
        {C::Wheel{.delta = 120}, nullptr},
        {C::Wheel{.delta = 120, .horizontal = true}, &HostFeatures::hwheel},
        {C::Text{.text = "a"}, &HostFeatures::text},
        {C::SelectScreen{.index = 1}, nullptr},
        {C::VideoFormat{.h264 = true}, nullptr},
        {C::VideoConfig{}, &HostFeatures::video2},
        {C::Feedback{}, &HostFeatures::video2},
        {C::RequestKeyframe{}, &HostFeatures::video2},
        {C::ViewScreens{.screens = {0}}, &HostFeatures::screens2},
        {C::InputScreen{}, &HostFeatures::screens2},
        {C::ScreenKeyframe{}, &HostFeatures::screens2},
        {C::LayoutSeen{.layout = 1}, &HostFeatures::layout_ack},
        {C::InstallHost{}, nullptr},
        {C::ClipboardRead{}, nullptr},
        {C::ClipboardWrite{.text = "x"}, nullptr},
        {C::ClipboardImage{}, &HostFeatures::clipboard_files},
        {C::ClipboardFiles{}, &HostFeatures::clipboard_files},
        {C::ClipboardFormats{}, &HostFeatures::clipboard_formats},
        {C::ClipboardBundle{}, &HostFeatures::clipboard_formats},
        {C::ClipboardWatch{.on = true}, &HostFeatures::clipboard_formats},
        {C::Chat{.text = "hi"}, nullptr},
        {C::FileList{}, nullptr},
        {C::FileOpen{}, nullptr},
        {C::FileClose{}, nullptr},
        {C::FileCancel{}, nullptr},
        {C::FileMkdir{}, nullptr},
        {C::FileBegin{}, nullptr},
        {C::FileWrite{}, nullptr},
        {C::FileFinish{}, nullptr},
        {C::FileRead{}, nullptr},
        {C::Reboot{}, &HostFeatures::reboot},
        {C::RebootSafeMode{}, &HostFeatures::safe_mode},
        {C::UserRestart{}, &HostFeatures::user_restart},
        {C::Manage{}, &HostFeatures::manage},
        {C::Privacy{.on = true}, &HostFeatures::privacy},
        {C::Recording{.on = true}, &HostFeatures::recording},
        {C::RecordingProgress{}, &HostFeatures::recording_progress},
        {C::Direct{}, &HostFeatures::direct},
        {C::Audio{}, &HostFeatures::audio},
        {C::Control{}, &HostFeatures::control},
        {C::Annotate{}, &HostFeatures::annotate},
        {C::DisplayModes{}, &HostFeatures::resolution},
        {C::Resolution{}, &HostFeatures::resolution},
        {C::End{}, nullptr},
    };
    std::vector<bool> seen(kCommandVariants);
    for (const Need& need : needs) {
        seen[need.command.index()] = true;
        SCOPED_TRACE(testing::PrintToString(need.command));
        EXPECT_EQ(HostFeatures{}.supports(need.command), need.flag == nullptr);
        EXPECT_TRUE(everything().supports(need.command));
        if (need.flag == nullptr) continue;
        EXPECT_TRUE(with({need.flag}).supports(need.command));
        HostFeatures all_but = everything();
        all_but.*need.flag = false;
        EXPECT_FALSE(all_but.supports(need.command));
    }
    // clipboardSequence never; runTool by its tool's bit alone.
    seen[command_index_of<C::ClipboardSequence>()] = seen[command_index_of<C::RunTool>()] = true;
    EXPECT_FALSE(everything().supports(C::ClipboardSequence{}));
    EXPECT_FALSE(HostFeatures{}.supports(C::ClipboardSequence{}));
    for (std::uint32_t bit = 0; bit < 17; ++bit) {
        const Command run = C::RunTool{.tool = static_cast<ToolName>(bit)};
        EXPECT_TRUE(with({}, 1u << bit).supports(run)) << bit;
        EXPECT_FALSE(with({}, 0x1FFFF & ~(1u << bit)).supports(run)) << bit;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(kCommandVariants));

    // Recording with progress reports needs both features.
    const Command progress = C::Recording{.on = true, .progress = true};
    EXPECT_FALSE(with({&HostFeatures::recording}).supports(progress));
    EXPECT_FALSE(with({&HostFeatures::recording_progress}).supports(progress));
    EXPECT_TRUE(with({&HostFeatures::recording, &HostFeatures::recording_progress}).supports(progress));
}

TEST(HostFeatures, AReadyMessageWithoutFeaturesAllowsOnlyTheBasics) {
    const HostFeatures none = parse_host_features(parse(R"({"type":"ready","permissions":3})"));
    EXPECT_TRUE(none.supports(Command::Pointer{.button = 3, .down = true}));
    EXPECT_FALSE(none.supports(Command::Pointer{.button = 4, .down = true}));
    EXPECT_TRUE(none.supports(Command::Key{.code = 65, .down = true}));
    EXPECT_FALSE(none.supports(Command::Key{.code = 65, .down = true, .scan = 30}));
}

// How the Host fills the record from the permission bits and what its desktop side offers.
TEST(HostFeatures, FillRules) {
    using F = HostFeatures;
    const std::initializer_list<Flag> always = {&F::video2,          &F::cursor,
                                                &F::key_scan,        &F::text,
                                                &F::hwheel,          &F::xbutton,
                                                &F::screens2,        &F::recording,
                                                &F::clipboard_files, &F::recording_progress,
                                                &F::layout_ack,      &F::clipboard_folders};
    const auto expect = [&](std::initializer_list<Flag> more, std::uint32_t tools) {
        F f = with(always, tools);
        for (Flag flag : more) f.*flag = true;
        return f;
    };
    HostAbilities all{.tool_mask = 0xFFFFFFFF,
                      .can_reboot = true,
                      .can_restart_user = true,
                      .can_manage = true,
                      .can_use_privacy_screen = true,
                      .can_restart_safe_mode = true,
                      .sound_available = true,
                      .can_annotate = true,
                      .annotate_needs_view_only = false,
                      .can_change_resolution = true,
                      .clipboard_formats = true,
                      .direct_allowed = true};
    HostAbilities view_annotation = all;
    view_annotation.annotate_needs_view_only = true;
    HostAbilities few{};
    few.tool_mask = 0x1;

    struct Row {
        const char* what;
        std::uint32_t permissions;
        HostAbilities abilities;
        HostFeatures want;
    };
    const std::vector<Row> rows = {
        {"view only", 1, all, expect({&F::audio, &F::direct, &F::clipboard_formats}, 0)},
        {"view only, annotation for viewers", 1, view_annotation,
         expect({&F::audio, &F::direct, &F::clipboard_formats, &F::annotate}, 0)},
        {"view and input", 3, all,
         expect({&F::audio, &F::direct, &F::clipboard_formats, &F::control, &F::resolution, &F::user_restart,
                 &F::annotate},
                0x3FF7)},
        {"view, input and restart", 0x103, all,
         expect({&F::audio, &F::direct, &F::clipboard_formats, &F::control, &F::resolution, &F::user_restart,
                 &F::annotate, &F::reboot},
                0x3FF7)},
        {"view, input and elevated", 0x43, all,
         expect({&F::audio, &F::direct, &F::clipboard_formats, &F::control, &F::resolution, &F::user_restart,
                 &F::annotate, &F::reboot, &F::manage, &F::privacy, &F::safe_mode},
                0x1FFFF)},
        {"elevated without input", 0x41, all, expect({&F::audio, &F::direct, &F::clipboard_formats, &F::control}, 0)},
        {"input without view", 2, all, expect({&F::direct, &F::clipboard_formats, &F::control}, 0x3FF7)},
        {"clipboard reading alone", 5, all, expect({&F::audio, &F::direct, &F::clipboard_formats, &F::control}, 0)},
        {"a desktop that offers little", 0x1FF, few, expect({&F::control}, 0x1)},
    };
    for (const Row& row : rows) EXPECT_EQ(host_features_for(row.permissions, row.abilities), row.want) << row.what;
}

}  // namespace
}  // namespace velmora::session
