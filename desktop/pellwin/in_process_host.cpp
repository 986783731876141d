#include "desktop/pellwin/in_process_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/core/fd.hpp"
#include "engine/transport/origin.hpp"

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {
namespace {

boost::asio::awaitable<void> host_task(HostServices* services, security::HostConfig config,
                                       async::CancellationToken stop) {
    std::shared_ptr<HostApp> app = services->app;
    Status ended = fail("This build has no in-process Host");
    try {
        if (services->run_host) ended = co_await services->run_host(std::move(config), app, stop);
    } catch (const std::exception& e) {
        ended = fail(e.what());
    }
    {
        // A newer Host may have stored its own stop after this one was stopped: that one stays,
        // so stop_host still reaches the newer Host and no second one can start beside it.
        auto held = services->runtime->host_cancel.lock();
        if (*held && held->value().same_token(stop)) held->reset();
    }
    const std::string message = ended ? std::string(kSupportClosed) : ended.error().message();
    if (app) app->emit_all(std::string(kHostEvent), json::Object{{"type", "stopped"}, {"message", message}});
}

}  // namespace

Result<StartPermit> pass_start_guards(runtime::Runtime& rt, StartTexts texts) {
    auto update = rt.update_lock.try_read();
    if (!update) return fail(std::string(kUpdateInProgress));
    auto start = rt.host_start_lock.try_write();
    if (!start) return fail(std::string(texts.starting));
    StartPermit permit{std::move(*update), std::move(*start)};
    if (rt.host_cancel.lock()->has_value()) return fail(std::string(texts.running));
    return permit;
}

void start_host(HostServices& services, security::HostConfig config) {
    async::CancellationToken stop;
    *services.runtime->host_cancel.lock() = stop;
    boost::asio::co_spawn(services.executor, host_task(&services, std::move(config), std::move(stop)),
                          boost::asio::detached);
}

void stop_host(runtime::Runtime& rt) {
    if (auto stop = std::exchange(*rt.host_cancel.lock(), std::nullopt)) stop->cancel();
    rt.pending_consents.lock()->clear();
}

const std::string* member_text(const json::Value& reply, std::string_view key) {
    const json::Value* v = reply.is_object() ? reply.find(key) : nullptr;
    return v == nullptr ? nullptr : v->as_string();
}

Result<SecretBytes> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::platform(std::strerror(errno), errno));
    SecretBytes bytes;
    std::size_t used = 0;
    for (;;) {
        if (bytes.size() - used < 4096) {
            // Grown by hand, so no copy of the secret is left in a freed buffer.
            SecretBytes larger(bytes.size() * 2 + 4096);
            if (used != 0) std::memcpy(larger.data(), bytes.data(), used);
            bytes = std::move(larger);
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::platform(std::strerror(errno), errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    SecretBytes exact(std::span<const std::uint8_t>(bytes.data(), used));
    return exact;
}

Result<json::Value> resume_host(HostServices& services) {
    runtime::Runtime& rt = *services.runtime;
    auto permit = pass_start_guards(rt, kHostStartTexts);
    if (!permit) return fail(std::move(permit.error()));
    auto folder = services.data_folder();
    if (!folder) return fail(folder.error().message());
    auto sealed = read_whole_file(*folder / kHostConfigFileName);
    if (!sealed) return fail(std::move(sealed.error()));
    auto plain = secure_store::unprotect(*services.keys, sealed->span());
    if (!plain) return fail(plain.error().message());
    auto config = security::deserialize_host_config(plain->span());
    if (!config) return fail(config.error().message());
    if (auto origin = transport::parse_server_origin(config->server); !origin) return fail(origin.error().message());
    *rt.server_url.lock() = config->server;
    json::Value answer = json::Object{{"hostId", config->host_id}, {"pellwin", false}};
    start_host(services, std::move(*config));
    return answer;
}

}  // namespace velmora::desktop::pellwin
