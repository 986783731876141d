#include "engine/trust/development_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "engine/core/fd.hpp"
#include "engine/paths/paths.hpp"

namespace velmora::trust {

#ifdef VELMORA_DEVELOPMENT

bool development_trust_compiled() noexcept { return true; }

std::optional<DevelopmentTrust> read_development_trust(const std::filesystem::path& folder, uid_t owner,
                                                       const TrustLog& log) {
    const std::filesystem::path path = folder / kDevelopmentTrustFile;
    const auto ignored = [&](std::string_view why) -> std::optional<DevelopmentTrust> {
        if (log) log("Ignoring " + path.string() + ": " + std::string(why));
        return std::nullopt;
    };
    const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) {
        if (errno == ENOENT) return std::nullopt;
        return ignored("it cannot be opened");
    }
    const Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ignored("it cannot be examined");
    if (!S_ISREG(st.st_mode)) return ignored("it is not a regular file");
    if (st.st_uid != owner) return ignored("it is not owned by the expected owner");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ignored("others may write it");
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxDevelopmentTrust)
        return ignored("it is too large");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ignored("it cannot be read");
        got += static_cast<std::size_t>(n);
    }
    auto parsed = json::from_text<DevelopmentTrust>(text);
    if (!parsed) return ignored("it is not a valid trust record");
    return std::move(*parsed);
}

#else

bool development_trust_compiled() noexcept { return false; }

std::optional<DevelopmentTrust> read_development_trust(const std::filesystem::path&, uid_t, const TrustLog&) {
    return std::nullopt;
}

#endif

std::optional<DevelopmentTrust> development_trust() {
    return read_development_trust(paths::system_config(), 0, [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
}

Status write_development_trust(const std::filesystem::path& folder, const DevelopmentTrust& trust) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error::platform("Cannot create " + folder.string(), ec.value()));
    const std::filesystem::path path = folder / kDevelopmentTrustFile;
    const std::filesystem::path temporary = folder / (std::string(kDevelopmentTrustFile) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << json::to_text(trust);
        if (!out.flush()) return fail("Cannot write " + temporary.string());
    }
    if (::chmod(temporary.c_str(), 0644) != 0)
        return fail(Error::platform("Cannot set the mode of " + temporary.string(), errno));
    std::filesystem::rename(temporary, path, ec);
    if (ec) return fail(Error::platform("Cannot replace " + path.string(), ec.value()));
    return {};
}

}  // namespace velmora::trust
