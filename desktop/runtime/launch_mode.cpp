#include "desktop/runtime/launch_mode.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace velmora::desktop::runtime {
namespace {

bool has_arg(std::span<const std::string> args, std::string_view a) {
    return std::find(args.begin(), args.end(), a) != args.end();
}

std::vector<std::string>& recorded() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

std::string_view launch_mode_name(LaunchMode mode) noexcept {
    switch (mode) {
        case LaunchMode::viewer: return "viewer";
        case LaunchMode::pellwin: return "pellwin";
        case LaunchMode::host: return "host";
        case LaunchMode::installed_host: return "installed-host";
    }
    return "viewer";
}

std::string program_stem(const std::filesystem::path& exe) {
    std::string name = exe.filename().string();
    // The stem drops the last extension, unless the only dot starts the name.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.resize(dot);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (const auto open = name.rfind(" ("); open != std::string::npos) {
        const std::string_view rest = std::string_view(name).substr(open + 2);
        if (rest.size() >= 2 && rest.back() == ')' &&
            std::all_of(rest.begin(), rest.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
            name.resize(open);
        }
    }
    return name;
}

LaunchMode detect_launch_mode(std::span<const std::string> args, const std::optional<std::filesystem::path>& exe) {
    if (has_arg(args, "--installed-host")) return LaunchMode::installed_host;
    const std::string stem = exe && exe->has_filename() ? program_stem(*exe) : std::string();
    if (has_arg(args, kPellwinSwitch) || stem.ends_with("-pellwin")) return LaunchMode::pellwin;
    if (!has_arg(args, "--host") && !stem.ends_with("-host")) return LaunchMode::viewer;
    if (!exe || !exe->has_parent_path()) return LaunchMode::host;
    for (std::string_view service : kServicePrograms) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(exe->parent_path() / service, ec)) return LaunchMode::installed_host;
    }
    return LaunchMode::host;
}

void set_process_arguments(std::span<const std::string> args) { recorded().assign(args.begin(), args.end()); }
std::span<const std::string> process_arguments() { return recorded(); }

LaunchMode detect_launch_mode() {
    std::error_code ec;
    std::optional<std::filesystem::path> exe;
    if (auto p = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) exe = std::move(p);
    return detect_launch_mode(recorded(), exe);
}

}  // namespace velmora::desktop::runtime
