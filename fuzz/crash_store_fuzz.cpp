// The report store's loader on damaged files: a sealed report with any byte
// changed, or bytes that were never sealed, is deleted and never listed; a
// plain report is listed only when it reads as a record, and then as that
// record.
//
// Input: a mode byte, then bytes.
//   mode 0: the bytes are a record's text; it is sealed, one byte of the seal
//           (chosen by the first byte) is changed, and the file is listed.
//   mode 1: the bytes are the sealed file itself.
//   mode 2: the bytes are a plain ".json" report, which listing seals or deletes.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/crash_report/store.hpp"
#include "engine/secure_store/secure_store.hpp"
#include "fuzz/fixed_keys.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

using fuzzing::FixedKeys;

const fs::path& folder() {
    static const fs::path f = fs::temp_directory_path() / ("velmora-crash-store-fuzz-" + std::to_string(::getpid()));
    return f;
}

void put(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::string_view kId = "0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static FixedKeys keys;
    std::error_code ec;
    fs::remove_all(folder(), ec);
    fs::create_directories(folder());
    const std::uint8_t mode = data[0] % 3;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const fs::path sealed_path = folder() / (std::string(kId) + ".dat");

    if (mode == 0) {
        auto sealed = secure_store::protect(
            keys, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), false);
        if (!sealed || sealed->empty()) return 0;
        const std::size_t at = (bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0])) % sealed->size();
        (*sealed)[at] ^= 0x5A;
        put(sealed_path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
    } else if (mode == 1) {
        put(sealed_path, bytes);
    } else {
        put(folder() / (std::string(kId) + ".json"), bytes);
    }
    const auto listed = crash_report::load_pending_reports(keys, folder());
    if (mode != 2) {
        // Nothing this run did not seal opens, and what does not open is deleted.
        if (!listed.empty() || fs::exists(sealed_path)) std::abort();
    } else {
        const auto record = crash_report::read_summary(bytes);
        if (listed.size() > 1 || (!listed.empty() && !record)) std::abort();
        if (!listed.empty() && listed[0].summary != crash_report::sanitize_summary(crash_report::sanitize_summary(*record))) std::abort();
        if (fs::exists(folder() / (std::string(kId) + ".json"))) std::abort();
    }
    fs::remove_all(folder(), ec);
    return 0;
}
