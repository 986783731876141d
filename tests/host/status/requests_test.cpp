// What each requester sees and may do in each state of the Host, against a
// session table, the real chat hub and the main loop's request channel.

#include "host/status/requests.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/json/json.hpp"
#include "host/daemon/local_requests.hpp"
#include "host/daemon/local_rights.hpp"
#include "host/os/windows_target.hpp"
#include "support/async.hpp"
#include "platform/os/account.hpp"
#include "support/process.hpp"

namespace velmora::status {
namespace {

using daemon::Requester;

constexpr std::uint32_t kSupported = 1001;
constexpr std::uint32_t kOther = 1002;

os::SessionRecord session_record(std::uint32_t id, std::uint32_t uid, std::uint64_t created) {
    os::SessionRecord r;
    r.id = id;
    r.name = std::to_string(id);
    r.uid = uid;
    r.active = true;
    r.console = id == 3;
    r.created_us = created;
    r.user_name = "user" + std::to_string(uid);
    return r;
}

struct Rig {
    test::TempDir dir;
    std::filesystem::path table = dir / "sessions";
    os::SessionTableProvider sessions{table};
    daemon::SharedStatus status = std::make_shared<daemon::StatusRecord>();
    std::shared_ptr<chat::Hub> hub = std::make_shared<chat::Hub>();
    std::optional<chat::Outgoing> outgoing;
    std::pair<async::Sender<daemon::LocalRequest>, async::Receiver<daemon::LocalRequest>> queue =
        async::channel<daemon::LocalRequest>(4);
    StatusContext context{status, queue.first, &sessions, nullptr};
    testing::Runtime runtime;

    Rig() { write_sessions(111); }
    void write_sessions(std::uint64_t supported_logon) {
        ASSERT_TRUE(os::SessionTableProvider::write(
            table, {session_record(3, kSupported, supported_logon), session_record(5, kOther, 222)}));
    }
    // A peer of `uid` in the session, as the server identifies it.
    Requester requester(std::uint32_t session, std::uint32_t uid) {
        auto token = os::session_user_token(sessions, session);
        EXPECT_TRUE(token);
        token->uid = uid;
        auto epoch = os::sign_in_epoch(*token);
        EXPECT_TRUE(epoch);
        os::SessionToken own;
        own.uid = uid;
        return Requester{{session, *epoch}, *os::token_user_sid(own), uid == 0};
    }
    Requester supported() { return requester(3, kSupported); }
    Requester other() { return requester(5, kOther); }
    Requester administrator() { return requester(5, 0); }

