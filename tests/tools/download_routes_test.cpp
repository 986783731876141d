// The development server's setup downloads as a HEAD finds them: the status and Content-Type
// published for a name, 404 for any other, and the release downloads and other methods left to
// their own routes.

#include <gtest/gtest.h>

#include "remote_api_support.hpp"

namespace velmora::devserver {
namespace {

TEST(DownloadRoutes, AHeadAnswersWhatWasPublishedForTheName) {
    auto server = testing::start_devserver();
    RemoteApiClient client{server->origin()};
    server->downloads().offer("Velmora-Host-Setup.exe", {});
    server->downloads().offer("Velmora-Host.pkg", {204, std::nullopt});
    server->downloads().offer("page", {200, std::string("TEXT/HTML; charset=utf-8")});
    struct Case {
        std::string target;
        unsigned status;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {"/downloads/Velmora-Host-Setup.exe", 200, "application/octet-stream"},
        {"/downloads/Velmora-Host-Setup.exe?x=1", 200, "application/octet-stream"},
        {"/downloads/Velmora-Host.pkg", 204, ""},
        {"/downloads/page", 200, "TEXT/HTML; charset=utf-8"},
        {"/downloads/other.exe", 404, "application/json"},
        {"/downloads/", 404, "application/json"},
    };
    for (const Case& c : cases) {
        auto answer = client.call(http::verb::head, c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.content_type, c.content_type) << c.target;
    }
    server->downloads().withdraw("Velmora-Host.pkg");
    EXPECT_EQ(client.call(http::verb::head, "/downloads/Velmora-Host.pkg").status, 404u);
    // A GET is not a probe, and the release downloads keep their own route.
    EXPECT_NE(client.call(http::verb::get, "/downloads/Velmora-Host-Setup.exe").status, 200u);
    server->releases().publish("/downloads/releases/1.0.0/a.bin", {1, 2, 3});
    EXPECT_EQ(client.call(http::verb::get, "/downloads/releases/1.0.0/a.bin").status, 200u);
}

}  // namespace
}  // namespace velmora::devserver
