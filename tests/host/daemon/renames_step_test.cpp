// The rename step against the development server's rename routes, with orders signed by the
// server's issuer and a fake hostnamed and realmd on a private bus (the machine keeps its name):
// the acknowledgement, the reasons completed as refusals, the rename and its completion, and
// which failed acknowledgements consume the order.

#include "host/daemon/renames_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "support/recording_log.hpp"
#include "support/text.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/platform/support/fake_naming.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using testing_support::repeat;

// Hands lists of signed rename orders to handle_renames and reads the effects from three places:
// the reports the server received, the names set on the fake hostnamed, and the consumed orders in
// the Host's configuration. A test first calls start_naming, which fills the setup that each step
// uses. The acknowledgement is settled within the step, but the rename and its completion may
// still be running on the pool when it returns, so tests that expect a completion wait with
// run_until.
const std::string kId1 = repeat("a", 32);
const std::string kId2 = repeat("b", 32);
// Compared as serialised text, so the key order and the exact wording both matter.
const std::string kDone = R"({"completed":true,"detail":"Windows uses the new name from the next restart"})";

class RenamesStepTest : public ServerWorkTest {
public:
    // The body runs after the members are built, so `threads` is ready although it is declared
    // last.
    RenamesStepTest() { d.pool = async::blocking_pool(threads); }

    // Starts the fake services with realmd's one realm configured as `configured`.
    void start_naming(std::string configured = {}) {
        auto started = testing::FakeNaming::start(bus_dir.path(), testing::FakeRealmd::listing, std::move(configured));
        // An ASSERT here would leave only this helper and let the test go on without its services;
        // an exception ends the test.
        if (!started) throw std::runtime_error(started.error().chain());
        fake = std::move(*started);
        setup.naming = std::make_shared<os::RealmNaming>(fake->bus_address(), bus_dir.path() / "sssd.conf");
        setup.log = &log;
        // Returns at once, so a wait inside the step costs the tests no time.
        setup.wait = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
    }

    // Only the id and the expiry vary between tests. The default expiry lies 60 s after the test
    // clock's kNow.
    json::Object payload(std::string id, std::uint64_t expires = kNow + 60) {
        return json::object({{"version", 1},          {"purpose", "olvenar-rename"}, {"id", std::move(id)},
                             {"tenantId", "tenant-1"}, {"clientId", "client-1"},      {"hostId", "host-1"},
                             {"hostKey", "host-key"},  {"platform", "windows"},       {"name", "FRONT-DESK-2"},
                             {"policyVersion", 7},     {"expiresAt", expires},        {"requestedBy", "Ana"}});
    }
    // The order offered by the server, which signs it.
    std::string offered(std::string id) {
        auto envelope = server->offer_rename_order("tenant-1", "host-1", json::Value(payload(std::move(id))));
        if (!envelope) throw std::runtime_error(envelope.error().chain());
        return *envelope;
    }

    Status step(json::Array list) {
        const json::Value member(std::move(list));
        return runtime.run(daemon::handle_renames(d, &member, setup));
    }

    // Shortens each report to the id's first letter and the step, such as "a/accept", and adds the
    // body for completions only. Ids used in one test therefore need different first letters to be
    // told apart.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : reports_of("renames")) {
            std::string line = r.id.substr(0, 1) + "/" + r.step;
            if (r.step == "complete") line += " " + json::to_text(r.body);
            out.push_back(line);
        }
        return out;
    }
    void script_accept(const std::string& id, devserver::ScriptedAnswer answer) {
        ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/renames/" + id + "/accept", {answer}));
    }

    TempDir bus_dir;
    std::unique_ptr<testing::FakeNaming> fake;
    testing::RecordingLog log;
    daemon::RenameSetup setup;
    // Declared last and so destroyed first: the pool's destructor stops and joins its threads
    // while the log, the setup and the fake bus still exist.
    asio::thread_pool threads{2};
};

TEST_F(RenamesStepTest, RenamesThroughHostnamedAndCompletes) {
    start_naming();
    const std::string envelope = offered(kId1);
    // The order is listed twice in one step, yet the server sees a single accept and a single
    // completion.
    ASSERT_TRUE(step({envelope, envelope}));
    run_until([this] { return calls().size() >= 2; });
    EXPECT_EQ(calls(), (std::vector<std::string>{"a/accept", "a/complete " + kDone}));
    EXPECT_EQ(fake->static_names(), std::vector<std::string>{"FRONT-DESK-2"});
    ASSERT_EQ(log.lines.size(), 1u);
    ASSERT_EQ(d.config.consumed.size(), 1u);
    // The entry is kept for 691200 s, which is 8 days, while the order itself lasts 60 s. The
    // order has thus long expired when its entry lapses.
    EXPECT_EQ(d.config.consumed[0], (identity::Consumed{"rename:" + kId1, kNow + 691200}));
    // The same order listed again later is dropped.
    ASSERT_TRUE(step({envelope}));
    EXPECT_EQ(calls().size(), 2u);
}

