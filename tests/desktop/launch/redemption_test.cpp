// The standalone parts of opening a launch link: the redeem answer's shapes, the texts a failed
// launch shows, and when the front-end must ask before a session of another organisation opens.

#include "desktop/launch/redemption.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::desktop::launch {
namespace {

// Thirty-two hex digits in both cases, so every row built on the default id also shows that mixed
// case is accepted and that the id comes back unchanged in the launch object.
const std::string kId = "0123456789abcdef0123456789ABCDEF";

// Builds a complete, well-formed answer. The rows below start from it and alter one thing, so a
// refusal can be put down to that one change.
json::Value answer_with(const std::string& id = kId, const std::string& token = std::string(64, 't')) {
    return json::Object{{"actor", json::Object{{"name", "Ada"}}},
                        {"hostName", "PC-7"},
                        {"issuerKey", "issuer"},
                        {"session", json::Object{{"grant", "envelope"},
                                                 {"hostId", "h1"},
                                                 {"id", id},
                                                 {"permissions", 63},
                                                 {"reason", "help"}}},
                        {"ticket", "ticket"},
                        {"token", token}};
}

TEST(LaunchRedeemAnswer, OnlyTheShapesTheServerSendsAreUnderstood) {
    struct Row {
        json::Value answer;
        bool understood;
        const char* why;
    };
    // Moves one key between the top level and the session object. Despite its name, from_session
    // is the key in both directions: moved("grant", true) lifts it out of the session,
    // moved("ticket", false) pushes it in. The value stays in the answer either way, so the
    // refusal is about its place and not its absence.
    auto moved = [](std::string from_session, bool to_top) {
        json::Value a = answer_with();
        json::Object& session = *(*a.as_object())["session"].as_object();
        if (to_top) {
            (*a.as_object())[from_session] = session[from_session];
            session.erase(from_session);
        } else {
            session[from_session] = (*a.as_object())[from_session];
            a.as_object()->erase(from_session);
        }
        return a;
    };
    // Both keys are erased rather than set to null; absent, they are still accepted and become
    // null in the launch object below.
    json::Value no_actor = answer_with();
    no_actor.as_object()->erase("actor");
    no_actor.as_object()->erase("hostName");
    json::Value any_bytes = answer_with(kId, std::string(62, 'x') + "\xC3\xA9");  // 64 bytes, 63 characters
    // Ids must be 32 hex digits and tokens 64 bytes, tested one below and one above. The row with
    // g drops a digit first, so its length is still 32 and the letter alone is wrong.
    const std::vector<Row> rows = {
        {answer_with(), true, "the answer"},
        {answer_with(std::string(32, 'F')), true, "an upper-case id"},
        {answer_with(kId.substr(1)), false, "an id of 31"},
        {answer_with(kId + "0"), false, "an id of 33"},
        {answer_with(kId.substr(1) + "g"), false, "an id with g"},
        {answer_with(kId, std::string(63, 't')), false, "a token of 63"},
        {answer_with(kId, std::string(65, 't')), false, "a token of 65"},
        {any_bytes, true, "any 64 bytes"},
        {moved("grant", true), false, "grant at the top level"},
        {moved("issuerKey", false), false, "issuerKey inside session"},
        {moved("ticket", false), false, "ticket inside session"},
        {no_actor, true, "no actor or host name"},
        {json::Value(json::Array{}), false, "not an object"},
        {json::Value(json::Object{{"session", "x"}}), false, "session not an object"},
    };
    for (const Row& row : rows) {
        // Whatever is wrong with the answer, the error carries the same text, so the reason stays
        // in the row's own label.
        auto read = read_launch_redeem(row.answer);
        EXPECT_EQ(read.has_value(), row.understood) << row.why;
        if (!read) {
            EXPECT_EQ(read.error().message(), kLaunchNotUnderstood);
        }
    }
    const auto full = read_launch_redeem(answer_with());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->token.view(), std::string(64, 't'));
    // The launch object holds neither token, ticket nor issuerKey; the token is read from the
    // parsed result instead. The comparison is on exact text, so a key added to the object would
    // fail here.
    EXPECT_EQ(json::to_text(launch_object(*full, "acme", true)),
              R"({"confirm":true,"hostId":"h1","id":")" + kId +
                  R"(","name":"PC-7","permissions":63,"reason":"help","technician":"Ada","tenant":"acme"})");
    EXPECT_EQ(json::to_text(launch_object(*read_launch_redeem(no_actor), "acme", false)),
              R"({"confirm":false,"hostId":"h1","id":")" + kId +
                  R"(","name":null,"permissions":63,"reason":"help","technician":null,"tenant":"acme"})");
}

TEST(LaunchRedeem, TheRequestAndTheTextsOfAFailedLaunch) {
    EXPECT_EQ(json::to_text(redeem_request_body(LaunchLink{"https://a.test", "acme", "ref"}, "key=")),
              R"({"reference":"ref","tenantId":"acme","viewerKey":"key="})");
    // The prefix up to the colon after the status is cut and later colons survive. Without that
    // second colon, as in API_ERROR:404, there is nothing to cut and the text passes through
    // whole.
    EXPECT_EQ(redeem_error_text("API_ERROR:404:Not found: the link: expired"), "Not found: the link: expired");
    EXPECT_EQ(redeem_error_text("API_ERROR:404"), "API_ERROR:404");
    EXPECT_EQ(redeem_error_text("Connection refused"), "Connection refused");
    EXPECT_EQ(other_server_text("https://a.test", "https://a.test"), std::nullopt);
    // These two addresses differ and still give no text, so the check is not plain string
    // equality; nullopt means the launch may go on.
    EXPECT_EQ(other_server_text("https://velmora.example", "https://remote.velmora.example"), std::nullopt);
    EXPECT_EQ(other_server_text("https://a.test", "https://b.test"),
              "This link is for https://a.test, but this Viewer connects to https://b.test. Change the server in this "
              "Viewer first, then open the session again.");
}

TEST(LaunchRedeem, AnotherOrganisationsLaunchWaitsForTheTechnician) {
    // Not knowing its own tenant, the front-end cannot tell the link's from another's: it asks.
    EXPECT_TRUE(needs_confirmation(std::nullopt, "acme"));
    EXPECT_FALSE(needs_confirmation(std::string("acme"), "acme"));
    // Tenants are compared with case, so Acme and acme count as two organisations and the
    // technician is asked.
    EXPECT_TRUE(needs_confirmation(std::string("Acme"), "acme"));
    EXPECT_TRUE(needs_confirmation(std::string(""), "acme"));
}

}  // namespace
}  // namespace velmora::desktop::launch
