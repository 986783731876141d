// A technician's own console scripts kept by the development server: saved, replaced, listed by
// name and removed, each technician seeing only their own, and the refusals of anything else.

#include <gtest/gtest.h>

#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"
#include "tools/devserver/my_script_routes.hpp"

namespace velmora::devserver {
namespace {

constexpr std::string_view kColleagueToken = "colleague-token-0123456789";
const std::string kPath = "/v1/remote/my-scripts";

class MyScripts : public ::testing::Test {
protected:
    // A second technician, who signs in with a token of their own.
    void SetUp() override {
        ok_json(client, http::verb::post, "/v1/test/colleagues",
                json::to_text(json::Value(json::Object{
                    {"id", "colleague-1"}, {"name", "Second Technician"}, {"token", std::string(kColleagueToken)}})));
    }
    std::vector<std::string> names(std::string_view token = testing::kViewerToken) {
        const auto a = client.call(http::verb::get, kPath, "", viewer_auth(token));
        EXPECT_EQ(a.status, 200u) << a.body;
        std::vector<std::string> out;
        const auto v = json::from_text<json::Value>(a.body);
        if (!v || !v->is_array()) return out;
        for (const json::Value& s : *v->as_array()) out.push_back(*s.find("name")->as_string());
        return out;
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(MyScripts, SavedScriptsAreListedByNameReplacedAndRemoved) {
    EXPECT_EQ(ok_json(client, http::verb::get, kPath), json::Value(json::Array{}));
    const json::Value saved =
        ok_json(client, http::verb::post, kPath, R"({"name":"flush dns","shell":"cmd","text":"ipconfig /flushdns"})");
    const json::Value* id = saved.find("id");
    ASSERT_TRUE(id != nullptr && id->is_string() && !id->as_string()->empty()) << json::to_text(saved);
    EXPECT_EQ(saved, json::Value(json::Object{{"id", *id}, {"name", "flush dns"}, {"shell", "cmd"}, {"text", "ipconfig /flushdns"}}));
    ok_json(client, http::verb::post, kPath, R"({"name":"Disk space","shell":"powerShell","text":"Get-PSDrive"})");
    ok_json(client, http::verb::post, kPath, R"({"name":"audit","shell":"powerShell","text":"whoami"})");
    EXPECT_EQ(names(), (std::vector<std::string>{"audit", "Disk space", "flush dns"})) << "by name, regardless of case";

    // Replacing keeps the id and the one script.
    const std::string replace = R"({"id":")" + *id->as_string() + R"(","name":"Flush DNS","shell":"powerShell","text":"Clear-DnsClientCache"})";
    const json::Value replaced = ok_json(client, http::verb::post, kPath, replace);
    EXPECT_EQ(*replaced.find("id"), *id);
    const json::Value listed = ok_json(client, http::verb::get, kPath);
    ASSERT_EQ(listed.as_array()->size(), 3u) << json::to_text(listed);
    EXPECT_EQ(listed.as_array()->back(), replaced);

    EXPECT_EQ(ok_json(client, http::verb::delete_, kPath + "/" + *id->as_string()), json::Value(json::Object{}));
    EXPECT_EQ(names(), (std::vector<std::string>{"audit", "Disk space"}));
    EXPECT_EQ(client.call(http::verb::delete_, kPath + "/" + *id->as_string(), "", viewer_auth()).status, 404u);
    // The longest name and text are kept whole.
    const std::string name(kScriptNameCharacters - 1, 'n');
    const json::Value longest = ok_json(client, http::verb::post, kPath,
                                        R"({"name":")" + name + "\\u00e9" + R"(","shell":"cmd","text":")" +
                                            std::string(kScriptTextBytes, 'x') + "\"}");
    EXPECT_EQ(*longest.find("name"), json::Value(name + "\xc3\xa9"));
}

TEST_F(MyScripts, AnotherTechniciansScriptsAreTheirOwn) {
    const json::Value mine = ok_json(client, http::verb::post, kPath, R"({"name":"mine","shell":"cmd","text":"ver"})");
    const std::string id = *mine.find("id")->as_string();
    const auto theirs = client.call(http::verb::post, kPath, R"({"name":"theirs","shell":"cmd","text":"hostname"})",
                                    viewer_auth(kColleagueToken));
    ASSERT_EQ(theirs.status, 200u) << theirs.body;
    EXPECT_EQ(names(), std::vector<std::string>{"mine"});
    EXPECT_EQ(names(kColleagueToken), std::vector<std::string>{"theirs"});
    // The colleague neither replaces nor removes a script of someone else.
    const std::string replace = R"({"id":")" + id + R"(","name":"taken","shell":"cmd","text":"ver"})";
    EXPECT_EQ(client.call(http::verb::post, kPath, replace, viewer_auth(kColleagueToken)).status, 404u);
    EXPECT_EQ(client.call(http::verb::delete_, kPath + "/" + id, "", viewer_auth(kColleagueToken)).status, 404u);
    EXPECT_EQ(ok_json(client, http::verb::get, kPath).as_array()->front(), mine);
}

TEST_F(MyScripts, RefusesAnythingButTheConsolesRequests) {
    const json::Value kept = ok_json(client, http::verb::post, kPath, R"({"name":"kept","shell":"cmd","text":"ver"})");
    const std::string one = kPath + "/" + *kept.find("id")->as_string();
    const std::string good = R"({"name":"n","shell":"cmd","text":"ver"})";
    const HeaderList auth = viewer_auth();
    const HeaderList no_product = {{"Authorization", "Bearer " + std::string(testing::kViewerToken)}};
    const HeaderList no_sign_in = {{"X-Tarnis", "1"}};
    const StatusRow rows[] = {
        {http::verb::get, kPath, "", no_product, 400},
        {http::verb::get, kPath, "", no_sign_in, 401},
        {http::verb::get, kPath, "", viewer_auth("not-a-token-0123456789"), 401},
        {http::verb::post, kPath, good, no_product, 400},
        {http::verb::post, kPath, good, no_sign_in, 401},
        {http::verb::delete_, one, "", no_sign_in, 401},
        {http::verb::get, kPath + "?all=1", "", auth, 400},
        {http::verb::post, kPath + "?x=1", good, auth, 400},
        {http::verb::delete_, one + "?x=1", "", auth, 400},
        {http::verb::get, kPath, "{}", auth, 400},
        {http::verb::delete_, one, "{}", auth, 400},
        {http::verb::post, kPath, "", auth, 400},
        {http::verb::post, kPath, "[]", auth, 400},
        {http::verb::post, kPath, with_member(good, "name", ""), auth, 400},
        {http::verb::post, kPath, with_member(good, "shell", ""), auth, 400},
        {http::verb::post, kPath, with_member(good, "text", ""), auth, 400},
        {http::verb::post, kPath, with_member(good, "extra", "1"), auth, 400},
        {http::verb::post, kPath, with_member(good, "name", "\"\""), auth, 400},
        {http::verb::post, kPath, with_member(good, "name", "\"a\\nb\""), auth, 400},
        {http::verb::post, kPath, with_member(good, "name", "\"" + std::string(kScriptNameCharacters + 1, 'n') + "\""), auth, 400},
        {http::verb::post, kPath, with_member(good, "name", "1"), auth, 400},
        {http::verb::post, kPath, with_member(good, "shell", "\"bash\""), auth, 400},
        {http::verb::post, kPath, with_member(good, "text", "\"\""), auth, 400},
        {http::verb::post, kPath, with_member(good, "text", "\"" + std::string(kScriptTextBytes + 1, 'x') + "\""), auth, 400},
        {http::verb::post, kPath, with_member(good, "text", "null"), auth, 400},
        {http::verb::post, kPath, with_member(good, "id", "\"\""), auth, 400},
        {http::verb::post, kPath, with_member(good, "id", "7"), auth, 400},
        {http::verb::post, kPath, with_member(good, "id", "\"nosuch\""), auth, 404},
        {http::verb::delete_, kPath + "/nosuch", "", auth, 404},
        {http::verb::put, kPath, good, auth, 405},
    };
    expect_statuses(client, rows);
    EXPECT_EQ(names(), std::vector<std::string>{"kept"}) << "nothing refused was kept";
}

}  // namespace
}  // namespace velmora::devserver
