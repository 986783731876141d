// The embedded role's input on arbitrary bytes: the first line through the configuration
// reader, the rest through the parent-input watcher. No crash; the reader holds no more than
// its arena and what it keeps, and what it accepts keeps every rule of the configuration; the
// watcher ends at the end of the input at the latest, holding no more than one short line at a
// time.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/cancel_token.hpp"
#include "fuzz/held_memory.hpp"
#include "host/embedded/config.hpp"
#include "host/main/embedded_role.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    const std::string_view config = line_end == std::string_view::npos ? input : input.substr(0, line_end + 1);
    {
        const velmora::fuzzing::HeldMemory held;
        auto read = velmora::embedded::read_config(config);
        if (held.peak() > 4 * 8 * velmora::embedded::kMaxConfigBytes) std::abort();
        if (read) {
            const auto& c = *read;
            if (c.tenant_id.empty() || c.tenant_id.size() > 128 || !c.store.is_absolute()) std::abort();
            if (c.enrollment && c.enrollment->token.size() != 64) std::abort();
            if (c.name && c.name->size() > 120) std::abort();
        }
    }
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
