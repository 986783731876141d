#include "host/embedded/config.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/static_resource.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/core/utf8.hpp"
#include "engine/transport/origin.hpp"

namespace velmora::embedded {
namespace {

std::mutex set_lock;
std::optional<Embedded> stored;
std::atomic<const Embedded*> published{nullptr};

constexpr std::string_view kInvalid = "Invalid embedded configuration";
constexpr std::array<std::string_view, 6> kMembers = {"server", "tenantId", "issuerKey", "store", "enrollment", "name"};
constexpr std::array<std::string_view, 2> kEnrollmentMembers = {"token", "clientId"};

// Sees the members of every object as the text names them, values unseen, and refuses a
// member given twice and one the two records do not name.
class MemberCheck {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    std::string fault;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) { return enter(false); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return leave(); }
    bool on_object_begin(boost::system::error_code&) { return enter(true); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return leave(); }
    bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return value(); }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        key_.append(s.data(), s.size());
        Level& level = levels_.back();
        std::string key = std::exchange(key_, {});
        if (std::find(level.keys.begin(), level.keys.end(), key) != level.keys.end()) {
            return refuse("the member `" + key + "` is given twice", ec);
        }
        const bool top = levels_.size() == 1;
        const bool in_enrollment = levels_.size() == 2 && levels_[0].current == "enrollment";
        const auto known = [&](const auto& names) { return std::find(names.begin(), names.end(), key) != names.end(); };
        if ((top && !known(kMembers)) || (in_enrollment && !known(kEnrollmentMembers))) {
            return refuse("unknown member `" + key + "`", ec);
        }
        level.current = key;
        level.keys.push_back(std::move(key));
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return value(); }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return value(); }
    bool on_double(double, boost::json::string_view, boost::system::error_code&) { return value(); }
    bool on_bool(bool, boost::system::error_code&) { return value(); }
    bool on_null(boost::system::error_code&) { return value(); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    struct Level {
        bool object = false;
        std::vector<std::string> keys;
        std::string current;
    };
    bool enter(bool object) {
        levels_.push_back(Level{object, {}, {}});
        return true;
    }
    bool leave() {
        levels_.pop_back();
        return true;
    }
    static bool value() { return true; }
    bool refuse(std::string why, boost::system::error_code& ec) {
        fault = std::move(why);
        ec = boost::json::error::syntax;
        return false;
    }

    std::vector<Level> levels_;
    std::string key_;
};

Error invalid(std::string why) { return Error(std::string(kInvalid), Error(std::move(why))); }

// The text without Unicode white space at either end.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0, end = 0;
    bool seen = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        if (c != utf8::kIllFormed && utf8::is_white_space(c)) continue;
        if (!seen) begin = start;
        seen = true;
        end = at;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

bool has_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (utf8::is_control(utf8::next(text, at))) return true;
    }
    return false;
}

Result<std::string_view> text_member(const boost::json::object& o, std::string_view name, bool required) {
    const auto* v = o.if_contains(name);
    if (v == nullptr || (!required && v->is_null())) {
        if (required) return fail(invalid("the member `" + std::string(name) + "` is missing"));
        return std::string_view{};
    }
    if (!v->is_string()) return fail(invalid("the member `" + std::string(name) + "` is not a text"));
    return std::string_view(v->get_string().data(), v->get_string().size());
}

