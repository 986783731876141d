// Opening launch links through the program's dispatcher against the development server: the
// redeem without any sign-in, the session's own token, the cross-organisation question and its
// answers, and every way a launch fails being reported once inside the answer.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "call_and_wait.hpp"
#include "desktop/commands/launch_commands.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/launch/redemption.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "engine/transport/relay_origin.hpp"
#include "support/devserver.hpp"
#include "tests/engine/transport/static_keys.hpp"

namespace velmora::desktop {
namespace {

using testing::kHostId;
using testing::kTenantId;

// The development server records bearer tokens as digests, so tests hash the token they expect and
// compare the hex text.
std::string digest(std::string_view token) { return hex::encode(crypto::sha256(token)); }

// Every test gets its own server, runtime state and dispatcher. Command tasks and the services'
// blocking work share the two-thread pool, while waiting commands run on the executor of thread_.
// The tests read rt_ directly, through its locks, to see what a command left behind.
class OpenLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_->set_host_noise(std::string(kTenantId), std::string(kHostId),
                                            devserver::HostNoise{host_keys_.public_key, "client-1", 7}));
        *rt_.server_url.lock() = server_->origin();
        *rt_.sign_in_token.lock() = SecretBytes(testing::kViewerToken);
        // services_ is completely filled before the install calls receive it. It points at rt_ and
        // cache_ and its blocking runner uses pool_, so all three must outlive the installed
        // handlers.
        services_.runtime = &rt_;
        services_.blocking = [this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); };
        services_.api = runtime::https_transport();
        services_.env.relay_cache = &cache_;
        install_session_commands(dispatcher_, services_);
        install_redemption_commands(dispatcher_, services_);
    }
    // Sessions are ended while the runtime thread and the pool can still do the work. Then the
    // thread stops, and join waits for the tasks already posted to the pool.
    void TearDown() override {
        runtime::end_all_sessions(rt_);
        thread_.stop();
        pool_.join();
    }

    Reply call(std::string command, json::Value args = json::Object{}, std::string window = "main") {
        return test::call_and_wait(dispatcher_, std::move(command), std::move(args), std::move(window));
    }
    // A launch the server filed for this Host, queued as the inbox watcher queues it.
    void queue(std::string server = {}, std::string tenant = std::string(kTenantId)) {
        // The launch is filed under the fixture's own tenant and host whatever was passed in. The
        // parameters change only the link, which lets a test queue a link that names another
        // server. An empty server means this one's origin.
        auto reference = server_->file_launch(std::string(kTenantId), std::string(kHostId));
        ASSERT_TRUE(reference);
        rt_.launches.lock()->push_back(
            launch::LaunchLink{server.empty() ? server_->origin() : std::move(server), std::move(tenant), *reference});
    }
    // Launch failures travel inside a JSON answer under "error", so an error reply is itself a
    // test failure here. Use error_of to read the reported text.
    json::Value open(json::Value args = json::Object{}) {
        Reply r = call("open_launch", std::move(args));
        EXPECT_EQ(r.kind, Reply::Kind::json) << r.error;
        return r.value;
    }
    static std::string error_of(const json::Value& answer) {
        const json::Value* e = answer.find("error");
        // When there is no error text, the whole answer is returned in a placeholder, so a failed
        // comparison shows what came back.
        return e != nullptr && e->is_string() ? *e->as_string() : "(no error: " + json::to_text(answer) + ")";
    }
    std::optional<std::string> kept_token(const std::string& id) {
        auto tokens = rt_.session_tokens.lock();
        auto it = tokens->find(id);
        if (it == tokens->end()) return std::nullopt;
        // The token is copied into a string while the lock is still held, so callers may keep it
        // after the entry is erased. No entry gives nullopt, not an empty string.
        return std::string(it->second.view());
    }
    // Counts requests for redeeming a link, refused ones included. This is a different step from
    // accepted("redeem"), which concerns the ticket and stays empty while a launch waits for its
    // answer.
    std::size_t seen_redeems() {
        std::size_t n = 0;
        // The result is kept in a named variable so that what it refers to stays alive for the
        // whole loop.
        const auto seen = server_->seen_requests();
        for (const auto& r : *seen)
            if (r.target == launch::kRedeemPath) ++n;
        return n;
    }

    // Members are destroyed in reverse order, so the dispatcher goes before the pool and thread it
    // posts to, and the server goes last.
    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    transport::StaticKeyPair host_keys_ = transport::test::new_keys();
    transport::RelayOriginCache cache_;
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    Dispatcher dispatcher_{[this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); },
                           thread_.executor()};
    runtime::SessionServices services_;
};

