#include "platform/os/text_file.hpp"

#include <cerrno>
#include <fstream>

namespace velmora::os {

Status replace_text_file(const std::filesystem::path& file, std::string_view text, const std::string& failure) {
    const std::filesystem::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out.flush()) return fail(Error::platform(failure, EIO));
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    if (ec) return fail(Error::platform(failure, ec.value()));
    return {};
}

}  // namespace velmora::os
