// One launch-inbox file of arbitrary content, taken as the running Viewer takes it and filed:
// no crash, the file always consumed, and only UTF-8 of at most 2048 bytes reaching the parsers.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/launch/entry.hpp"
#include "desktop/launch/instance.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::desktop;
    static const std::filesystem::path inbox = [] {
        auto dir = std::filesystem::temp_directory_path() / ("velmora-inbox-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }();
    {
        std::ofstream out(inbox / "1-1.launch", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    static runtime::Runtime rt;
    auto entries = launch::take_inbox_entries(inbox);
    if (std::filesystem::exists(inbox / "1-1.launch") || std::filesystem::exists(inbox / "1-1.taken")) std::abort();
    if (entries.size() > 1) std::abort();
    for (auto& e : entries) {
        std::size_t scalars = 0;
        if (e.show_only || e.link.size() > launch::kMaxLaunchLink || !velmora::utf8::count(e.link.view(), scalars)) {
            std::abort();
        }
        (void)launch::file_link(rt, e.link.view());
    }
    if (rt.launches.lock()->size() > runtime::kMaxQueuedLaunches) std::abort();
    return 0;
}