    void show_code() {
        auto s = status->lock();
        s->code = "123-456-789";
        s->code_expires = 1'900'000'000;
        s->code_target = supported().target;
    }
    void start_session() {
        outgoing = hub->open("s1", "Ann Tech");
        ASSERT_TRUE(hub->receive("s1", "hello from Ann"));
        auto activity = std::make_shared<daemon::ActivityList>();
        activity->lock()->push_back({"files", "report.pdf", 1700000100});
        auto s = status->lock();
        s->session_held = true;
        s->session_id = "s1";
        s->session_target = supported().target;
        s->session = daemon::StatusSession{"Ann Tech", "Printer", 3, {"view", "control"},
                                           {{"Ann Tech", true, true}},  1700000000, true};
        s->chat = hub;
        s->activity = activity;
        s->problem = "Support session in progress";
    }
    void pause_by_other() {
        auto s = status->lock();
        s->paused = true;
        s->paused_by = identity::PausedBy{other().target, other().sid};
    }
    Result<json::Value> ask(Action action, const Requester& r) { return runtime.run(carry_out(std::move(action), r, context)); }
    json::Value status_of(const Requester& r) {
        auto reply = ask(StatusRequest{}, r);
        EXPECT_TRUE(reply) << reply.error().message();
        return *reply->find("status");
    }
};

enum class State { idle, code, session, paused_by_other };
enum class Who { supported, other, administrator, new_sign_in };

struct Seen {
    bool code = false;
    bool chat = false;
    const char* session = "null";  // "null", "full", "full+activity", "other"
    bool can_pause = true;
    bool can_resume = false;
};

TEST(StatusRequests, WhatEachRequesterSeesInEachState) {
    struct Row {
        State state;
        Who who;
        Seen seen;
    };
    const std::vector<Row> rows = {
        {State::idle, Who::supported, {}},
        {State::idle, Who::other, {}},
        {State::idle, Who::administrator, {}},
        {State::idle, Who::new_sign_in, {}},
        {State::code, Who::supported, {true}},
        {State::code, Who::other, {}},
        {State::code, Who::administrator, {}},
        {State::code, Who::new_sign_in, {}},
        {State::session, Who::supported, {false, true, "full+activity", true, false}},
        {State::session, Who::other, {false, false, "other", false, false}},
        {State::session, Who::administrator, {false, false, "full", true, false}},
        {State::session, Who::new_sign_in, {false, false, "other", false, false}},
        {State::paused_by_other, Who::supported, {false, true, "full+activity", true, false}},
        {State::paused_by_other, Who::other, {false, false, "other", false, true}},
        {State::paused_by_other, Who::administrator, {false, false, "full", true, true}},
        {State::paused_by_other, Who::new_sign_in, {false, false, "other", false, false}},
    };
    for (const Row& row : rows) {
        Rig rig;
        if (row.state == State::code) rig.show_code();
        if (row.state == State::session || row.state == State::paused_by_other) rig.start_session();
        if (row.state == State::paused_by_other) rig.pause_by_other();
        Requester r;
        switch (row.who) {
            case Who::supported: r = rig.supported(); break;
            case Who::other: r = rig.other(); break;
            case Who::administrator: r = rig.administrator(); break;
            case Who::new_sign_in: {
                const Requester before = rig.supported();
                rig.write_sessions(999);  // signed out and in again
                r = rig.supported();
                EXPECT_NE(r.target, before.target);
                break;
            }
        }
        const std::string where = "state " + std::to_string(static_cast<int>(row.state)) + ", requester " +
                                  std::to_string(static_cast<int>(row.who));
        const json::Value s = rig.status_of(r);
        EXPECT_EQ(s.find("code")->is_string(), row.seen.code) << where;
        EXPECT_EQ(s.find("expiresAt")->as_u64(), row.seen.code ? 1'900'000'000u : 0u) << where;
        EXPECT_EQ(s.find("chat") != nullptr, row.seen.chat) << where;
        if (row.seen.chat) {
            EXPECT_EQ(s.find("chat")->find("messages")->as_array()->size(), 1u) << where;
        }
        const json::Value& session = *s.find("session");
        const std::string kind = row.seen.session;
        if (kind == "null") {
            EXPECT_TRUE(session.is_null()) << where;
        } else if (kind == "other") {
            EXPECT_EQ(session, json::Value(json::object({{"otherUser", true}, {"canEnd", false}}))) << where;
        } else {
            EXPECT_EQ(*session.find("id")->as_string(), "s1") << where;
            EXPECT_EQ(*session.find("canEnd")->as_bool(), true) << where;
            EXPECT_EQ(json::to_text(*session.find("participants")),
                      "[{\"controlling\":true,\"name\":\"Ann Tech\",\"primary\":true}]")
                << where;
            EXPECT_EQ(session.find("activity") != nullptr, kind == "full+activity") << where;
            if (kind == "full+activity") {
                EXPECT_EQ(json::to_text(*session.find("activity")),
                          "[{\"at\":1700000100,\"detail\":\"report.pdf\",\"kind\":\"files\"}]")
                    << where;
            }
        }
        EXPECT_EQ(*s.find("canPause")->as_bool(), row.seen.can_pause) << where;
        EXPECT_EQ(*s.find("canResume")->as_bool(), row.seen.can_resume) << where;
        EXPECT_EQ(*s.find("active")->as_bool(), row.state == State::session || row.state == State::paused_by_other);
        EXPECT_EQ(*s.find("chatSession"), row.state >= State::session ? json::Value("s1") : json::Value(nullptr));
    }
}

// Before the daemon's first word the window says the Host is starting, not nothing.
TEST(StatusRequests, AStartingHostSaysSo) {
    for (const bool embedded : {false, true}) {
        Rig rig;
        rig.context.status = daemon::starting_status(embedded);
        EXPECT_EQ(*rig.status_of(rig.supported()).find("message")->as_string(),
                  embedded ? "Starting embedded Host\u2026" : "Starting installed Host\u2026");
    }
}

TEST(StatusRequests, WhatEachRequesterMayDoInASession) {
    struct Row {
        Who who;
        std::string pause;  // empty: handed to the loop
        std::string end;
        std::string chat;
    };
    const std::vector<Row> rows = {
        {Who::supported, "", "", ""},
        {Who::other, std::string(kPauseRefused), std::string(daemon::kEndSessionRefused),
         std::string(kWindowsSessionChanged)},
        {Who::administrator, "", "", std::string(kWindowsSessionChanged)},
        {Who::new_sign_in, std::string(kPauseRefused), std::string(daemon::kEndSessionRefused),
         std::string(kWindowsSessionChanged)},
    };
    for (const Row& row : rows) {
        Rig rig;
        rig.start_session();
        Requester r = row.who == Who::supported ? rig.supported() : row.who == Who::other ? rig.other() : rig.administrator();
        if (row.who == Who::new_sign_in) {
            rig.write_sessions(999);
            r = rig.supported();
        }
        const auto outcome = [](const Result<json::Value>& reply) {
            return reply ? std::string() : reply.error().message();
        };
        EXPECT_EQ(outcome(rig.ask(Pause{}, r)), row.pause);
        EXPECT_EQ(outcome(rig.ask(EndSession{"s1"}, r)), row.end);
        EXPECT_EQ(outcome(rig.ask(ChatSend{"s1", "hi"}, r)), row.chat);
        EXPECT_EQ(outcome(rig.ask(ChatSnapshot{"s1"}, r)), row.chat);
        std::size_t handed = 0;
        while (auto request = rig.queue.second.try_receive()) {
            ++handed;
            if (auto* end = std::get_if<daemon::EndSession>(&*request)) {
                EXPECT_EQ(end->session_id, "s1");
            }
        }
        EXPECT_EQ(handed, static_cast<std::size_t>(row.pause.empty()) + static_cast<std::size_t>(row.end.empty()));
        if (row.chat.empty()) {
            EXPECT_EQ(rig.outgoing->try_receive(), std::optional<std::string>("hi")) << "through the hub";
        }
    }
}

TEST(StatusRequests, ChatAndEndingNeedTheSessionInProgress) {
    Rig rig;
    rig.start_session();
    const Requester r = rig.supported();
    EXPECT_EQ(rig.ask(ChatSnapshot{"s2"}, r).error().message(), kSessionEnded);
    EXPECT_EQ(rig.ask(ChatSend{"s2", "x"}, r).error().message(), kSessionEndedOrPaused);
    EXPECT_EQ(rig.ask(EndSession{"s2"}, r).error().message(), daemon::kSessionAlreadyEnded);
    EXPECT_EQ(rig.ask(ChatSend{"s1", ""}, r).error().message(), "Message must contain 1–2000 characters");
    auto snapshot = rig.ask(ChatSnapshot{"s1"}, r);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot->find("chat")->find("peer")->as_string(), "Ann Tech");
    rig.status->lock()->paused = true;
    EXPECT_EQ(rig.ask(ChatSend{"s1", "x"}, r).error().message(), kSessionEndedOrPaused);
}

TEST(StatusRequests, AFifthChangeWhileFourWaitFindsTheHostBusy) {
    Rig rig;
    const Requester r = rig.supported();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(rig.ask(Pause{}, r)) << i;
    }
    auto fifth = rig.ask(Pause{}, r);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error().message(), kHostBusy);
    EXPECT_EQ(rig.ask(RefreshCode{}, r).error().message(), kHostBusy);
    // Nobody paused: a resume by anyone is handed on once there is room.
    ASSERT_TRUE(rig.queue.second.try_receive());
    ASSERT_TRUE(rig.ask(Resume{}, rig.other()));
}

