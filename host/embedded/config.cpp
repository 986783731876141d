#include "host/embedded/config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/static_resource.hpp>

#include <array>
#include <atomic>
#include <mutex>

#include "engine/core/secret.hpp"

namespace velmora::embedded {
namespace {

std::mutex set_lock;
std::optional<Embedded> stored;
std::atomic<const Embedded*> published{nullptr};

}  // namespace

Status configure(Embedded config) {
    const std::lock_guard lock(set_lock);
    if (published.load()) return fail("Embedded mode is already configured");
    stored.emplace(std::move(config));
    published.store(&*stored);
    return {};
}

const Embedded* configured() noexcept { return published.load(); }

namespace {

// The members of the record, read without ever showing their values.
Result<std::string> text_member(const boost::json::object& o, std::string_view name) {
    const auto* v = o.if_contains(name);
    if (v == nullptr) return fail("Invalid embedded configuration", Error("The member " + std::string(name) + " is missing"));
    if (!v->is_string())
        return fail("Invalid embedded configuration", Error("The member " + std::string(name) + " is not a text"));
    const auto& s = v->get_string();
    if (s.empty())
        return fail("Invalid embedded configuration", Error("The member " + std::string(name) + " is empty"));
    return std::string(s.data(), s.size());
}

Result<Embedded> read_record(std::string_view text) {
    // The parsed value lives in this buffer, which is wiped before it goes: the configuration
    // carries the issuer key and perhaps an enrolment token.
    static constexpr std::size_t kArena = 8 * kMaxConfigBytes;
    auto arena = std::make_unique<std::array<unsigned char, kArena>>();
    struct Wipe {
        std::array<unsigned char, kArena>& bytes;
        ~Wipe() { secure_wipe(bytes.data(), bytes.size()); }
    } wipe{*arena};
    boost::json::static_resource resource(arena->data(), arena->size());
    boost::system::error_code ec;
    boost::json::value value;
    try {
        value = boost::json::parse(text, ec, &resource);
    } catch (const std::exception&) {
        return fail("Invalid embedded configuration");  // larger than the arena
    }
    if (ec || !value.is_object()) return fail("Invalid embedded configuration");
    const auto& o = value.get_object();
    Embedded config;
    auto store = text_member(o, "store");
    if (!store) return fail(store.error());
    config.store = *store;
    if (!config.store.is_absolute() || !config.store.has_parent_path() || ::access(config.store.parent_path().c_str(), F_OK) != 0)
        return fail("Invalid embedded configuration", Error("The member store is not a folder inside an existing folder"));
    for (auto [name, field] : {std::pair{"server", &Embedded::server}, std::pair{"tenantId", &Embedded::tenant_id},
                               std::pair{"issuerKey", &Embedded::issuer_key}}) {
        auto member = text_member(o, name);
        if (!member) return fail(member.error());
        config.*field = std::move(*member);
    }
    if (const auto* e = o.if_contains("enrollment"); e != nullptr && !e->is_null()) {
        if (!e->is_object()) return fail("Invalid embedded configuration", Error("The member enrollment is not a record"));
        auto token = text_member(e->get_object(), "token");
        if (!token) return fail(token.error());
        auto client = text_member(e->get_object(), "clientId");
        if (!client) return fail(client.error());
        config.enrollment = Enrollment{std::move(*token), std::move(*client)};
    }
    return config;
}

}  // namespace

Status parse_config(std::string_view text) {
    if (text.size() > kMaxConfigBytes) return fail("Embedded configuration is too large");
    auto config = read_record(text);
    if (!config) return fail(config.error());
    return configure(std::move(*config));
}

}  // namespace velmora::embedded
