// The embedded role's input on arbitrary bytes: the first line through the configuration
// reader, the rest through the parent-input watcher. No crash; the watcher ends at the end of
// the input at the latest, holding no more than one short line at a time.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/cancel_token.hpp"
#include "host/embedded/config.hpp"
#include "host/main/embedded_role.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    const std::string_view config = line_end == std::string_view::npos ? input : input.substr(0, line_end + 1);
    (void)velmora::embedded::parse_config(config);

    const std::string_view rest = input.substr(config.size());
    const int fd = ::memfd_create("parent-input", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (!rest.empty() && ::write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) std::abort();
    ::lseek(fd, 0, SEEK_SET);
    const velmora::async::CancellationToken token;
    velmora::main::watch_parent_input(fd, token);
    if (!token.is_cancelled()) std::abort();
    ::close(fd);
    return 0;
}
