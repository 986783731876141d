// Two small inputs of the update code on arbitrary text: the download
// location rule (a location it accepts is one it accepts again as written
// back) and the update policy, read as a record and from a real file in a
// root-only folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"
#include "host/maintenance/update_policy.hpp"
#include "host/update/packages.hpp"

namespace {

// A root-only folder in the working folder (which the fuzz script removes),
// when this process runs as root; the strict storage check refuses anything else.
const std::filesystem::path* policy_folder() {
    static const std::filesystem::path* folder = []() -> const std::filesystem::path* {
        if (::geteuid() != 0) return nullptr;
        char name[] = "velmora-policy-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) return nullptr;
        return new std::filesystem::path(std::filesystem::absolute(name));
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        auto url = update::release_download_url(text);
        if (url) {
            auto again = update::release_download_url(url->buffer());
            if (!again || again->buffer() != url->buffer()) std::abort();
            if (!url->buffer().starts_with("https://")) std::abort();
        }
        return 0;
    }
    auto plain = json::read<maintenance::Policy>(text);
    if (const auto* folder = policy_folder()) {
        const auto file = *folder / maintenance::kUpdatePolicyFile;
        std::filesystem::remove(file);
        if (FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            ::chmod(file.c_str(), 0600);
            auto read = maintenance::read_update_policy(*folder);
            if (text.size() > maintenance::kMaxUpdatePolicySize) {
                if (read) std::abort();
            } else if (read.has_value() != plain.has_value() || (read && *read != plain->automatic_updates)) {
                std::abort();
            }
        }
    }
    return 0;
}