// A front-end that knows no tenant cannot tell the link's organisation from another's: the
// session waits for the technician's answer, as a foreign one does, and connects on its own token
// once accepted.
TEST_F(OpenLaunch, WithoutATenantTheSessionWaitsForTheTechnicianOnItsOwnToken) {
    EXPECT_EQ(open(), json::Value());  // nothing queued
    queue();
    const json::Value launch = open(json::Object{{"tenant", nullptr}});
    ASSERT_NE(launch.find("id"), nullptr) << json::to_text(launch);
    const std::string id = *launch.find("id")->as_string();
    // The whole object is compared, so an added or missing member fails the test. The id is taken
    // from the answer itself; every other member has a fixed expected value.
    EXPECT_EQ(launch, json::Value(json::Object{{"confirm", true},
                                               {"hostId", std::string(kHostId)},
                                               {"id", id},
                                               {"name", std::string(kHostId)},
                                               {"permissions", 63},
                                               {"reason", "Remote support"},
                                               {"technician", "Development Technician"},
                                               {"tenant", std::string(kTenantId)}}));
    // A waiting launch has its id in pending_launches and its token in session_tokens, but no
    // entry in session_controls. Accepting moves the id from the pending map to the controls, as
    // the checks after confirm_launch show.
    EXPECT_FALSE(rt_.session_controls.lock()->contains(id));
    EXPECT_TRUE(rt_.pending_launches.lock()->contains(id));
    EXPECT_TRUE(server_->accepted("redeem")->empty()) << "the ticket waits for the answer";
    const auto token = kept_token(id);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(open(), json::Value());  // the one entry was taken

    Reply yes = call("confirm_launch", json::Object{{"accept", true}, {"id", id}});
    ASSERT_EQ(yes.kind, Reply::Kind::json) << yes.error;
    EXPECT_TRUE(rt_.session_controls.lock()->contains(id));
    EXPECT_FALSE(rt_.pending_launches.lock()->contains(id));
    // The server refuses a redeem that carries any authorisation: this one carried none. The
    // ticket then went with the session's own token, not the sign-in.
    ASSERT_EQ(server_->accepted("redeem")->size(), 1u);
    EXPECT_EQ(server_->accepted("redeem")->back().bearer_digest, digest(*token));
    // Ending the session must also use its own token, so the digest of the token read before the
    // confirmation is compared again.
    ASSERT_EQ(call("end_session", json::Object{{"id", id}}).kind, Reply::Kind::json);
    ASSERT_FALSE(server_->accepted("end")->empty());
    EXPECT_EQ(server_->accepted("end")->front().bearer_digest, digest(*token));
}

