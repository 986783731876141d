// The three link parsers and the classification as one table, and the URL reading they rest
// on checked against Node's URL for every row of the table.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "desktop/launch/links.hpp"
#include "desktop/launch/url_parts.hpp"
#include "engine/core/utf8.hpp"
#include "engine/json/value.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_paths.hpp"

namespace velmora::desktop::launch {
namespace {

const std::string kLogin = std::string(60, 'a') + "B0c9";
const std::string kCode = "0123456789abcdefABCDEF" + std::string(42, 'e');
const std::string kRef = std::string(63, 'f') + "A";
const std::string kHost = "0123456789abcdef0123456789ABCDEF";
const std::string kServer = "https://example.test";

std::string sign_in(const std::string& query) { return "velmora://signin?" + query; }
std::string sign_in_query(const std::string& server = kServer) {
    return "login=" + kLogin + "&server=" + server + "&code=" + kCode;
}
std::string launch_query(const std::string& tenant = "acme", const std::string& server = kServer) {
    return "server=" + server + "&tenant=" + tenant + "&ref=" + kRef;
}

const SignInLink kSignIn{kServer, kLogin, kCode};
const LaunchLink kLaunch{kServer, "acme", kRef};
const QueuedLaunch kRefused = std::string(kInvalidLaunchLink);

struct Row {
    std::string text;
    ClassifiedLink want;
    const char* why;
};

std::vector<Row> rows() {
    const std::string padded = "velmora://launch?" + launch_query();
    std::vector<Row> r = {
        {sign_in(sign_in_query()), kSignIn, "a sign-in link"},
        {sign_in(sign_in_query(kServer + "/")), kSignIn, "the server's trailing / goes"},
        {"velmora://signin/?code=" + kCode + "&server=" + kServer + "/&login=" + kLogin, kSignIn, "any order, path /"},
        {"VELMORA://signin?" + sign_in_query(), kSignIn, "a scheme in capitals"},
        {"velmora://SIGNIN?" + sign_in_query(), kRefused, "a host part in capitals"},
        {"velmora://user@signin?" + sign_in_query(), kRefused, "a user name"},
        {"velmora://:secret@signin?" + sign_in_query(), kRefused, "a password"},
        {"velmora://@signin?" + sign_in_query(), kSignIn, "an empty user part names nobody"},
        {"velmora://signin:443?" + sign_in_query(), kRefused, "a port"},
        {"velmora://signin:?" + sign_in_query(), kSignIn, "an empty port is no port"},
        {"velmora://signin:x?" + sign_in_query(), kRefused, "a port that is no number"},
        {sign_in(sign_in_query()) + "#", kRefused, "an empty fragment"},
        {sign_in(sign_in_query()) + "#x", kRefused, "a fragment"},
        {"velmora://signin/x?" + sign_in_query(), kRefused, "another path"},
        {"velmora://signin//?" + sign_in_query(), kRefused, "the path //"},
        {"velmora://signin/.?" + sign_in_query(), kSignIn, "a dot segment resolves to /"},
        {"velmora://signin/x/..?" + sign_in_query(), kSignIn, "a double-dot segment resolves to /"},
        {"velmora:signin?" + sign_in_query(), kRefused, "no authority"},
        {sign_in(sign_in_query() + "&x=1"), kRefused, "an unknown parameter"},
        {sign_in(sign_in_query() + "&login=" + kLogin), kRefused, "a repeated parameter"},
        {sign_in("login=" + kLogin + "&server=" + kServer), kRefused, "a missing parameter"},
        {sign_in("&&" + sign_in_query() + "&"), kSignIn, "empty pairs are skipped"},
        {sign_in("%6Cogin=" + kLogin + "&server=" + kServer + "&code=" + kCode), kSignIn, "names are percent-decoded"},
        {sign_in(sign_in_query("http://example.test")), kRefused, "an http server"},
        {sign_in(sign_in_query(kServer + "/p")), kRefused, "a server with a path"},
        {sign_in(sign_in_query(kServer + "%3Fa")), kRefused, "a server with a query"},
        {sign_in(sign_in_query("https://u%40example.test")), kRefused, "a server with credentials"},
        {sign_in("login=" + kLogin.substr(1) + "&server=" + kServer + "&code=" + kCode), kRefused, "a login of 63"},
        {sign_in("login=" + kLogin + "a&server=" + kServer + "&code=" + kCode), kRefused, "a login of 65"},
        {sign_in("login=" + kLogin + "&server=" + kServer + "&code=" + kCode.substr(1) + "g"), kRefused, "a code with g"},
        {"tarnis://signin?" + sign_in_query(), kRefused, "tarnis is for launch links only"},
        {" \t\n" + sign_in(sign_in_query()) + "\xC2\xA0\xE3\x80\x80", kSignIn, "white space around the link"},
        {"velmora://sig\tn\nin?" + sign_in_query(), kSignIn, "tabs and newlines inside are dropped"},
        {"\x01" + sign_in(sign_in_query()), kSignIn, "a leading C0 control is dropped by URL parsing"},
        {"velmora://connect?host=" + kHost, ConnectLink{kHost}, "a connect link"},
        {"velmora://connect/?host=" + kHost, ConnectLink{kHost}, "a connect link with path /"},
        {"velmora://connect?host=" + kHost.substr(1), kRefused, "a host id of 31"},
        {"velmora://connect?host=" + kHost + "0", kRefused, "a host id of 33"},
        {"velmora://connect?host=" + kHost.substr(1) + "x", kRefused, "a host id with x"},
        {"tarnis://connect?host=" + kHost, kRefused, "tarnis connect"},
        {"velmora://launch?" + launch_query(), QueuedLaunch(kLaunch), "a launch link"},
        {"tarnis://launch?" + launch_query(), QueuedLaunch(kLaunch), "a tarnis launch link"},
        {"velmora://launch?" + launch_query("a+b%20c"),
         QueuedLaunch(LaunchLink{kServer, "a b c", kRef}), "+ and %20 are spaces"},
        {"velmora://launch?" + launch_query("%C3%A9quipe"),
         QueuedLaunch(LaunchLink{kServer, "\xC3\xA9quipe", kRef}), "non-ASCII letters"},
        {"velmora://launch?" + launch_query(std::string(128, 't')),
         QueuedLaunch(LaunchLink{kServer, std::string(128, 't'), kRef}), "a tenant of 128"},
        {"velmora://launch?" + launch_query(std::string(129, 't')), kRefused, "a tenant of 129"},
        {"velmora://launch?" + launch_query(""), kRefused, "an empty tenant"},
        {"velmora://launch?" + launch_query("a%09b"), kRefused, "a tenant with a tab"},
        {"velmora://launch?" + launch_query("a%7Fb"), kRefused, "a tenant with DEL"},
        {"velmora://launch?" + launch_query("a%C2%85b"), kRefused, "a tenant with U+0085"},
        {"velmora://launch?" + launch_query("a%C2%9Fb"), kRefused, "a tenant with U+009F"},
        {"velmora://launch?" + launch_query("acme", kServer + "/"), QueuedLaunch(kLaunch), "launch server with /"},
        {"velmora://launch?" + launch_query("acme", "https://example.test:8443"),
         QueuedLaunch(LaunchLink{"https://example.test:8443", "acme", kRef}), "a server with a port"},
        {"velmora://launch?" + launch_query("acme", "http://127.0.0.1"), kRefused, "an http launch server"},
        {"velmora://Launch?" + launch_query(), kRefused, "a launch host part in capitals"},
        {padded + std::string(2048 - padded.size(), ' '), QueuedLaunch(kLaunch), "exactly 2048 bytes"},
        {padded + std::string(2049 - padded.size(), ' '), kRefused, "2049 bytes"},
        {"velmora://launch?" + launch_query("\xFF"), kRefused, "a text that is not UTF-8"},
        {"", kRefused, "an empty text"},
        {"velmora://launch", kRefused, "no query"},
    };
    return r;
}

TEST(Links, EveryRowClassifiesAsTheTableSays) {
    for (const Row& row : rows()) {
        EXPECT_EQ(classify_link(row.text), row.want) << row.why << ": " << row.text;
    }
}

TEST(Links, EachParserAcceptsOnlyItsOwnKindAndDisplaysOnlyItsMessage) {
    for (const Row& row : rows()) {
        const bool is_sign_in = std::holds_alternative<SignInLink>(row.want);
        const bool is_connect = std::holds_alternative<ConnectLink>(row.want);
        const auto* queued = std::get_if<QueuedLaunch>(&row.want);
        const bool is_launch = queued != nullptr && std::holds_alternative<LaunchLink>(*queued);
        auto s = parse_sign_in_link(row.text);
        auto c = parse_connect_link(row.text);
        auto l = parse_launch_link(row.text);
        EXPECT_EQ(s.has_value(), is_sign_in) << row.why;
        EXPECT_EQ(c.has_value(), is_connect) << row.why;
        EXPECT_EQ(l.has_value(), is_launch) << row.why;
        if (!s) {
            EXPECT_EQ(s.error().message(), kInvalidSignInLink);
        }
        if (!c) {
            EXPECT_EQ(c.error().message(), kInvalidConnectLink);
        }
        if (!l) {
            EXPECT_EQ(l.error().message(), kInvalidLaunchLink);
        }
    }
}

TEST(Links, TheSignInEventKeepsItsMembersInOrder) {
    EXPECT_EQ(sign_in_link_json(SignInLink{"https://a.test", "L", "C\""}),
              R"({"server":"https://a.test","login":"L","code":"C\""})");
}

// The URL reading of every row, and of the callback targets, against Node's own URL parser.
TEST(Links, UrlReadingAgreesWithNode) {
    std::vector<std::string> texts;
    for (const Row& row : rows()) {
        std::size_t n = 0;
        if (!utf8::count(row.text, n)) continue;  // Node reads text, not bytes
        texts.emplace_back(utf8::trim_white_space(row.text));
    }
    for (const char* target : {"/signin?a=1", "/./signin", "/x/../signin", "/%2e/signin", "/signin/", "//signin",
                               "/sign%69n", "/signin#", "/signin\\..\\signin", "/.%2E/signin?q"}) {
        texts.push_back(std::string("http://127.0.0.1:8080") + target);
    }
    json::Array list;
    for (const auto& t : texts) list.emplace_back(t);
    const std::string script = R"(
const texts = JSON.parse(require('fs').readFileSync(0, 'utf8'));
console.log(JSON.stringify(texts.map((t) => {
  let u; try { u = new URL(t); } catch (e) { return null; }
  const main = u.href.split('#')[0];
  return [u.protocol.slice(0, -1), u.username, u.password, u.hostname, u.port, u.pathname,
          main.includes('?'), u.href.includes('#')];
})));)";
    const auto node = test::run_process({"node", "-e", script}, json::to_text(json::Value(std::move(list))));
    if (node.exit_code == -1) GTEST_SKIP() << "node cannot be started here, so there is nothing to compare with";
    ASSERT_EQ(node.exit_code, 0) << node.err;
    auto answers = json::read<json::Value>(node.out);
    ASSERT_TRUE(answers) << node.out;
    ASSERT_EQ(answers->as_array()->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const json::Value& want = (*answers->as_array())[i];
        const auto got = parse_url(texts[i]);
        ASSERT_EQ(got.has_value(), !want.is_null()) << texts[i];
        if (!got) continue;
        const json::Array& w = *want.as_array();
        EXPECT_EQ(got->scheme, *w[0].as_string()) << texts[i];
        EXPECT_EQ(got->username, *w[1].as_string()) << texts[i];
        EXPECT_EQ(got->password, *w[2].as_string()) << texts[i];
        EXPECT_EQ(got->host.value_or(""), *w[3].as_string()) << texts[i];
        EXPECT_EQ(got->port ? std::to_string(*got->port) : "", *w[4].as_string()) << texts[i];
        if (got->host) {
            EXPECT_EQ(got->path, *w[5].as_string()) << texts[i];
        }
        EXPECT_EQ(got->query.has_value(), *w[6].as_bool()) << texts[i];
        EXPECT_EQ(got->fragment, *w[7].as_bool()) << texts[i];
    }
}

TEST(Links, FormPairsDecodeAsTheFormRulesSay) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(form_pairs(""), Pairs{});
    EXPECT_EQ(form_pairs("a=1&&b&c=%zz&d=%C3&e+f=g+h"),
              (Pairs{{"a", "1"}, {"b", ""}, {"c", "%zz"}, {"d", "\xEF\xBF\xBD"}, {"e f", "g h"}}));
}

}  // namespace
}  // namespace velmora::desktop::launch
