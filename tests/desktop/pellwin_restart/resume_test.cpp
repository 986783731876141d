// The resume request after the program's own restart, and how each answer of the server to it
// comes out, against a scripted transport.

#include "desktop/pellwin_restart/resume.hpp"

#include <gtest/gtest.h>

#include "engine/json/json.hpp"
#include "engine/session/access.hpp"

namespace velmora::pellwin_restart {
namespace {

using desktop::runtime::ApiReply;
using desktop::runtime::ApiRequest;

// Covers the request that asks the support server to carry on a session after the restart.
// resume_request builds the address and body, resume_session sends them through a callable and
// turns the reply into a code or an error, and resume_attempt first reads the saved connection
// details. No network is used: the tests' lambdas note the call and answer at once.
constexpr std::uint64_t kNow = 1'800'000'000;

// The code expiry saved here has already passed, so the kNow + 60 expected later can come only
// from the reply. The space in the host id makes the request show its escaping as %20.
security::HostConfig saved() {
    security::HostConfig c;
    c.server = "https://support.example";
    c.tenant_id = "tenant";
    c.client_id = "client";
    c.host_id = "host 1";
    c.credential = SecretBytes(std::string_view("secret"));
    c.issuer = "issuer";
    c.private_key = SecretBytes(std::string_view("key"));
    c.public_key = "public";
    c.pellwin = true;
    c.code_expires_at = kNow - 5;
    return c;
}

// An unescaped slash in host/1 would split it into two path segments, so it has to appear as %2F.
TEST(ResumeRequest, TheServerLosesEveryTrailingSlashAndTheHostIdIsOneSegment) {
    for (std::string_view server : {"https://s.example", "https://s.example/", "https://s.example///"}) {
        const ResumeRequest r = resume_request(server, "host/1", "session-2");
        EXPECT_EQ(r.url, "https://s.example/v1/remote/pellwin/host%2F1/resume") << server;
        EXPECT_EQ(r.body, R"({"sessionId":"session-2"})");
    }
}

TEST(ResumeRequest, ASupportCodeIsNineAsciiDigits) {
    EXPECT_TRUE(is_support_code("012345678"));
    // The entry with a full-width zero looks like nine digits but is eleven bytes in UTF-8.
    for (std::string_view bad : {"", "01234567", "0123456789", "01234567a", "０12345678", "01234567 "})
        EXPECT_FALSE(is_support_code(bad)) << bad;
}

struct Answer {
    Result<ApiReply> reply;
    std::string error;  // empty: resumed
};

TEST(ResumeSession, EachAnswerOfTheServerComesOutAsThePartOfTheAttemptItEnds) {
    // Both texts come from the function that judges the expiry, so the test pins that its error is
    // passed on, not the wording. In the rows below 1800001831 is kNow + 1831 and 1799999999 is
    // kNow - 1.
    const std::string clock_ahead = session::support_code_expiry_error(kNow + 1831, kNow).error().message();
    const std::string expired = session::support_code_expiry_error(kNow - 1, kNow).error().message();
    // A refusal quotes the server's message, or gives a general text when the body is not JSON.
    // With status 200 a field of the wrong type counts as missing, as 123456789 without quotes
    // does, while a string of eight digits is present but invalid.
    const Answer answers[] = {
        {fail("connection refused"), "Could not reach the support server to resume: connection refused"},
        {ApiReply(409, std::nullopt, R"({"message":"This session has ended"})"),
         "The support server would not resume this session (409). This session has ended"},
        {ApiReply(500, std::nullopt, "<html>"),
         "The support server would not resume this session (500). Please get a new support code instead."},
        {ApiReply(403, std::nullopt, R"({"message":""})"), "The support server would not resume this session (403). "},
        {ApiReply(200, std::nullopt, "not json"), "The resume reply could not be read: expected ident at line 1 column 2"},
        {ApiReply(200, std::nullopt, R"({"code":123456789,"expiresAt":1800000060})"), "Missing support code"},
        {ApiReply(200, std::nullopt, R"({"code":"12345678","expiresAt":1800000060})"), "Invalid support code"},
        {ApiReply(200, std::nullopt, R"({"code":"123456789","expiresAt":-5})"), "Missing code expiry"},
        {ApiReply(200, std::nullopt, R"({"code":"123456789","expiresAt":1.5})"), "Missing code expiry"},
        {ApiReply(200, std::nullopt, R"({"code":"123456789","expiresAt":1800001831})"), clock_ahead},
        {ApiReply(200, std::nullopt, R"({"code":"123456789","expiresAt":1799999999})"), expired},
        {ApiReply(200, std::nullopt, R"({"code":"123456789","expiresAt":1800000060})"), ""},
    };
    for (const Answer& a : answers) {
        // New for each row, so a call that never reached the transport is noticed.
        std::optional<ApiRequest> sent;
        auto api = [&](const ApiRequest& r) -> Result<ApiReply> {
            sent = r;
            return a.reply;
        };
        auto code = resume_session(api, saved(), "session-2", kNow);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->method, "POST");
        EXPECT_EQ(sent->url, "https://support.example/v1/remote/pellwin/host%201/resume");
        EXPECT_EQ(sent->target, "/v1/remote/pellwin/host%201/resume");
        EXPECT_EQ(sent->body, R"({"sessionId":"session-2"})");
        if (a.error.empty()) {
            ASSERT_TRUE(code) << code.error().chain();
            EXPECT_EQ(code->code, "123456789");
            EXPECT_EQ(code->expires_at, kNow + 60);
        } else {
            ASSERT_FALSE(code);
            EXPECT_EQ(code.error().chain(), a.error);
        }
    }
}

TEST(ResumeAttempt, SavedDetailsThatCannotBeReadEndItBeforeTheServerIsAsked) {
    bool asked = false;
    auto api = [&](const ApiRequest&) -> Result<ApiReply> {
        asked = true;
        return ApiReply(200);
    };
    // JSON cut off after the colon. The transport would answer 200, so only the flag shows that
    // reading came first.
    const std::string text = "{\"server\":";
    auto r = resume_attempt(api, RelaunchMarker{"sid", "host 1", "session-2", kNow},
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                            trust::ServerConfig{"https://support.example", "tenant", "client", "issuer"}, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Saved connection details could not be read");
    EXPECT_NE(r.error().cause(), nullptr);
    EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace velmora::pellwin_restart