TEST_F(OpenLaunch, AnotherTenantWaitsForTheTechniciansAnswer) {
    struct Row {
        json::Value tenant;
        bool confirm;
    };
    // Only the exact tenant of the launch connects without a question. An empty string is treated
    // as another tenant, not as a match.
    const Row rows[] = {{json::Value(std::string(kTenantId)), false},
                        {json::Value("TENANT-1"), true},
                        {json::Value(""), true},
                        {json::Value("tenant-2"), true}};
    for (const Row& row : rows) {
        // Each round queues a fresh launch, because open_launch takes one entry from the queue.
        queue();
        const json::Value launch = open(json::Object{{"tenant", row.tenant}});
        ASSERT_NE(launch.find("confirm"), nullptr) << json::to_text(launch);
        EXPECT_EQ(*launch.find("confirm"), json::Value(row.confirm)) << json::to_text(row.tenant);
        // The tenant in the answer is the launch's own, not the one passed as the argument.
        EXPECT_EQ(*launch.find("tenant"), json::Value(std::string(kTenantId)));
        const std::string id = *launch.find("id")->as_string();
        // Exactly one of the two maps holds the id: pending when the question is asked, controls
        // when it is not.
        EXPECT_EQ(rt_.pending_launches.lock()->contains(id), row.confirm);
        EXPECT_EQ(rt_.session_controls.lock()->contains(id), !row.confirm);
        EXPECT_TRUE(kept_token(id));  // waiting or connected, the session's token is kept
    }
}

TEST_F(OpenLaunch, AWaitingLaunchIsDeclinedOrAcceptedFromTheMainWindowOnly) {
    queue();
    queue();
    // Both launches are waiting before either is answered, so the checks below also show that
    // declining one leaves the other alone.
    const std::string declined = *open(json::Object{{"tenant", "other"}}).find("id")->as_string();
    const std::string accepted = *open(json::Object{{"tenant", "other"}}).find("id")->as_string();
    // Read now, because declining erases the token and its digest is still needed to check the end
    // request.
    const std::string declined_token = *kept_token(declined);

    // The refusal must not use up the waiting launch: the same id is accepted from the main window
    // further down.
    Reply elsewhere = call("confirm_launch", json::Object{{"accept", true}, {"id", accepted}}, "session-" + accepted);
    EXPECT_EQ(elsewhere.error, "Use the main Velmora window for this");
    EXPECT_TRUE(rt_.pending_launches.lock()->contains(accepted));

    Reply no = call("confirm_launch", json::Object{{"accept", false}, {"id", declined}});
    ASSERT_EQ(no.kind, Reply::Kind::json) << no.error;
    EXPECT_EQ(no.value, json::Value());
    EXPECT_FALSE(kept_token(declined));
    // Declining ends the session on the server too, authorised by the session's token that was
    // just dropped here.
    ASSERT_EQ(server_->accepted("end")->size(), 1u);
    EXPECT_EQ(server_->accepted("end")->back().bearer_digest, digest(declined_token));
    EXPECT_FALSE(rt_.session_controls.lock()->contains(declined));
    // The first answer is final. Accepting after a decline finds nothing pending.
    EXPECT_EQ(call("confirm_launch", json::Object{{"accept", true}, {"id", declined}}).error, kNoLongerWaiting);

    Reply yes = call("confirm_launch", json::Object{{"accept", true}, {"id", accepted}});
    ASSERT_EQ(yes.kind, Reply::Kind::json) << yes.error;
    EXPECT_EQ(yes.value, json::Value());
    EXPECT_TRUE(rt_.session_controls.lock()->contains(accepted));
    EXPECT_FALSE(rt_.pending_launches.lock()->contains(accepted));
    // Two launches were opened but only one ticket was sent, the accepted one's.
    EXPECT_EQ(server_->accepted("redeem")->size(), 1u);
}

