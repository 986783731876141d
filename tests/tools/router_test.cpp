#include <gtest/gtest.h>

#include "tools/devserver/router.hpp"

namespace velmora::devserver {
namespace {

Handler answer(std::string text) {
    return [text](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
        co_return text_response(request, http::status::ok, text);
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

}  // namespace
}  // namespace velmora::devserver