TEST(StatusRequests, AResumeOfAnotherUsersPauseIsRefused) {
    Rig rig;
    rig.pause_by_other();
    EXPECT_EQ(rig.ask(Resume{}, rig.supported()).error().message(), daemon::kResumeRefused);
    EXPECT_TRUE(rig.ask(Resume{}, rig.administrator()));
    EXPECT_TRUE(rig.ask(Resume{}, rig.other()));
}

TEST(StatusRequests, TheLargestStatusReplyStillReachesThePerson) {
    Rig rig;
    rig.start_session();
    {
        auto s = rig.status->lock();
        s->session->technician = std::string(80, '"');
        s->session->reason = std::string(200, '\\');
        s->session->permission_texts.assign(32, std::string(40, 'p'));
        s->session->participants.assign(8, daemon::StatusParticipant{std::string(80, '"'), false, false});
        s->problem = std::string(200, '"');
        s->activity->lock()->assign(60, daemon::ActivityEntry{"files", std::string(200, '"'), 1700000100});
    }
    // The conversation as large as the hub keeps it, with the rest past the packet limit.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(rig.hub->receive("s1", std::string(2000, '"')));
    const json::Value reply = status_reply(rig.context, rig.supported());
    ASSERT_GT(json::to_text(reply).size(), kPacketLimit);
    auto text = encode_reply(reply);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), kPacketLimit);
    auto back = json::read<json::Value>(*text);
    ASSERT_TRUE(back);
    const json::Array& kept = *back->find("status")->find("chat")->find("messages")->as_array();
    ASSERT_FALSE(kept.empty());
    const json::Array& all = *reply.find("status")->find("chat")->find("messages")->as_array();
    EXPECT_EQ(kept.back(), all.back()) << "the newest messages stay";
    EXPECT_EQ(*back->find("status")->find("session"), *reply.find("status")->find("session"))
        << "the session and its activity stay whole";
}