bool is_hex_token(std::string_view t) {
    if (t.size() != 64) return false;
    for (const char c : t) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool is_client_id(std::string_view id) {
    if (id.empty() || id.size() > 120) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

Status check(const Embedded& c) {
    if (auto origin = transport::parse_server_origin(c.server); !origin) return fail(std::move(origin.error()));
    if (c.tenant_id.empty() || c.tenant_id.size() > 128 || has_control(c.tenant_id)) return fail("Invalid tenant");
    auto key = base64::decode(c.issuer_key);
    if (!key || key->size() < 60 || key->size() > 128) return fail("Invalid issuer key");
    std::error_code ec;
    const std::filesystem::path parent = c.store.parent_path();
    if (!c.store.is_absolute() || !c.store.has_filename() || parent.empty() ||
        !std::filesystem::is_directory(parent, ec)) {
        return fail("The store must be an absolute path inside an existing directory");
    }
    if (c.enrollment && (!is_hex_token(c.enrollment->token.view()) || !is_client_id(c.enrollment->client_id))) {
        return fail("Invalid enrollment");
    }
    if (c.name && (trimmed(*c.name).empty() || c.name->size() > 120 || has_control(*c.name))) {
        return fail("Invalid PC name");
    }
    return {};
}

Result<Embedded> read_record(std::string_view text) {
    {
        MemberCheck members;
        boost::json::basic_parser<MemberCheck> parser(boost::json::parse_options{});
        boost::system::error_code ec;
        parser.write_some(false, text.data(), text.size(), ec);
        if (ec) {
            if (!parser.handler().fault.empty()) return fail(invalid(std::move(parser.handler().fault)));
            return fail(invalid(ec.message()));
        }
    }
    // The parsed values live in this buffer, which is wiped before it goes: the configuration
    // may carry an enrolment token.
    static constexpr std::size_t kArena = 8 * kMaxConfigBytes;
    auto arena = std::make_unique<std::array<unsigned char, kArena>>();
    struct Wipe {
        std::array<unsigned char, kArena>& bytes;
        ~Wipe() { secure_wipe(bytes.data(), bytes.size()); }
    } wipe{*arena};
    boost::json::static_resource resource(arena->data(), arena->size());
    boost::system::error_code ec;
    // In the arena too: a value of another storage would copy the parsed one onto the heap.
    boost::json::value value(&resource);
    try {
        value = boost::json::parse(text, ec, &resource);
    } catch (const std::exception&) {
        return fail(invalid("it is too deeply nested"));  // larger than the arena
    }
    if (ec) return fail(invalid(ec.message()));
    if (!value.is_object()) return fail(invalid("it is not an object"));
    const auto& o = value.get_object();
    Embedded config;
    for (auto [name, field] : {std::pair{"server", &Embedded::server}, std::pair{"tenantId", &Embedded::tenant_id},
                               std::pair{"issuerKey", &Embedded::issuer_key}}) {
        auto member = text_member(o, name, true);
        if (!member) return fail(std::move(member.error()));
        config.*field = std::string(*member);
    }
    auto store = text_member(o, "store", true);
    if (!store) return fail(std::move(store.error()));
    config.store = std::string(*store);
    if (const auto* e = o.if_contains("enrollment"); e != nullptr && !e->is_null()) {
        if (!e->is_object()) return fail(invalid("the member `enrollment` is not an object"));
        auto token = text_member(e->get_object(), "token", true);
        if (!token) return fail(std::move(token.error()));
        auto client = text_member(e->get_object(), "clientId", true);
        if (!client) return fail(std::move(client.error()));
        config.enrollment = Enrollment{SecretBytes(*token), std::string(*client)};
    }
    auto name = text_member(o, "name", false);
    if (!name) return fail(std::move(name.error()));
    if (const auto* n = o.if_contains("name"); n != nullptr && !n->is_null()) config.name = std::string(*name);
    return config;
}

}  // namespace

Status configure(Embedded config) {
    const std::lock_guard lock(set_lock);
    if (published.load()) return fail("Embedded mode is already configured");
    stored.emplace(std::move(config));
    published.store(&*stored);
    return {};
}

const Embedded* configured() noexcept { return published.load(); }

Result<Embedded> read_config(std::string_view text) {
    if (text.size() > kMaxConfigBytes) return fail("Embedded configuration is too large");
    auto config = read_record(trimmed(text));
    if (!config) return fail(std::move(config.error()));
    if (auto checked = check(*config); !checked) return fail(std::move(checked.error()));
    return config;
}

Result<const Embedded*> parse_config(std::string_view text) {
    auto config = read_config(text);
    if (!config) return fail(std::move(config.error()));
    if (auto set = configure(std::move(*config)); !set) return fail(std::move(set.error()));
    return configured();
}

}  // namespace velmora::embedded
