// The pid file of a setup scratch folder on arbitrary bytes: no crash, at most 4096 bytes read;
// a number read back is the file's one run of digits (after white space and one "+"), and its
// decimal text names the same number again.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "host/maintenance/host_setup.hpp"

namespace {

// A folder of the run's own, removed when the run ends.
struct Folder {
    Folder() {
        char name[] = "/tmp/velmora-setup-pid-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        path = name;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

const std::filesystem::path& pid_file() {
    static const Folder folder;
    static const std::filesystem::path path = folder.path / "Velmora-setup.pid";
    return path;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(pid_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) std::abort();
    }
    const auto from_file = maintenance::read_setup_pid_file(pid_file());
    const auto parsed = maintenance::parse_setup_pid(text);
    if (from_file != (size > 4096 ? std::nullopt : parsed)) std::abort();
    if (!parsed) return 0;

    std::string_view digits = text;
    while (!digits.empty() && is_blank(digits.front())) digits.remove_prefix(1);
    while (!digits.empty() && is_blank(digits.back())) digits.remove_suffix(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) std::abort();
    for (const char c : digits)
        if (c < '0' || c > '9') std::abort();
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*parsed) != digits) std::abort();
    if (maintenance::parse_setup_pid(std::to_string(*parsed)) != parsed) std::abort();
    return 0;
}
