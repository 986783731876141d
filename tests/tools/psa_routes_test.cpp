// The development server's PSA as the console reaches it: off until a test sets it up, then a
// client mapped to an organisation, the technician's session linked to one of its tickets,
// summaries queued once per request key, an unconfirmed send resolved, and the refusals of
// anything else.

#include <gtest/gtest.h>

#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

// Two organisations are enough for the tests below: org-7 holds both tickets, and org-8 has none
// and serves as the organisation the client is not mapped to. The clients object starts empty, so
// a test has to map client-1 itself. The raw strings join into one JSON text, and with_member
// makes the variants by replacing one member with raw JSON, or dropping it when given an empty
// text.
const std::string kSetUp =
    R"({"organisations":[{"id":"org-7","name":"Contoso","tickets":[)"
    R"({"id":12,"number":"T-12","subject":"Printer","hostId":"host-1"},)"
    R"({"id":13,"number":"T-13","subject":"Mail","hostId":"host-9"}]},)"
    R"({"id":"org-8","name":"Fabrikam","tickets":[]}],"ticketsUnavailable":false,"clients":{}})";

// GoogleTest builds a new fixture for each test, so each starts with its own server, its PSA off
// and its sends numbered from send-1. Tests reach the console's routes through call and get, which
// sign in as the viewer, and change the PSA through the /v1/test hooks, which are called with no
// headers.
class PsaRoad : public ::testing::Test {
protected:
    testing::HttpAnswer call(http::verb verb, const std::string& target, const std::string& body = "") {
        return client.call(verb, target, body, viewer_auth());
    }
    // The PSA's test hook: its status, with the refusal's text when it refused.
    void set_up(const std::string& body, unsigned want = 200) {
        const auto a = client.call(http::verb::post, "/v1/test/psa", body, {});
        EXPECT_EQ(a.status, want) << body << ": " << a.body;
    }
    // A wrong status fails the test but does not stop it, and a body that is not JSON becomes a
    // default value, so the caller's comparison fails as well.
    json::Value get(const std::string& target) {
        const auto a = call(http::verb::get, target);
        EXPECT_EQ(a.status, 200u) << target << ": " << a.body;
        auto v = json::from_text<json::Value>(a.body);
        return v ? *v : json::Value();
    }
    std::string session() { return open_session(*server, client); }

    // The server must stay declared above the client: members are initialised in this order and
    // the client asks the server for its origin. Destruction runs the other way, so the client
    // goes first.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(PsaRoad, IsOffUntilSetUpAndAsksForTheConsolesHeaderAndSignIn) {
    // The status route is the one that answers while the PSA is off; the other routes give 404
    // until the set-up.
    EXPECT_EQ(get("/v1/remote/psa"), json::Value(json::Object{{"enabled", false}}));
    // Opened before the loop so that the 404 on the session's route comes from the PSA being off
    // and not from an unknown session. The same id is answered once the PSA is set up.
    const std::string id = session();
    for (const auto& target : {std::string("/v1/remote/psa/clients"), std::string("/v1/remote/psa/organisations?search=x"),
                               "/v1/remote/sessions/" + id + "/psa"})
        EXPECT_EQ(call(http::verb::get, target).status, 404u) << target;
    // Each request leaves out one half of viewer_auth: the header without the sign-in is 401, the
    // sign-in without the header 400.
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/psa", "", {{"x-tarnis", "1"}}).status, 401u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/psa", "", {{"authorization", viewer_auth().front().second}}).status,
              400u);
    set_up(kSetUp);
    EXPECT_EQ(get("/v1/remote/psa"), json::Value(json::Object{{"enabled", true}}));
    // as_bool gives a pointer, so this asks only that mapped is a boolean, whichever value it has.
    EXPECT_EQ(get("/v1/remote/sessions/" + id + "/psa").find("mapped")->as_bool() != nullptr, true);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/sessions/nosuch/psa").status, 404u);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/psa?more=1").status, 400u);
    // Each body spoils one thing in a good set-up: organisations that are no list, no clients
    // member, an empty organisation id, a ticket id of 0, and a client mapped to org-99, which is
    // not among the organisations.
    for (const std::string& bad : {with_member(kSetUp, "organisations", "{}"), with_member(kSetUp, "clients", ""),
                                  with_member(kSetUp, "organisations", R"([{"id":"","name":"x","tickets":[]}])"),
                                  with_member(kSetUp, "organisations",
                                              R"([{"id":"o","name":"x","tickets":[{"id":0,"number":"1","subject":"s","hostId":"h"}]}])"),
                                  with_member(kSetUp, "clients", R"({"client-1":"org-99"})")})
        set_up(bad, 400);
    // An empty list turns it off again.
    set_up(with_member(kSetUp, "organisations", "[]"));
    EXPECT_EQ(get("/v1/remote/psa"), json::Value(json::Object{{"enabled", false}}));
}

