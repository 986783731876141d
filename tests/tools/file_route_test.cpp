// The development server's streamed file test route: a file served whole, a body larger than any
// API request taken whole, and names that would leave the served folder refused.

#include <gtest/gtest.h>

#include "remote_api_support.hpp"
#include "support/process.hpp"

namespace velmora::devserver {
namespace {

class FileRouteTest : public ::testing::Test {
protected:
    testing::HttpAnswer call(http::verb method, std::string target, std::string body = {}) {
        return client.call(method, std::move(target), std::move(body), {});
    }
    velmora::test::TempDir dir;
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(FileRouteTest, ServesAndTakesWholeFilesOfItsFolderOnly) {
    EXPECT_EQ(call(http::verb::get, "/v1/test/files/a.bin").status, 404u);  // no folder served yet
    ASSERT_TRUE(server->serve_files(dir.path()));
    // Far above the API's own 64 KiB body limit.
    std::string big(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_EQ(call(http::verb::put, "/v1/test/files/a.bin", big).status, 200u);
    EXPECT_EQ(velmora::test::read_text_file(dir.path() / "a.bin"), big);
    auto got = call(http::verb::get, "/v1/test/files/a.bin");
    ASSERT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, big);
    EXPECT_EQ(call(http::verb::get, "/v1/test/files/missing.bin").status, 404u);
    for (const char* target : {"/v1/test/files/..", "/v1/test/files/../a.bin", "/v1/test/files/%2e%2e", "/v1/test/files/"})
        EXPECT_EQ(call(http::verb::get, target).status, 404u) << target;
}

TEST(FileRouteWithoutHooks, IsNotThere) {
    auto server = testing::start_devserver({});
    velmora::test::TempDir dir;
    EXPECT_FALSE(server->serve_files(dir.path()));
    RemoteApiClient client{server->origin()};
    EXPECT_EQ(client.call(http::verb::get, "/v1/test/files/a.bin", {}, {}).status, 404u);
}

}  // namespace
}  // namespace velmora::devserver
