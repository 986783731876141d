#include "desktop/clipboard_transfer/names.hpp"

#include <sys/stat.h>

namespace velmora::desktop::clipboard_transfer {

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 1) return std::string(name);
    const std::string number = " (" + std::to_string(n) + ")";
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + number;
    return std::string(name.substr(0, dot)) + number + std::string(name.substr(dot));
}

std::optional<std::filesystem::path> destination_candidate(const std::filesystem::path& folder, std::string_view name,
                                                           unsigned n) {
    std::filesystem::path candidate = folder / numbered_name(name, n);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return std::nullopt;
    return candidate;
}

std::filesystem::path unique_destination(const std::filesystem::path& folder, std::string_view name) {
    for (unsigned n = 1; n <= kLocalNameCandidates; ++n) {
        if (auto free = destination_candidate(folder, name, n)) return *free;
    }
    return folder / std::string(name);
}

std::string remote_join(std::string_view folder, std::string_view name) {
    if (folder.empty()) return "\\" + std::string(name);
    if (folder.front() == '/') {
        const std::size_t end = folder.find_last_not_of('/');
        const std::string_view kept = end == std::string_view::npos ? std::string_view() : folder.substr(0, end + 1);
        return std::string(kept) + "/" + std::string(name);
    }
    const std::size_t end = folder.find_last_not_of("\\/");
    if (end == std::string_view::npos) return "\\" + std::string(name);
    return std::string(folder.substr(0, end + 1)) + "\\" + std::string(name);
}

}  // namespace velmora::desktop::clipboard_transfer