TEST_F(PsaRoad, MapsTheClientAndLinksTheSessionToOneOfItsOrganisationsTickets) {
    set_up(kSetUp);
    const std::string id = session();
    const std::string psa = "/v1/remote/sessions/" + id + "/psa";
    // The whole object is compared, so a member added to this state has to be added here too.
    // Before the mapping there is no organisation, nothing to suggest and no ticket that could be
    // created.
    EXPECT_EQ(get(psa), json::Value(json::Object{{"mapped", false}, {"closed", nullptr}, {"linked", nullptr},
                                                 {"suggestions", json::Array{}}, {"psaOrgName", nullptr},
                                                 {"psaOrgId", nullptr}, {"canCreate", false},
                                                 {"ticketsUnavailable", false}, {"sends", json::Array{}}}));
    EXPECT_EQ(get("/v1/remote/psa/clients"),
              json::Value(json::Array{json::Object{{"clientId", "client-1"}, {"name", "Development client client-1"},
                                                   {"psaOrgName", nullptr}}}));
    // The search ignores case, as CONT finds Contoso. An empty search lists both organisations,
    // one that matches nothing gives an empty list, and leaving the parameter out is 400.
    EXPECT_EQ(get("/v1/remote/psa/organisations?search=CONT"),
              json::Value(json::Array{json::Object{{"id", "org-7"}, {"name", "Contoso"}}}));
    EXPECT_EQ(get("/v1/remote/psa/organisations?search=").as_array()->size(), 2u);
    EXPECT_EQ(get("/v1/remote/psa/organisations?search=zzz"), json::Value(json::Array{}));
    EXPECT_EQ(call(http::verb::get, "/v1/remote/psa/organisations").status, 400u);
    EXPECT_EQ(call(http::verb::put, psa + "/ticket", R"({"ticketId":12})").status, 409u);  // not mapped yet

    const std::string mapping = "/v1/remote/psa/clients/client-1";
    // An organisation or client that does not exist is 404, while a body of the wrong shape is
    // 400: an id that is a number, a missing id, or a member too many.
    EXPECT_EQ(call(http::verb::put, mapping, R"({"psaOrgId":"org-99"})").status, 404u);
    EXPECT_EQ(call(http::verb::put, "/v1/remote/psa/clients/client-9", R"({"psaOrgId":"org-7"})").status, 404u);
    for (const std::string bad : {R"({"psaOrgId":7})", R"({})", R"({"psaOrgId":"org-7","x":1})"})
        EXPECT_EQ(call(http::verb::put, mapping, bad).status, 400u) << bad;
    // What follows needs the mapping, so a failure here ends the test.
    ASSERT_EQ(call(http::verb::put, mapping, R"({"psaOrgId":"org-7"})").status, 200u);
    EXPECT_EQ(*get("/v1/remote/psa/clients").as_array()->front().find("psaOrgName"), json::Value("Contoso"));

    json::Value state = get(psa);
    EXPECT_EQ(*state.find("mapped"), json::Value(true));
    EXPECT_EQ(*state.find("psaOrgId"), json::Value("org-7"));
    EXPECT_EQ(*state.find("canCreate"), json::Value(true));
    // Both tickets of org-7 are suggested, in the order of the set-up. thisPc follows the ticket's
    // hostId: true for T-12 on host-1, false for T-13 on host-9.
    EXPECT_EQ(*state.find("suggestions"),
              json::Value(json::Array{
                  json::Object{{"id", 12}, {"number", "T-12"}, {"subject", "Printer"}, {"thisPc", true}},
                  json::Object{{"id", 13}, {"number", "T-13"}, {"subject", "Mail"}, {"thisPc", false}}}));

    // A ticket id has to be a whole number above 0 and below the 10^15 tried here, and the only
    // member. Text, 0, 10^15, 12.5, an extra member and an empty object are all 400, whereas 99
    // below is well formed but no ticket, so 404.
    for (const std::string bad : {R"({"ticketId":"12"})", R"({"ticketId":0})", R"({"ticketId":1000000000000000})",
                                  R"({"ticketId":12.5})", R"({"ticketId":12,"x":1})", R"({})"})
        EXPECT_EQ(call(http::verb::put, psa + "/ticket", bad).status, 400u) << bad;
    EXPECT_EQ(call(http::verb::put, psa + "/ticket", R"({"ticketId":99})").status, 404u);
    ASSERT_EQ(call(http::verb::put, psa + "/ticket", R"({"ticketId":12})").status, 200u);
    EXPECT_EQ(call(http::verb::put, psa + "/ticket", R"({"ticketId":12})").status, 200u);  // the same link again
    // A session holds one link at a time: another ticket is a conflict until the first is
    // unlinked, and the link to 12 stays.
    EXPECT_EQ(call(http::verb::put, psa + "/ticket", R"({"ticketId":13})").status, 409u);
    EXPECT_EQ(*get(psa).find("linked"), json::Value(json::Object{{"id", 12}, {"number", "T-12"}, {"subject", "Printer"}}));
    // Unlinking must name the linked ticket, so a page showing an old state cannot remove a
    // different link. Ticket 13 is a conflict; an id that is no number, or none at all, is a bad
    // request.
    EXPECT_EQ(call(http::verb::delete_, psa + "/ticket?ticketId=13").status, 409u);
    EXPECT_EQ(call(http::verb::delete_, psa + "/ticket?ticketId=x").status, 400u);
    EXPECT_EQ(call(http::verb::delete_, psa + "/ticket").status, 400u);
    ASSERT_EQ(call(http::verb::delete_, psa + "/ticket?ticketId=12").status, 200u);
    EXPECT_TRUE(get(psa).find("linked")->is_null());

    // A PSA that does not answer with the tickets leaves the console only the link by id.
    set_up(with_member(with_member(kSetUp, "ticketsUnavailable", "true"), "clients", R"({"client-1":"org-7"})"));
    // This set-up carries the mapping of client-1 itself, so the state is read as mapped without
    // another PUT. The suggestions are empty although org-7 still lists two tickets.
    state = get(psa);
    EXPECT_EQ(*state.find("ticketsUnavailable"), json::Value(true));
    EXPECT_EQ(*state.find("suggestions"), json::Value(json::Array{}));
}