// A pending Host passes over the order silently: nothing is sent and no problem is recorded.
TEST_F(RenamesStepTest, APendingHostTakesNoOrder) {
    start_naming();
    d.config.pending = true;
    ASSERT_TRUE(step({offered(kId1)}));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(problem().empty());
    EXPECT_TRUE(fake->static_names().empty());
}

TEST_F(RenamesStepTest, ARejectedOrderSendsNothing) {
    start_naming();
    // Signed but never offered, as the order should fail before any request. An expiry equal to
    // kNow already counts as expired.
    ASSERT_TRUE(step({signed_by_server(json::Value(payload(kId1, kNow)))}));
    EXPECT_EQ(problem(), "Rename order rejected: Rename order expired");
    EXPECT_TRUE(calls().empty());
}

// The rows also fix which reason wins. The first has all three and reports the embedded one, the
// second is paused and joined and reports the pause, and the third is only joined.
TEST_F(RenamesStepTest, ReasonsAreAcceptedAndCompletedAsRefusals) {
    const struct {
        const char* name;
        const char* configured;
        bool embedded, paused;
        const char* detail;
    } rows[] = {
        {"embedded", "kerberos-member", true, true, "This PC's Host is run by an integration, which names its PCs itself"},
        {"paused", "kerberos-member", false, true, "Remote access is paused on this PC"},
        {"joined", "kerberos-member", false, false, "This PC is joined to a domain: rename it in Active Directory"},
    };
    std::size_t seen = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        // The old fake must go first: start_naming starts the new one in the same directory before
        // it assigns over `fake`.
        fake.reset();
        start_naming(rows[i].configured);
        d.embedded = rows[i].embedded;
        d.paused = rows[i].paused;
        // Each row needs its own id, "aaa…" then "bbb…" then "ccc…", because an id used before
        // would be dropped as consumed.
        const std::string id = repeat(std::string(1, static_cast<char>('a' + i)), 32);
        ASSERT_TRUE(step({offered(id)}));
        run_until([&] { return calls().size() >= seen + 2; });
        // Reports pile up on one server across the rows, so `seen` marks where this row's accept
        // and completion begin.
        const auto all = calls();
        ASSERT_EQ(all.size(), seen + 2);
        EXPECT_EQ(all[seen + 1], id.substr(0, 1) + "/complete " +
                                     json::to_text(json::Value(json::Object{{"completed", false}, {"detail", rows[i].detail}})));
        seen = all.size();
        EXPECT_TRUE(fake->static_names().empty());
    }
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(RenamesStepTest, AnAcknowledgementNamingAnotherNameIsConsumedAndRenamesNothing) {
    start_naming();
    const std::string envelope = offered(kId1);
    devserver::ScriptedAnswer other;
    other.body = R"({"accepted":true,"name":"OTHER-PC"})";
    script_accept(kId1, other);
    ASSERT_TRUE(step({envelope}));
    EXPECT_EQ(problem(), "Rename acknowledgement differs");
    // Consuming the order keeps it from being acknowledged again when the server lists it once
    // more.
    EXPECT_EQ(d.config.consumed.size(), 1u);
    EXPECT_TRUE(fake->static_names().empty());
}

TEST_F(RenamesStepTest, A404ConsumesA429DoesNot) {
    start_naming();
    for (const unsigned status : {429u, 404u}) {
        SCOPED_TRACE(status);
        // Both rows use kId2, so the list is emptied to count only what this row's status adds.
        d.config.consumed.clear();
        devserver::ScriptedAnswer refused;
        refused.status = status;
        script_accept(kId2, refused);
        ASSERT_TRUE(step({offered(kId2)}));
        EXPECT_TRUE(problem().starts_with("Rename order not acknowledged: ")) << problem();
        EXPECT_EQ(d.config.consumed.size(), status == 404u ? 1u : 0u);
    }
    EXPECT_TRUE(fake->static_names().empty());
}

TEST_F(RenamesStepTest, ARenameThatDiesCompletesWithoutItsFault) {
    start_naming();
    struct Dying final : os::ComputerNaming {
        Result<bool> domain_joined() override { return false; }
        Status set_computer_name(std::string_view) override {
            // The exception's text must not reach the server: the completion carries a fixed
            // sentence in its place.
            throw std::runtime_error("hostnamed: bus at /run/dbus/system_bus_socket, token 5f3a");
        }
    };
    // Set after start_naming, which would otherwise overwrite it with the real naming.
    setup.naming = std::make_shared<Dying>();
    ASSERT_TRUE(step({offered(kId1)}));
    run_until([this] { return calls().size() >= 2; });
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "a/accept", R"(a/complete {"completed":false,"detail":"The rename stopped unexpectedly"})"}));
}

// Rejected orders leave the step successful and only record a problem; a failed save is returned
// as the step's own error.
TEST_F(RenamesStepTest, AFailedSaveEndsTheLoop) {
    start_naming();
    fail_save = true;
    const auto ended = step({offered(kId1)});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Injected save failure");
}

}  // namespace
}  // namespace velmora::test