// Takes the one SetPcPassword the handler hands over and answers it as told.
boost::asio::awaitable<void> answer_password(async::Receiver<daemon::LocalRequest>& queue,
                                             std::optional<std::optional<std::string>> answer,
                                             std::optional<std::string>& seen) {
    auto request = co_await queue.receive();
    auto& set = std::get<daemon::SetPcPassword>(*request);
    if (set.password) seen = std::string(reinterpret_cast<const char*>(set.password->data()), set.password->size());
    if (answer) set.reply.try_send(std::move(*answer));
}

TEST(StatusRequests, SettingThePcPassword) {
    using namespace boost::asio::experimental::awaitable_operators;
    {
        Rig rig;
        EXPECT_EQ(rig.ask(SetPcPassword{"long enough"}, rig.supported()).error().message(),
                  daemon::kAdministratorNeeded);
        EXPECT_EQ(rig.ask(SetPcPassword{"7 chars"}, rig.administrator()).error().message(), "Use 8 to 128 characters");
        EXPECT_FALSE(rig.queue.second.try_receive()) << "nothing asked of the loop";
    }
    struct Case {
        std::optional<std::optional<std::string>> answer;  // none: dropped without an answer
        std::optional<std::string> password;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::optional<std::string>{}, "long enough", ""},
        {std::optional<std::string>{}, std::nullopt, ""},
        {std::optional<std::string>(std::string(daemon::kEmbeddedPassword)), "long enough",
         std::string(daemon::kEmbeddedPassword)},
        {std::nullopt, "long enough", std::string(kNoAnswer)},
    };
    for (const Case& c : cases) {
        Rig rig;
        std::optional<std::string> seen;
        // Named first: a converted temporary handed to a coroutine inside an awaited expression
        // is copied wrongly by this compiler.
        Action action = SetPcPassword{c.password};
        const Requester administrator = rig.administrator();
        auto both = rig.runtime.run(
            [&]() -> boost::asio::awaitable<Result<json::Value>> {
                co_return co_await (carry_out(std::move(action), administrator, rig.context) &&
                                     answer_password(rig.queue.second, c.answer, seen));
            }());
        EXPECT_EQ(seen, c.password);
        if (c.error.empty()) {
            ASSERT_TRUE(both) << both.error().message();
            EXPECT_NE(both->find("status"), nullptr);
        } else {
            ASSERT_FALSE(both);
            EXPECT_EQ(both.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace velmora::status

namespace velmora::status {
namespace {

TEST(StatusPeers, ThePeersSessionSignInAndAccountFromItsCredentials) {
    test::TempDir dir;
    os::SessionTableProvider sessions(dir / "sessions");
    os::SessionRecord active = session_record(3, ::getuid(), 111);
    os::SessionRecord inactive = session_record(6, ::getuid(), 333);
    inactive.active = false;
    inactive.console = false;
    ASSERT_TRUE(os::SessionTableProvider::write(dir / "sessions", {active, inactive}));
    std::string session_name;
    SessionPeers peers(sessions, [&](pid_t pid) -> Result<std::optional<std::string>> {
        EXPECT_EQ(pid, ::getpid());
        if (session_name.empty()) return std::optional<std::string>{};
        return std::optional<std::string>(session_name);
    });
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    EXPECT_EQ(*peers.client_session(pair[0]), 0u) << "a peer in no session";
    EXPECT_EQ(peers.client_target(pair[0]).error().message(), kInactiveSession);
    session_name = "6";
    EXPECT_EQ(*peers.client_session(pair[0]), 6u);
    EXPECT_EQ(peers.client_target(pair[0]).error().message(), kInactiveSession);
    session_name = "3";
    auto target = peers.client_target(pair[0]);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(*target, *os::windows_target_of_session(sessions, 3)) << "the session user's own sign-in";
    auto account = peers.client_account(pair[0]);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->administrator, ::getuid() == 0);
    EXPECT_EQ(account->sid, os::account_sid(::getuid()));
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace velmora::status
