// velmora-embed-assets FOLDER OUTPUT.cpp: writes the C++ source of the front-end's asset table
// from the built files in FOLDER, compressed. A missing FOLDER gives an empty table that says so.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/assets/asset_table.hpp"

namespace {

std::string literal(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora::desktop::assets;
    if (argc != 3) {
        std::fputs("usage: velmora-embed-assets FOLDER OUTPUT.cpp\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    const bool built = std::filesystem::is_directory(folder, ec);
    AssetTable table;
    if (built) {
        auto read = AssetTable::from_folder(folder);
        if (!read) {
            std::fprintf(stderr, "velmora-embed-assets: %s\n", read.error().chain().c_str());
            return 1;
        }
        table = std::move(*read);
    }
    std::ostringstream out;
    out << "// Made by velmora-embed-assets from " << folder.generic_string() << "; do not edit.\n"
        << "#include \"desktop/assets/embedded.hpp\"\n\nnamespace velmora::desktop::assets {\nnamespace {\n";
    const auto keys = table.keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out << "constexpr std::uint8_t f" << i << "[] = {";
        std::size_t n = 0;
        for (std::uint8_t b : table.stored(keys[i])) out << (n++ % 32 == 0 ? "\n" : "") << static_cast<unsigned>(b) << ",";
        out << "};\n";
    }
    out << "constexpr StoredAsset kFiles[] = {\n";
    for (std::size_t i = 0; i < keys.size(); ++i) out << "    {" << literal(keys[i]) << ", f" << i << "},\n";
    if (keys.empty()) out << "    {\"\", {}},\n";
    out << "};\nconstexpr std::string_view kHashes[] = {\n";
    const auto& hashes = table.asset_script_hashes("/index.html");
    for (const auto& h : hashes) out << "    " << literal(h) << ",\n";
    if (hashes.empty()) out << "    \"\",\n";
    out << "};\n}  // namespace\n\nconst EmbeddedFrontEnd& embedded_front_end() {\n"
        << "    static const EmbeddedFrontEnd front_end{std::span(kFiles, " << keys.size() << "), std::span(kHashes, "
        << hashes.size() << "), " << (built ? "true" : "false") << ", " << literal(folder.generic_string()) << "};\n"
        << "    return front_end;\n}\n\n}  // namespace velmora::desktop::assets\n";
    const std::string text = out.str();
    // Rewrite only on a change, so an unchanged front-end does not rebuild the program.
    std::ifstream old(argv[2], std::ios::binary);
    std::stringstream existing;
    existing << old.rdbuf();
    if (old.good() && existing.str() == text) return 0;
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << text;
    return file.good() ? 0 : 1;
}
