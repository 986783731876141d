// The System folder's ipconfig.exe on this PC: only "/flushdns", which flushes the running caching
// resolver's cache. Exit codes: 0 flushed, 1 refused for this account (as Windows refuses one
// without administrator rights), 2 no caching resolver runs, 3 the flush failed, 87 any other
// command line.

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/usage.hpp"
#include "platform/naming/dns_cache.hpp"
#include "platform/os/known_folders.hpp"

namespace {

constexpr const char* kUsage =
    "usage: ipconfig.exe /flushdns\n"
    "A stand-in for Windows' ipconfig.exe: it flushes the cache of the caching resolver that runs on this PC\n"
    "(systemd-resolved over the system bus, else nscd's hosts cache) and does nothing else.\n"
    "Exit codes: 0 flushed, 1 not allowed for this account, 2 no caching resolver runs, 3 the flush failed.\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (velmora::system_folder::shown_usage(args, kUsage)) return 0;
    if (args.size() != 1 || !velmora::os::equal_ascii_case(args[0], "/flushdns")) {
        std::fprintf(stderr, "ipconfig.exe: only /flushdns is here\n%s", kUsage);
        return 87;
    }
    auto flushed = velmora::os::flush_dns_cache();
    if (!flushed) {
        std::fprintf(stderr, "Could not flush the DNS Resolver Cache: %s\n", flushed.error().chain().c_str());
        const auto code = flushed.error().code();
        return code == EACCES ? 1 : code == ESRCH ? 2 : 3;
    }
    std::printf("Successfully flushed the DNS Resolver Cache (%s).\n",
                *flushed == velmora::os::DnsCache::resolved ? "systemd-resolved" : "nscd");
    return 0;
}
