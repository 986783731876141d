// The files a resumed run-once session reads from the user's data folder, on arbitrary bytes:
// no crash, a marker only when it parses back to its own compact text, and a resume state only
// for a seal made with the user's key.
//
// Input: a mode byte, then the file's bytes.
//   mode 0 (even): the bytes are the relaunch marker file, taken through take_relaunch_marker.
//   mode 1 (odd):  the bytes are the sealed resume state file, taken through take_resume_state;
//                  with the first byte's second bit set they are sealed first, and the take
//                  must give them back.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "desktop/pellwin_restart/restart.hpp"
#include "fuzz/fixed_keys.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("velmora-pellwin-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

pellwin_restart::RestartPlace& place() {
    static pellwin_restart::RestartPlace p = [] {
        pellwin_restart::RestartPlace r;
        r.keys = std::make_shared<fuzzing::FixedKeys>();
        r.data_folder = []() -> Result<fs::path> { return folder(); };
        r.autostart_folder = []() -> Result<fs::path> { return folder() / "autostart"; };
        r.user_sid = [] { return std::string("S-1-5-21-1-2-3-1000"); };
        r.now = [] { return std::uint64_t{1'800'000'000}; };
        return r;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if ((mode & 1) == 0) {
        if (auto parsed = pellwin_restart::parse_relaunch_marker(text)) {
            // What parses writes back to a text that parses to the same record.
            auto again = pellwin_restart::parse_relaunch_marker(pellwin_restart::relaunch_marker_text(*parsed));
            if (!again || !(*again == *parsed)) std::abort();
        }
        std::ofstream(folder() / pellwin_restart::kMarkerFileName, std::ios::binary) << text;
        (void)pellwin_restart::take_relaunch_marker(place());
        if (fs::exists(folder() / pellwin_restart::kMarkerFileName)) std::abort();
        return 0;
    }
    const bool seal = (mode & 2) != 0;
    if (seal) {
        if (!pellwin_restart::save_resume_state(place(), bytes)) std::abort();
    } else {
        std::ofstream(folder() / pellwin_restart::kStateFileName, std::ios::binary) << text;
    }
    auto taken = pellwin_restart::take_resume_state(place());
    if (!taken) std::abort();
    if (seal && (!*taken || (*taken)->view() != text)) std::abort();
    if (fs::exists(folder() / pellwin_restart::kStateFileName)) std::abort();
    return 0;
}