TEST_F(PsaRoad, QueuesASummaryOncePerRequestKeyAndResolvesAnUnconfirmedSend) {
    set_up(kSetUp);
    const std::string id = session();
    const std::string psa = "/v1/remote/sessions/" + id + "/psa";
    ASSERT_EQ(call(http::verb::put, "/v1/remote/psa/clients/client-1", R"({"psaOrgId":"org-7"})").status, 200u);
    // A valid note, and the base for most of the refused bodies below. It goes to a ticket, so its
    // organisation is null; a create has it the other way round.
    const std::string note =
        R"({"action":"note","text":"Fixed the printer","requestKey":"k-1","ticketId":12,"psaOrgId":null,"source":"summary"})";
    // This refusal does not use up the key k-1: the same body is accepted once the ticket is
    // linked.
    EXPECT_EQ(call(http::verb::post, psa + "/sends", note).status, 409u);  // no ticket linked yet
    ASSERT_EQ(call(http::verb::put, psa + "/ticket", R"({"ticketId":12})").status, 200u);

    const auto first = call(http::verb::post, psa + "/sends", note);
    ASSERT_EQ(first.status, 200u) << first.body;
    const json::Value sent = *json::from_text<json::Value>(first.body);
    EXPECT_EQ(sent, json::Value(json::Object{{"id", "send-1"}, {"action", "note"}, {"ticketId", 12},
                                            {"message", "Waiting for the PSA"}, {"state", "pending"}, {"sendAgain", false}}));
    // A second click or a reload sends the same intent under the same key: one send.
    EXPECT_EQ(call(http::verb::post, psa + "/sends", note).body, first.body);
    // The key stands for one exact request: k-1 with another text is a conflict, neither a second
    // send nor a change to the first.
    EXPECT_EQ(call(http::verb::post, psa + "/sends", with_member(note, "text", R"("Another")")).status, 409u);

    const std::string create =
        R"({"action":"create","text":"Fixed","requestKey":"k-2","ticketId":null,"psaOrgId":"org-7","source":"summary"})";
    // Each row changes one member of a valid body. The notes still carry k-1, which is already
    // used, yet they get 400 and not the 409 of a reused key, so the shape is checked before the
    // key.
    const std::pair<const char*, std::string> refused[] = {
        {"an unknown action", with_member(note, "action", R"("close")")},
        {"an empty text", with_member(note, "text", R"("")")},
        {"a text over 4000 characters", with_member(note, "text", "\"" + std::string(4001, 'x') + "\"")},
        {"a key with a space", with_member(note, "requestKey", R"("a b")")},
        {"a key over 64 characters", with_member(note, "requestKey", "\"" + std::string(65, 'k') + "\"")},
        {"another source", with_member(note, "source", R"("chat")")},
        {"a note without its ticket", with_member(note, "ticketId", "null")},
        {"a note to an organisation", with_member(note, "psaOrgId", R"("org-7")")},
        {"a new ticket with a ticket id", with_member(create, "ticketId", "12")},
        {"a new ticket without an organisation", with_member(create, "psaOrgId", "null")},
        {"a missing member", with_member(note, "source", "")},
        {"an extra member", with_member(note, "extra", "1")},
    };
    for (const auto& [what, body] : refused) EXPECT_EQ(call(http::verb::post, psa + "/sends", body).status, 400u) << what;
    EXPECT_EQ(call(http::verb::post, psa + "/sends", with_member(note, "ticketId", "13")).status, 409u);  // not the linked one
    // org-8 exists, but the client is mapped to org-7. The key k-2 is still unused here, so the
    // conflict comes from the organisation, and the same key is taken further down.
    EXPECT_EQ(call(http::verb::post, psa + "/sends", with_member(create, "psaOrgId", R"("org-8")")).status, 409u);
    // Exactly 4000 characters (of two bytes each here) are taken.
    std::string most;
    // Each é is two bytes in UTF-8, so the text is 8000 bytes long; accepting it shows that the
    // limit counts characters.
    for (int i = 0; i < 4000; ++i) most += "é";
    EXPECT_EQ(call(http::verb::post, psa + "/sends", with_member(with_member(create, "text", "\"" + most + "\""), "requestKey",
                                                                 R"("k-3")")).status, 200u);
    // The ids count accepted sends only: k-1 became send-1, the long text under k-3 send-2, and
    // this one send-3. The repeat and the refusals in between took no number.
    const auto made = call(http::verb::post, psa + "/sends", create);
    ASSERT_EQ(made.status, 200u) << made.body;
    EXPECT_EQ(member_text(made.body, "id"), "send-3");
    EXPECT_EQ(get(psa).find("sends")->as_array()->size(), 3u);

    // The PSA did not confirm the new ticket: the technician says where it arrived.
    const std::string resolve = "/v1/remote/psa/sends/send-3/resolve";
    const std::string arrived = R"({"decision":"arrived","ticketId":77,"acceptDuplicateRisk":false})";
    EXPECT_EQ(call(http::verb::post, resolve, arrived).status, 409u);  // still pending
    // The hook plays the PSA's part. A send can be resolved only once it is unconfirmed, which is
    // why the same request was a conflict just before.
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/psa/sends/send-3",
                          R"({"state":"unconfirmed","message":"The PSA did not answer","sendAgain":false})", {}).status, 200u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/psa/sends/send-3", R"({"state":"lost","message":"","sendAgain":false})", {})
                  .status, 400u);
    // The decision and the other members must agree: arrived needs a numeric ticket id and
    // acceptDuplicateRisk false, while again needs that flag true, since the PSA may already hold
    // the first send. An unknown decision is refused too.
    for (const std::string bad : {R"({"decision":"arrived","ticketId":77,"acceptDuplicateRisk":true})",
                                  R"({"decision":"again","ticketId":null,"acceptDuplicateRisk":false})",
                                  R"({"decision":"maybe","ticketId":null,"acceptDuplicateRisk":true})",
                                  R"({"decision":"arrived","ticketId":null,"acceptDuplicateRisk":false})",
                                  R"({"decision":"arrived","ticketId":"77","acceptDuplicateRisk":false})"})
        EXPECT_EQ(call(http::verb::post, resolve, bad).status, 400u) << bad;
    EXPECT_EQ(call(http::verb::post, "/v1/remote/psa/sends/send-99/resolve", arrived).status, 404u);
    ASSERT_EQ(call(http::verb::post, resolve, arrived).status, 200u);
    // The list runs from oldest to newest, so back is send-3 and front is send-1. The ticket id
    // was null when the send was made; 77 is what the technician gave.
    const json::Value resolved = get(psa).find("sends")->as_array()->back();
    EXPECT_EQ(*resolved.find("state"), json::Value("done"));
    EXPECT_EQ(*resolved.find("ticketId"), json::Value(77));

    // Sent again, it waits for the PSA once more; discarded, it leaves the list.
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/psa/sends/send-1",
                          R"({"state":"unconfirmed","message":"","sendAgain":false})", {}).status, 200u);
    ASSERT_EQ(call(http::verb::post, "/v1/remote/psa/sends/send-1/resolve",
                   R"({"decision":"again","ticketId":12,"acceptDuplicateRisk":true})").status, 200u);
    EXPECT_EQ(*get(psa).find("sends")->as_array()->front().find("state"), json::Value("pending"));
    // Sending again made it pending, so it has to be unconfirmed once more before it can be
    // discarded.
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/psa/sends/send-1",
                          R"({"state":"unconfirmed","message":"","sendAgain":false})", {}).status, 200u);
    ASSERT_EQ(call(http::verb::post, "/v1/remote/psa/sends/send-1/resolve",
                   R"({"decision":"discard","ticketId":12,"acceptDuplicateRisk":true})").status, 200u);
    // Three sends less the discarded send-1 leaves send-2 and send-3.
    EXPECT_EQ(get(psa).find("sends")->as_array()->size(), 2u);
}

}  // namespace
}  // namespace velmora::devserver
