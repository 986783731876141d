/*
 * Reads a whole regular file into memory in chunks, turning each failure into an error that names
 * the path and carries an errno value.
 */
#include "engine/signature/program_file.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace velmora::signature {

Result<std::vector<std::uint8_t>> read_program_file(const std::filesystem::path& path, std::uint64_t limit) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return std::unexpected(Error::platform("Could not read " + path.string(), ec.value()));
    // Refused before opening, since opening a FIFO, for example, could block.
    if (!std::filesystem::is_regular_file(status)) {
        return std::unexpected(Error::platform("Could not read " + path.string(), EISDIR));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error::platform("Could not read " + path.string(), errno != 0 ? errno : EIO));
    std::vector<std::uint8_t> bytes;
    char chunk[1 << 16];
    // The last, short read fails yet delivers bytes, so gcount() decides: 70000 bytes arrive as
    // 65536, then 4464, then none.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        // `bytes` never outgrows `limit`, so the subtraction cannot wrap.
        if (static_cast<std::uint64_t>(in.gcount()) > limit - bytes.size())
            return std::unexpected(Error::platform("Could not read " + path.string(), EFBIG));
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    }
    if (in.bad()) return std::unexpected(Error::platform("Could not read " + path.string(), EIO));
    return bytes;
}

}  // namespace velmora::signature
