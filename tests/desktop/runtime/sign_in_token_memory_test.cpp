// The technician's sign-in token and a launch link leave no copy in the memory the Viewer gives
// back: from the sign-in poll that brings the token, through its saving, API calls that carry
// it (also over HTTPS to the development server), its restoring at the next start, and a link
// taken from the launch inbox.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/commands/shell_commands.hpp"
#include "desktop/launch/instance.hpp"
#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/sign_in_storage.hpp"
#include "engine/json/value.hpp"
#include "support/devserver.hpp"
#include "support/freed_memory.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// As long as the server's tokens, and unlike anything else the calls carry.
const std::string kToken = "sign-in-token-" + std::string(50, 'q');

class SignInTokenMemory : public ::testing::Test {
protected:
    void SetUp() override {
        *rt.server_url.lock() = "https://velmora.test";
        *rt.saved_sign_in.lock() = (dir / "velmora" / "viewer.dpapi").string();
        poll_answer.reserve(kToken.size() + 32);
        poll_answer.append(R"({"token":")").append(kToken).append(R"(","user":"tech"})");
        services.runtime = &rt;
        services.keys = &keys;
        services.api = [this](const runtime::ApiRequest&) -> Result<runtime::ApiReply> {
            return runtime::ApiReply{200, std::nullopt, poll_answer};
        };
        install_shell_commands(dispatcher, services);
    }

    // The page's sign-in poll, as the api_request command receives it.
    Reply poll() {
        Reply out = Reply::fail("not answered");
        auto ch = std::make_shared<AnswerChannel>([&out](Reply r) { out = std::move(r); });
        json::Value args = json::Object{};
        args["method"] = "POST";
        args["path"] = "/v1/desktop/login/" + std::string(64, 'a') + "/poll";
        args["body"] = json::Object{{"secret", "s"}};
        EXPECT_TRUE(dispatcher.invoke_handler(Call{"api_request", "main", std::move(args), ch}));
        return out;
    }

    test::TempDir dir;
    test::MemoryKeyStore keys;
    runtime::Runtime rt;
    ShellServices services;
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
    std::string poll_answer;
};

TEST_F(SignInTokenMemory, TheSignInPollAndTheCallsAfterItLeaveNoCopy) {
    {
        testing::FreedMemoryWatch watch(kToken);
        const Reply r = poll();
        ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
        EXPECT_EQ(json::to_text(r.value).find(kToken), std::string::npos);
        EXPECT_EQ(watch.leaks(), 0u);
        EXPECT_GT(watch.freed(), 0u);
    }
    ASSERT_EQ(rt.sign_in_token.lock()->view(), kToken);

    {
        testing::FreedMemoryWatch watch(kToken);
        std::size_t seen = 0;
        runtime::ApiTransport record = [&seen](const runtime::ApiRequest& request) -> Result<runtime::ApiReply> {
            for (const auto& [name, value] : request.headers)
                if (value.find(kToken) != std::string::npos) ++seen;
            return runtime::ApiReply(200, std::nullopt, "{}");
        };
        ASSERT_TRUE(runtime::call_api(rt, record, "GET", "/v1/hosts", std::nullopt));
        EXPECT_EQ(seen, 1u);
        EXPECT_EQ(watch.leaks(), 0u);
    }

    auto server = testing::start_devserver();
    *rt.server_url.lock() = server->origin();
    {
        testing::FreedMemoryWatch watch(kToken);
        // The server's refusal shows the request, with its token, went out and was answered.
        auto r = runtime::call_api(rt, runtime::https_transport(), "GET", "/v1/hosts", std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("API_ERROR:4")) << r.error().message();
        EXPECT_EQ(watch.leaks(), 0u);
        EXPECT_GT(watch.freed(), 0u);
    }
}

TEST_F(SignInTokenMemory, RestoringTheSavedSignInLeavesNoCopy) {
    ASSERT_EQ(poll().kind, Reply::Kind::json);
    runtime::Runtime next;
    *next.saved_sign_in.lock() = *rt.saved_sign_in.lock();
    testing::FreedMemoryWatch watch(kToken);
    ASSERT_TRUE(runtime::restore_sign_in(next, keys));
    EXPECT_EQ(next.sign_in_token.lock()->view(), kToken);
    EXPECT_EQ(watch.leaks(), 0u);
    EXPECT_GT(watch.freed(), 0u);
}

TEST_F(SignInTokenMemory, ALinkTakenFromTheInboxLeavesNoCopy) {
    const std::string link = "velmora://signin?login=" + std::string(64, 'b') + "&code=" + std::string(60, 'c');
    const fs::path inbox = dir / "inbox";
    fs::create_directories(inbox);
    std::ofstream(inbox / "1-2.launch") << link;
    testing::FreedMemoryWatch watch(link);
    {
        auto entries = launch::take_inbox_entries(inbox);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].link.view(), link);
    }
    EXPECT_EQ(watch.leaks(), 0u);
    EXPECT_GT(watch.freed(), 0u);
}

}  // namespace
}  // namespace velmora::desktop
