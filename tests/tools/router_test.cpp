#include <gtest/gtest.h>

#include "tools/devserver/router.hpp"

namespace velmora::devserver {
namespace {

Handler answer(std::string text) {
    return [text](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
        co_return json_response(request, http::status::ok, text);
    };
}

TEST(Router, MatchesSegmentsAndTakesDecodedParameters) {
    Router router;
    router.add(http::verb::get, "/v1/remote/relay-origin", answer("origin"));
    router.add(http::verb::get, "/v1/remote/hosts/{host}/wait", answer("wait"));
    router.add(http::verb::post, "/v1/remote/hosts/{host}/heartbeat", answer("beat"));
    router.add_upgrade("/v1/remote/relay/{session}", [](Stream, Request, RouteParams) -> asio::awaitable<void> { co_return; });

    auto wait = router.find(http::verb::get, "/v1/remote/hosts/h%2F1/wait?seen=4", false);
    ASSERT_NE(wait.handler, nullptr);
    EXPECT_EQ(wait.params["host"], "h/1");

    auto relay = router.find(http::verb::get, "/v1/remote/relay/a%20b", true);
    ASSERT_NE(relay.upgrade, nullptr);
    EXPECT_EQ(relay.params["session"], "a b");

    EXPECT_NE(router.find(http::verb::get, "/v1/remote/relay-origin?accepts=alias", false).handler, nullptr);

    struct Case {
        http::verb method;
        const char* target;
        bool upgrade;
        http::status status;
    };
    for (const Case& c : {Case{http::verb::get, "/v1/remote/nothing", false, http::status::not_found},
                          Case{http::verb::get, "/v1/remote/hosts//wait", false, http::status::not_found},
                          Case{http::verb::get, "/v1/remote/relay/a/b", true, http::status::not_found},
                          Case{http::verb::post, "/v1/remote/hosts/h/wait", false, http::status::method_not_allowed},
                          Case{http::verb::get, "/v1/remote/relay/s", false, http::status::upgrade_required},
                          Case{http::verb::post, "/v1/remote/relay/s", false, http::status::method_not_allowed},
                          Case{http::verb::get, "/v1/remote/relay-origin", true, http::status::method_not_allowed},
                          Case{http::verb::get, "/v1/remote/hosts/%zz/wait", false, http::status::bad_request},
                          Case{http::verb::get, "/v1/remote/hosts/h%2/wait", false, http::status::bad_request},
                          Case{http::verb::get, "v1/remote/relay-origin", false, http::status::bad_request}}) {
        auto m = router.find(c.method, c.target, c.upgrade);
        EXPECT_EQ(m.handler, nullptr) << c.target;
        EXPECT_EQ(m.upgrade, nullptr) << c.target;
        EXPECT_EQ(m.status, c.status) << c.target;
    }
}

TEST(Router, LoggedPathKeepsNoQueryAndNoControlBytes) {
    const std::string long_path = "/" + std::string(250, 'a');
    struct Case {
        std::string target, logged;
    };
    for (const Case& c : {Case{"/v1/remote/hosts/h/wait?seen=4", "/v1/remote/hosts/h/wait"},
                          Case{"/?token=secret", "/"},
                          Case{"/a%20b", "/a%20b"},
                          Case{"/a\x1b[2Jb c\x7f", "/a?[2Jb?c?"},
                          Case{long_path + "?q", long_path.substr(0, 200) + "..."},
                          Case{long_path.substr(0, 200), long_path.substr(0, 200)}}) {
        EXPECT_EQ(logged_path(c.target), c.logged) << c.target;
    }
}

}  // namespace
}  // namespace velmora::devserver
