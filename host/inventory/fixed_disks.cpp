#include "host/inventory/fixed_disks.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "host/inventory/text.hpp"

namespace velmora::inventory {
namespace {

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

// udev writes unsafe bytes of a label as "\xNN".
std::string unescape_label(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            const auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            const int hi = hex(name[i + 2]);
            const int lo = hex(name[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

// Device number to label, from the links of the by-label folder.
std::map<std::pair<unsigned, unsigned>, std::string> labels_of(const std::filesystem::path& folder) {
    std::map<std::pair<unsigned, unsigned>, std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        out.emplace(std::pair{major(st.st_rdev), minor(st.st_rdev)}, unescape_label(it->path().filename().native()));
    }
    return out;
}

}  // namespace

std::vector<DiskInfo> fixed_disks(const platform::files::DriveMap& drives, const std::filesystem::path& labels) {
    const auto named = labels_of(labels);
    std::vector<DiskInfo> out;
    for (const platform::files::Drive& d : drives.drives()) {
        if (d.type != platform::files::DriveType::fixed) continue;
        struct statvfs vfs {};
        if (::statvfs(d.mount_point.c_str(), &vfs) != 0) continue;
        DiskInfo disk;
        disk.drive = std::string(1, d.letter) + ":";
        disk.total_bytes = saturating_product(vfs.f_blocks, vfs.f_frsize);
        disk.free_bytes = std::min(saturating_product(vfs.f_bfree, vfs.f_frsize), disk.total_bytes);
        if (const auto found = named.find({d.major, d.minor}); found != named.end())
            disk.label = clean_text(found->second, 64);
        out.push_back(std::move(disk));
    }
    std::sort(out.begin(), out.end(), [](const DiskInfo& a, const DiskInfo& b) { return a.drive < b.drive; });
    return out;
}

std::vector<DiskInfo> fixed_disks() {
    auto drives = platform::files::DriveMap::current();
    if (!drives) return {};
    return fixed_disks(*drives);
}

}  // namespace velmora::inventory
