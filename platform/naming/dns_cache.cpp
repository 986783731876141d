#include "platform/naming/dns_cache.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/core/fd.hpp"
#include "engine/process/child.hpp"
#include "platform/logind/system_bus.hpp"

namespace velmora::os {
namespace {

constexpr const char* kResolved = "org.freedesktop.resolve1";
constexpr const char* kNscd = "/usr/sbin/nscd";
constexpr const char* kNscdSocket = "/var/run/nscd/socket";

enum class Asked : unsigned char { flushed, absent };

// systemd-resolved's FlushCaches, without activating it.
Result<Asked> flush_resolved(const std::string& address) {
    auto bus = platform::open_system_bus(address);
    if (!bus) return Asked::absent;  // no system bus: no resolver on it either
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus->get(), &call, kResolved, "/org/freedesktop/resolve1",
                                           "org.freedesktop.resolve1.Manager", "FlushCaches");
    if (r < 0) return fail(Error::platform("Could not ask systemd-resolved to flush its cache", -r));
    sd_bus_message_set_auto_start(call, 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus->get(), call, 10'000'000, &error, &reply);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    Result<Asked> out = Asked::flushed;
    if (r < 0) {
        if (sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER) != 0) {
            out = Asked::absent;
        } else {
            const bool denied = sd_bus_error_has_names(&error, SD_BUS_ERROR_ACCESS_DENIED,
                                                       SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) != 0;
            std::string what = "systemd-resolved did not flush its cache";
            if (error.message != nullptr) what += std::string(": ") + error.message;
            out = fail(Error::platform(std::move(what), denied ? EACCES : -r));
        }
    }
    sd_bus_error_free(&error);
    return out;
}

// Whether nscd answers on its socket.
bool nscd_runs() {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kNscdSocket, sizeof addr.sun_path - 1);
    return ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// nscd's own invalidation of its hosts cache, which it allows root alone.
Status flush_nscd() {
    process::Child child;
    child.program = kNscd;
    child.arguments = {"-i", "hosts"};
    child.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    auto run = process::Process::start(child);
    if (!run) return fail(std::move(run.error()));
    auto code = run->wait();
    if (!code) return fail(std::move(code.error()));
    if (*code != 0)
        return fail(Error::platform("nscd did not flush its hosts cache (exit " + std::to_string(*code) + ")",
                                    ::geteuid() == 0 ? EIO : EACCES));
    return {};
}

}  // namespace

Result<DnsCache> flush_dns_cache(const std::string& system_bus_address) {
    auto resolved = flush_resolved(system_bus_address);
    if (!resolved) return fail(std::move(resolved.error()));
    if (*resolved == Asked::flushed) return DnsCache::resolved;
    if (::access(kNscd, X_OK) == 0 && nscd_runs()) {
        if (Status s = flush_nscd(); !s) return fail(std::move(s.error()));
        return DnsCache::nscd;
    }
    return fail(Error::platform("No caching resolver runs on this PC (neither systemd-resolved nor nscd)", ESRCH));
}

}  // namespace velmora::os