TEST_F(OpenLaunch, ASessionThatWaitsAgainIsReplacedWhole) {
    const std::string id(32, 'c');
    // Builds a complete redeem answer with n worked into each value except the id. n must be a
    // single character: it completes the token to 63 + 1 = 64, and other lengths are refused.
    auto answer = [&](const std::string& n) {
        devserver::ScriptedAnswer a;
        a.body = json::to_text(json::Value(json::Object{
            {"issuerKey", "issuer-" + n},
            {"session", json::Object{{"grant", "grant-" + n}, {"id", id}}},
            {"ticket", "ticket-" + n},
            {"token", std::string(63, 't') + n}}));
        return a;
    };
    // The scripted answers are used in order, one for each open below, and both carry the same
    // session id.
    ASSERT_TRUE(server_->script_answers("POST", std::string(launch::kRedeemPath), {answer("1"), answer("2")}));
    queue();
    queue();
    EXPECT_EQ(*open(json::Object{{"tenant", "other"}}).find("id"), json::Value(id));
    EXPECT_EQ(*open(json::Object{{"tenant", "other"}}).find("id"), json::Value(id));
    {
        // One entry remains, with grant, issuer key and ticket all from the second answer. A
        // mixture of the two would pair a ticket with another answer's grant. The block releases
        // the lock before the token is read.
        auto pending = rt_.pending_launches.lock();
        ASSERT_EQ(pending->size(), 1u);
        EXPECT_EQ(pending->at(id).grant, "grant-2");
        EXPECT_EQ(pending->at(id).issuer_key, "issuer-2");
        EXPECT_EQ(pending->at(id).ticket, "ticket-2");
    }
    EXPECT_EQ(kept_token(id), std::string(63, 't') + "2");
}

TEST_F(OpenLaunch, ADeclineAnswersNullWhenTheServerRefusesTheEnd) {
    queue();
    const std::string id = *open(json::Object{{"tenant", "other"}}).find("id")->as_string();
    // Scripted only after the launch is open, so it meets the end request that the decline sends.
    ASSERT_TRUE(server_->script_route("end", devserver::RouteScript{1, 503, std::nullopt}));
    Reply no = call("confirm_launch", json::Object{{"accept", false}, {"id", id}});
    ASSERT_EQ(no.kind, Reply::Kind::json) << no.error;
    // The token is dropped although the server answered 503: forgetting the launch here does not
    // depend on the server agreeing.
    EXPECT_FALSE(kept_token(id));
}

TEST_F(OpenLaunch, AConnectionThatFailsEndsTheServerSession) {
    queue();
    // This scripts the ticket step, not the redeeming of the link. The link therefore succeeds and
    // a server session exists by the time connecting fails.
    ASSERT_TRUE(server_->script_route("redeem", devserver::RouteScript{1, 503, std::nullopt}));
    // With the matching tenant there is no question, so open_launch connects by itself and the
    // failure shows up in its own answer.
    const json::Value failed = open(json::Object{{"tenant", std::string(kTenantId)}});
    EXPECT_EQ(error_of(failed), "API_ERROR:503:Failed as the test asked");
    // Neither token nor controls stay behind, and the one ended session below shows that the
    // server was told as well.
    EXPECT_TRUE(rt_.session_tokens.lock()->empty());
    EXPECT_TRUE(rt_.session_controls.lock()->empty());
    ASSERT_EQ(server_->ended_sessions()->size(), 1u);
}

