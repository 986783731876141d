// The session's summary on the development server: the AI assistant's summary, written from the
// session's own ledger entries (the Host's posted events among them) and the chat when it is
// sent, refused while the assistant is off and for anything but the page's exact request; and
// the summary kept on the session's notes record, which a second writer cannot overwrite unseen.

#include <gtest/gtest.h>

#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"
#include "tools/devserver/ai_summary_routes.hpp"

namespace velmora::devserver {
namespace {

const std::string kAiOn =
    R"({"enabled":true,"provider":"anthropic","model":"","endpoint":null,"includeChat":true,"apiKey":"sk-ant-0123"})";

class AiSummaryRoad : public ::testing::Test {
protected:
    testing::HttpAnswer call(http::verb verb, const std::string& target, const std::string& body = "") {
        return client.call(verb, target, body, viewer_auth());
    }
    json::Value ok(http::verb verb, const std::string& target, const std::string& body = "") {
        const auto a = call(verb, target, body);
        EXPECT_EQ(a.status, 200u) << target << " " << body << ": " << a.body;
        auto v = json::from_text<json::Value>(a.body);
        return v ? *v : json::Value();
    }
    std::string session() { return open_session(*server, client); }
    void host_event(const std::string& id, const std::string& kind, const std::string& detail) {
        const std::string body = json::to_text(json::Object{{"kind", kind}, {"detail", detail}});
        const auto a = client.call(http::verb::post, host_path("/sessions/" + id + "/events"), body, host_auth());
        ASSERT_EQ(a.status, 200u) << a.body;
    }
    static std::string chat_of(std::size_t messages, std::size_t text_bytes, const std::string& from = "customer") {
        json::Array chat;
        for (std::size_t i = 0; i < messages; ++i)
            chat.push_back(json::Object{{"from", i % 2 == 0 ? from : std::string("technician")},
                                        {"text", std::string(text_bytes, 'a')}});
        return json::to_text(json::Object{{"chat", std::move(chat)}});
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(AiSummaryRoad, TakesOnlyThePagesRequestAndNothingWhileTheAssistantIsOff) {
    const std::string id = session();
    const std::string path = "/v1/remote/sessions/" + id + "/summary";
    const auto off = call(http::verb::post, path, "{}");
    EXPECT_EQ(off.status, 409u) << off.body;
    EXPECT_EQ(member_text(off.body, "message"),
              "AI summaries are off. An administrator can set up the AI assistant in Settings.");
    ok(http::verb::put, "/v1/remote/ai", kAiOn);

    // The page's own limits: 200 messages and 48 KiB of sender and text ("customer" is 8 bytes).
    const std::size_t fits = kSummaryChatBytes / 200 - 10;  // "technician" is the longer sender
    struct Row {
        std::string target, body;
        HeaderList headers;
        unsigned status;
    };
    const Row rows[] = {
        {path, "{}", {viewer_auth().front()}, 400},
        {path, "{}", {{"X-Tarnis", "1"}}, 401},
        {path + "?chat=1", "{}", viewer_auth(), 400},
        {path, R"({"chat":[],"more":1})", viewer_auth(), 400},
        {path, R"({"chat":{}})", viewer_auth(), 400},
        {path, R"({"chat":null})", viewer_auth(), 400},
        {path, R"({"chat":[{"from":"customer"}]})", viewer_auth(), 400},
        {path, R"({"chat":[{"from":"customer","text":1}]})", viewer_auth(), 400},
        {path, R"({"chat":[{"from":"customer","text":"x","at":1}]})", viewer_auth(), 400},
        {path, chat_of(1, 1, std::string(41, 'c')), viewer_auth(), 400},
        {path, chat_of(1, 1, std::string(40, 'c')), viewer_auth(), 200},
        {path, chat_of(201, 1), viewer_auth(), 400},
        {path, chat_of(200, fits), viewer_auth(), 200},
        {path, chat_of(1, kSummaryChatBytes - 8), viewer_auth(), 200},
        {path, chat_of(1, kSummaryChatBytes - 7), viewer_auth(), 400},
        {"/v1/remote/sessions/nosuch/summary", "{}", viewer_auth(), 404},
        {path, "{}", viewer_auth(), 200},
        {path, R"({"chat":[]})", viewer_auth(), 200},
    };
    for (const Row& row : rows) {
        const auto a = client.call(http::verb::post, row.target, row.body, row.headers);
        EXPECT_EQ(a.status, row.status) << row.target << " " << row.body.substr(0, 120) << ": " << a.body.substr(0, 200);
    }
}

TEST_F(AiSummaryRoad, IsWrittenFromTheSessionsOwnEventsAndTheChatSent) {
    ok(http::verb::put, "/v1/remote/ai", kAiOn);
    const std::string other = session();
    host_event(other, "file.received", "another session's file");
    const std::string id = session();
    host_event(id, "session.started", "Peer identity verified");
    host_event(id, "file.received", "C:\\Users\\Ann\\Downloads\\Velmora\\driver.zip");
    host_event(id, "clipboard.read", "text, 12 characters");
    host_event(id, "manage.service.control", "Spooler restarted\nby the technician");
    ASSERT_EQ(call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}").status, 200u);
    const std::string path = "/v1/remote/sessions/" + id + "/summary";

    const json::Value plain = ok(http::verb::post, path, "{}");
    EXPECT_EQ(*plain.find("chatIncluded"), json::Value(false));
    EXPECT_EQ(*plain.find("model"), json::Value("the development server's summariser"));
    EXPECT_TRUE(parse_iso_time(*plain.find("generatedAt")->as_string()).has_value());
    // Only this session's changes, in order, each on one line.
    EXPECT_EQ(*plain.find("changes"), json::Value(json::Array{
                                          "File placed on the PC: C:\\Users\\Ann\\Downloads\\Velmora\\driver.zip",
                                          "Service changed: Spooler restarted by the technician"}));
    const std::string text = *plain.find("summary")->as_string();
    EXPECT_TRUE(text.starts_with("Remote support session with host-1 (reason: Remote support). The audit trail holds 6 events"))
        << text;
    EXPECT_NE(text.find("The session has ended."), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nRecorded in order: session created by "), std::string::npos) << text;
    EXPECT_NE(text.find("session started by Host host-1 (Peer identity verified)"), std::string::npos) << text;
    EXPECT_EQ(text.find("another session"), std::string::npos) << text;
    EXPECT_EQ(text.find("chat"), std::string::npos) << text;
    // The same record gives the same summary.
    EXPECT_EQ(*ok(http::verb::post, path, "{}").find("summary"), *plain.find("summary"));

    const json::Value chatted = ok(http::verb::post, path,
                                   R"({"chat":[{"from":"customer","text":"The printer says offline"},)"
                                   R"({"from":"technician","text":"Restarting the spooler"},)"
                                   R"({"from":"customer","text":"It prints again,\nthanks"}]})");
    EXPECT_EQ(*chatted.find("chatIncluded"), json::Value(true));
    const std::string with_chat = *chatted.find("summary")->as_string();
    EXPECT_TRUE(with_chat.ends_with("\n\nThe chat holds 3 messages: 1 from the technician and 2 from the customer. "
                                    "The customer's last message: \"It prints again, thanks\"."))
        << with_chat;
}

TEST(WriteSummary, CutsLongDetailsListsAtMostTwelveEventsAndSaysWhenTheTrailIsEmpty) {
    SummaryInput input{"pc-7", "", false, {}, {}};
    EXPECT_EQ(write_summary(input).summary,
              "Remote support session with pc-7. The audit trail holds no events for it. The session is still open.");
    AuditEntry run;
    run.at = 1'700'000'000'000;
    run.kind = "tool.run";
    run.actor = "Host pc-7";
    run.detail = std::string(130, 'x') + "é";
    input.events.assign(14, run);
    const WrittenSummary w = write_summary(input);
    ASSERT_EQ(w.changes.size(), 14u);
    EXPECT_EQ(w.changes.front(), "Tool run: " + std::string(120, 'x') + "…");
    EXPECT_NE(w.summary.find("from 2023-11-14 22:13:20 UTC to 2023-11-14 22:13:20 UTC"), std::string::npos) << w.summary;
    EXPECT_TRUE(w.summary.ends_with("; and 2 more.")) << w.summary;
}

TEST_F(AiSummaryRoad, TheKeptSummaryIsOnTheNotesAndASecondWriterSeesTheFirstsInstead) {
    const std::string id = session();
    const std::string notes = "/v1/remote/sessions/" + id + "/notes";
    const std::string path = "/v1/remote/sessions/" + id + "/summary";
    ok(http::verb::put, notes, R"({"ticketRef":"T-7","notes":"Checked","version":0})");
    for (const std::string& bad : {std::string(R"({"summary":"A"})"), std::string(R"({"summary":"","previous":""})"),
                                   std::string(R"({"summary":null,"previous":""})"),
                                   std::string(R"({"summary":"A","previous":null})"),
                                   std::string(R"({"summary":"A","previous":"","more":1})"),
                                   json::to_text(json::Object{{"summary", std::string(4001, 's')}, {"previous", ""}})})
        EXPECT_EQ(call(http::verb::put, path, bad).status, 400u) << bad.substr(0, 80);
    EXPECT_EQ(client.call(http::verb::put, path, R"({"summary":"A","previous":""})", {viewer_auth().front()}).status, 400u);
    EXPECT_EQ(call(http::verb::put, "/v1/remote/sessions/nosuch/summary", R"({"summary":"A","previous":""})").status, 404u);

    // 4000 characters of two bytes each fit.
    std::string longest;
    for (int i = 0; i < 4000; ++i) longest += "é";
    ok(http::verb::put, path, json::to_text(json::Object{{"summary", longest}, {"previous", ""}}));
    EXPECT_EQ(*ok(http::verb::get, notes).find("summary"), json::Value(longest));
    // Another technician's save from before that one is refused; from it, taken.
    EXPECT_EQ(call(http::verb::put, path, R"({"summary":"Mine","previous":""})").status, 409u);
    ok(http::verb::put, path, json::to_text(json::Object{{"summary", "Mine"}, {"previous", longest}}));
    const json::Value now = ok(http::verb::get, notes);
    // The notes and their version stay as they were.
    EXPECT_EQ(now, json::Value(json::Object{{"editable", true}, {"hostLabel", "host-1"}, {"notes", "Checked"},
                                            {"summary", "Mine"}, {"ticketRef", "T-7"}, {"version", 1}}));
    ok(http::verb::put, notes, R"({"ticketRef":"T-7","notes":"Checked twice","version":1})");
    EXPECT_EQ(*ok(http::verb::get, notes).find("summary"), json::Value("Mine"));
}

}  // namespace
}  // namespace velmora::devserver
