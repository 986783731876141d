// A clipboard bundle as the Viewer finds it on disk after a download, through the same steps the
// receive takes before this PC's clipboard changes: read back within 64 MiB, removed, decoded,
// written to a clipboard. No crash, the downloaded file gone whatever happens, nothing else left
// in its folder, every failure with a text, and every written record one with something in it.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/clipboard_transfer/formats.hpp"
#include "engine/clipboard/clipboard.hpp"
#include "fuzz/support/scratch_folder.hpp"

namespace {

const std::filesystem::path& folder() { return velmora::fuzzing::scratch_folder("received-bundle"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::filesystem::path file = folder() / "Velmora clipboard 1-2.vlclip";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    Result<clipboard::ClipboardContents> contents = desktop::clipboard_transfer::take_received_bundle(file);
    if (!std::filesystem::is_empty(folder())) std::abort();
    if (!contents) {
        if (contents.error().message().empty()) std::abort();
        return 0;
    }
    if (contents->empty()) std::abort();
    clipboard::MemoryClipboard board;
    if (Status written = clipboard::write_contents(board, *contents); !written && written.error().message().empty())
        std::abort();
    return 0;
}