TEST_F(OpenLaunch, FailuresAreReportedOnceEach) {
    // The queue holds either a link or a ready error text. Such a text is handed on as the
    // answer's error.
    rt_.launches.lock()->push_back(std::string(launch::kInvalidLaunchLink));
    EXPECT_EQ(error_of(open()), launch::kInvalidLaunchLink);

    // A link for another server is consumed without a request.
    queue("https://remote.other.example");
    EXPECT_EQ(error_of(open()), "This link is for https://remote.other.example, but this Viewer connects to " +
                                    server_->origin() +
                                    ". Change the server in this Viewer first, then open the session again.");
    EXPECT_EQ(seen_redeems(), 0u);

    // A refusal shows the server's message, its colons too; a 401 here signs nobody out.
    devserver::ScriptedAnswer refusal;
    refusal.status = 401;
    refusal.body = R"({"message":"Expired: ask: again"})";
    ASSERT_TRUE(server_->script_answers("POST", std::string(launch::kRedeemPath), {refusal}));
    queue();
    // Only the message is shown, without the API_ERROR prefix and status that a failed connection
    // carries.
    EXPECT_EQ(error_of(open()), "Expired: ask: again");
    EXPECT_EQ(*rt_.sign_in_token.lock(), SecretBytes(testing::kViewerToken));

    // A reference is redeemed once.
    auto reference = server_->file_launch(std::string(kTenantId), std::string(kHostId));
    const launch::LaunchLink link{server_->origin(), std::string(kTenantId), *reference};
    // The same link is queued twice. The first open succeeds and waits for an answer; the second
    // reaches the server, which refuses the used reference.
    rt_.launches.lock()->push_back(link);
    rt_.launches.lock()->push_back(link);
    EXPECT_NE(open(json::Object{{"tenant", "other"}}).find("id"), nullptr);
    EXPECT_EQ(error_of(open()), "This launch link is unknown or was already used");
    // One request was refused with 401 and two were for the repeated link. The invalid text and
    // the link for another server sent none, which makes 3.
    EXPECT_EQ(seen_redeems(), 3u);
    EXPECT_TRUE(rt_.launches.lock()->empty());
}

TEST_F(OpenLaunch, AnAnswerOfAnotherShapeIsNotUnderstoodAndKeepsNothing) {
    // 32 characters with a capital B at the end. substr(1) leaves 31, and adding "g" brings it
    // back to 32, so in that variant only the letter is wrong and not the length.
    const std::string id = std::string(31, 'a') + "B";
    auto answer = [&](std::string session_id, std::string token, bool grant_on_top, bool issuer_in_session) {
        json::Object session{{"grant", "envelope"}, {"hostId", "h"}, {"id", std::move(session_id)}};
        json::Object top{{"issuerKey", "issuer"}, {"ticket", "ticket"}, {"token", std::move(token)}};
        // extract takes the member out of its object, so the grant stands in the wrong place only
        // and not in both. The issuer key below is moved the same way.
        if (grant_on_top) top["grant"] = session.extract("grant").mapped();
        if (issuer_in_session) session["issuerKey"] = top.extract("issuerKey").mapped();
        // The session goes in last, since it is moved from and the two steps above still change
        // it.
        top["session"] = std::move(session);
        return json::to_text(json::Value(std::move(top)));
    };
    const std::string token(64, 't');
    const std::vector<std::string> answers = {
        answer(id.substr(1), token, false, false),        // an id of 31
        answer(id + "0", token, false, false),             // an id of 33
        answer(id.substr(1) + "g", token, false, false),   // an id with a letter beyond f
        answer(id, std::string(63, 't'), false, false),    // a token of 63
        answer(id, std::string(65, 't'), false, false),    // a token of 65
        answer(id, token, true, false),                    // the grant at the top level
        answer(id, token, false, true),                    // the issuer key inside the session
        "[]",
    };
    std::vector<devserver::ScriptedAnswer> scripted;
    for (const std::string& a : answers) {
        devserver::ScriptedAnswer scripted_answer;
        scripted_answer.body = a;
        scripted.push_back(std::move(scripted_answer));
    }
    ASSERT_TRUE(server_->script_answers("POST", std::string(launch::kRedeemPath), scripted));
    // One scripted answer is consumed in each round, so answers[i] in the failure text is the one
    // that was served.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        queue();
        EXPECT_EQ(error_of(open()), launch::kLaunchNotUnderstood) << answers[i];
    }
    // Checked once after the loop, which covers all eight answers: none left a token or a waiting
    // launch, and no ticket was sent.
    EXPECT_TRUE(rt_.session_tokens.lock()->empty());
    EXPECT_TRUE(rt_.pending_launches.lock()->empty());
    EXPECT_TRUE(server_->accepted("redeem")->empty());
}

}  // namespace
}  // namespace velmora::desktop
