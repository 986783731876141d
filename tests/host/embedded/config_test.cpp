#include "host/embedded/config.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/freed_memory.hpp"
#include "tests/support/process.hpp"

namespace velmora::embedded {
namespace {

namespace fs = std::filesystem;

// 64 bytes of issuer key.
const std::string kKey = "SUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSQ==";
// 59 and 60 bytes, and 60 bytes without its padding.
const std::string kKey59 = "SUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUk=";
const std::string kKey60 = "SUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJSUlJ";
const std::string kToken(64, 'a');

class EmbeddedConfig : public ::testing::Test {
protected:
    // The configuration's members in order, each replaceable; an empty text leaves it out.
    struct Members {
        std::string server = R"("https://relay.example")";
        std::string tenant = R"("tenant-1")";
        std::string key = "\"" + kKey + "\"";
        std::string store;
        std::string enrollment;
        std::string name;
        std::string extra;
    };
    std::string line(const Members& m) const {
        std::string text = "{";
        const auto add = [&](std::string_view key, const std::string& value) {
            if (value.empty()) return;
            if (text.size() > 1) text += ",";
            text += "\"" + std::string(key) + "\":" + value;
        };
        add("server", m.server);
        add("tenantId", m.tenant);
        add("issuerKey", m.key);
        add("store", m.store.empty() ? "\"" + (dir_ / "store").string() + "\"" : m.store);
        add("enrollment", m.enrollment);
        add("name", m.name);
        if (!m.extra.empty()) text += "," + m.extra;
        return text + "}";
    }
    static std::string quoted(const std::string& s) { return "\"" + s + "\""; }
    static std::string enrollment(const std::string& token, const std::string& client) {
        return R"({"token":")" + token + R"(","clientId":")" + client + R"("})";
    }

    test::TempDir dir_;
};

TEST_F(EmbeddedConfig, TheEdgeCasesOfEachMember) {
    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::string error;  // empty: accepted
    };
    const auto with = [this](std::function<void(Members&)> change) {
        return [this, change] {
            Members m;
            change(m);
            return line(m);
        };
    };
    const std::vector<Case> cases = {
        {"the least configuration", with([](Members&) {}), ""},
        {"white space and a carriage return around it",
         [&] { return " \t" + line(Members{}) + " \r\n"; }, ""},
        {"an unknown member", with([](Members& m) { m.extra = R"("port":1)"; }), "Invalid embedded configuration"},
        {"a repeated member", with([](Members& m) { m.extra = R"("tenantId":"t")"; }), "Invalid embedded configuration"},
        {"a second object after the first", [&] { return line(Members{}) + line(Members{}); },
         "Invalid embedded configuration"},
        {"an array", [] { return std::string(R"(["https://relay.example"])"); }, "Invalid embedded configuration"},
        {"a missing member", with([](Members& m) { m.tenant.clear(); }), "Invalid embedded configuration"},
        {"a number for the tenant", with([](Members& m) { m.tenant = "5"; }), "Invalid embedded configuration"},
        {"not JSON", [] { return std::string("store=/tmp"); }, "Invalid embedded configuration"},
        {"enrollment null", with([](Members& m) { m.enrollment = "null"; }), ""},
        {"name null", with([](Members& m) { m.name = "null"; }), ""},
        {"a bad server before a bad tenant",
         with([](Members& m) {
             m.server = R"("http://relay.example")";
             m.tenant = quoted(std::string(129, 't'));
         }),
         "HTTPS required (HTTP loopback is debug-only)"},
        {"a tenant of 128 letters", with([](Members& m) { m.tenant = quoted(std::string(128, 't')); }), ""},
        {"a tenant of 129 letters", with([](Members& m) { m.tenant = quoted(std::string(129, 't')); }), "Invalid tenant"},
        {"an empty tenant", with([](Members& m) { m.tenant = R"("")"; }), "Invalid tenant"},
        {"a tenant with a tab", with([](Members& m) { m.tenant = R"("ten\tant")"; }), "Invalid tenant"},
        {"an issuer key of 59 bytes", with([](Members& m) { m.key = quoted(kKey59); }), "Invalid issuer key"},
        {"an issuer key of 60 bytes", with([](Members& m) { m.key = quoted(kKey60); }), ""},
        {"an issuer key without its padding",
         with([](Members& m) { m.key = quoted(kKey.substr(0, kKey.size() - 2)); }), "Invalid issuer key"},
        {"an issuer key in the URL-safe alphabet",
         with([](Members& m) { m.key = quoted("-" + kKey60.substr(1)); }), "Invalid issuer key"},
        {"a store that is a new folder", with([](Members&) {}), ""},
        {"a relative store", with([](Members& m) { m.store = R"("store")"; }),
         "The store must be an absolute path inside an existing directory"},
        {"a store whose parent does not exist",
         with([this](Members& m) { m.store = quoted((dir_ / "missing" / "store").string()); }),
         "The store must be an absolute path inside an existing directory"},
        {"the root as store", with([](Members& m) { m.store = R"("/")"; }),
         "The store must be an absolute path inside an existing directory"},
        {"a store inside a file",
         with([this](Members& m) {
             test::write_text_file(dir_ / "file", "");
             m.store = quoted((dir_ / "file" / "store").string());
         }),
         "The store must be an absolute path inside an existing directory"},
        {"an upper-case token", with([](Members& m) { m.enrollment = enrollment(std::string(64, 'F'), "client1"); }), ""},
        {"a token of 63 digits", with([](Members& m) { m.enrollment = enrollment(std::string(63, 'a'), "client1"); }),
         "Invalid enrollment"},
        {"a token that is not hexadecimal",
         with([](Members& m) { m.enrollment = enrollment(std::string(63, 'a') + "g", "client1"); }), "Invalid enrollment"},
        {"a client id with a dash", with([](Members& m) { m.enrollment = enrollment(kToken, "client-1"); }),
         "Invalid enrollment"},
        {"a client id of 120 letters", with([](Members& m) { m.enrollment = enrollment(kToken, std::string(120, 'c')); }),
         ""},
        {"a client id of 121 letters", with([](Members& m) { m.enrollment = enrollment(kToken, std::string(121, 'c')); }),
         "Invalid enrollment"},
        {"an empty client id", with([](Members& m) { m.enrollment = enrollment(kToken, ""); }), "Invalid enrollment"},
        {"an enrollment with another member",
         with([](Members& m) { m.enrollment = R"({"token":")" + kToken + R"(","clientId":"c","x":1})"; }),
         "Invalid embedded configuration"},
        {"an enrollment without its token", with([](Members& m) { m.enrollment = R"({"clientId":"c"})"; }),
         "Invalid embedded configuration"},
        {"a name of only spaces", with([](Members& m) { m.name = R"("   ")"; }), "Invalid PC name"},
        {"a name of 60 two-byte characters",
         with([](Members& m) {
             std::string s;
             for (int i = 0; i < 60; ++i) s += "\xc3\xa9";
             m.name = quoted(s);
         }),
         ""},
        {"a name of 61 two-byte characters",
         with([](Members& m) {
             std::string s;
             for (int i = 0; i < 61; ++i) s += "\xc3\xa9";
             m.name = quoted(s);
         }),
         "Invalid PC name"},
        {"a name with a line break", with([](Members& m) { m.name = R"("Front\nDesk")"; }), "Invalid PC name"},
    };
    for (const Case& c : cases) {
        auto r = read_config(c.text());
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().chain();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

TEST_F(EmbeddedConfig, TheMembersAreKeptAsGiven) {
    Members m;
    m.enrollment = enrollment(kToken, "client1");
    m.name = R"(" Front Desk ")";
    auto r = read_config(line(m));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->server, "https://relay.example");
    EXPECT_EQ(r->tenant_id, "tenant-1");
    EXPECT_EQ(r->issuer_key, kKey);
    EXPECT_EQ(r->store, dir_ / "store");
    ASSERT_TRUE(r->enrollment);
    EXPECT_EQ(r->enrollment->token.view(), kToken);
    EXPECT_EQ(r->enrollment->client_id, "client1");
    EXPECT_EQ(r->name, " Front Desk ");
}

TEST_F(EmbeddedConfig, TheSizeLimitCountsTheLineEnd) {
    const std::string base = line(Members{});
    const std::string exact = base + std::string(kMaxConfigBytes - base.size() - 1, ' ') + "\n";
    ASSERT_EQ(exact.size(), kMaxConfigBytes);
    EXPECT_TRUE(read_config(exact));
    auto over = read_config(" " + exact);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "Embedded configuration is too large");
}

TEST_F(EmbeddedConfig, TheTokenLeavesNoCopyInFreedMemory) {
    const std::string token = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
    ASSERT_EQ(token.size(), 64u);
    const std::vector<std::string> lines = {
        [&] {
            Members m;
            m.enrollment = enrollment(token, "client1");
            return line(m);
        }(),
        [&] {
            Members m;
            m.enrollment = enrollment(token, "client-1");  // refused after it was read
            return line(m);
        }(),
        [&] {
            Members m;
            m.enrollment = R"({"token":")" + token + R"(","clientId":5})";  // refused while read
            return line(m);
        }(),
        [&] {
            Members m;
            m.tenant = "7";
            m.enrollment = enrollment(token, "client1");
            return line(m);
        }(),
    };
    for (const std::string& text : lines) {
        testing::FreedMemoryWatch watch(token);
        {
            auto r = read_config(text);
        }
        EXPECT_GT(watch.freed(), 0u);
        EXPECT_EQ(watch.leaks(), 0u) << text;
    }
}


TEST_F(EmbeddedConfig, ConfiguredOnceAndTheFirstStays) {
    const std::string first = line(Members{});
    Members second;
    second.tenant = R"("tenant-2")";
    EXPECT_EQ(test::run_in_child([&] {
                  if (is_embedded()) return 1;
                  auto a = parse_config(first);
                  if (!a || *a != configured()) return 2;
                  auto b = parse_config(line(second));
                  if (b || b.error().message() != "Embedded mode is already configured") return 3;
                  return configured()->tenant_id == "tenant-1" ? 0 : 4;
              }),
              0);
    EXPECT_EQ(test::run_in_child([&] {
                  auto refused = parse_config("{}");
                  return !refused && !is_embedded() ? 0 : 1;
              }),
              0);
}

}  // namespace
}  // namespace velmora::embedded
