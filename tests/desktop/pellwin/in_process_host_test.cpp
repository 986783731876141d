// The in-process Host's starts and stops through the program's dispatcher, against the
// development server: the guards and their order, the Host task's end, enrolment and its files,
// run-once registration and its answer's defects, and the resume after the program's restart.
// The Host's body is a stand-in that runs until stopped, so these tests see what each start
// hands the Host.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <mutex>

#include "desktop/commands/host_commands.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/pellwin/enrollment.hpp"
#include "desktop/pellwin_restart/resume.hpp"
#include "desktop/pellwin_restart/restart.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/grants/used_grant_file.hpp"
#include "engine/json/json.hpp"
#include "engine/security/policy.hpp"
#include "engine/session/access.hpp"
#include "engine/session/clock.hpp"
#include "platform/os/computer_name.hpp"
#include "support/devserver.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"
#include "tests/desktop/commands/call_and_wait.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTenant = "development";
constexpr std::string_view kClient = "00000000000000000000000000000000";
constexpr std::string_view kSid = "S-1-5-21-1-2-3-1000";

class RecordingApp final : public pellwin::HostApp {
public:
    void emit_all(const std::string& event, const json::Value& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event + " " + json::to_text(payload));
        changed_.notify_all();
    }
    // The events so far, once there are at least `n`.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// The Host's body: keeps what it was given, then runs until stopped or ends as scripted.
struct FakeHost {
    std::mutex mutex;
    std::vector<security::HostConfig> started;
    std::optional<Status> ends_with;
    std::optional<async::CancellationToken> held;  // the latest Host's stop

    pellwin::HostBody body() {
        return [this](security::HostConfig config, std::shared_ptr<pellwin::HostApp>,
                      async::CancellationToken stop) -> boost::asio::awaitable<Status> {
            std::optional<Status> scripted;
            {
                std::lock_guard lock(mutex);
                started.push_back(std::move(config));
                held = stop;
                scripted = ends_with;
            }
            if (scripted) co_return *scripted;
            co_await stop.wait();
            co_return Status{};
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    security::HostConfig last() {
        std::lock_guard lock(mutex);
        return started.back();
    }
};

class InProcessHost : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("COMPUTERNAME");
        host_.runtime = &rt_;
        host_.app = app_;
        host_.executor = thread_.executor();
        host_.api = runtime::https_transport();
        host_.blocking = async::blocking_pool(pool_);
        host_.keys = keys_.get();
        host_.data_folder = [this]() -> Result<fs::path> { return home_ / "data"; };
        host_.server_config_text = [this] { return server_config_; };
        host_.restart = &place_;
        host_.pc_name = [] { return std::string("PC-7"); };
        host_.clock = &clock_;
        host_.diagnostic = [this](std::string_view line) { diagnostics_.emplace_back(line); };
        host_.run_host = fake_.body();
        place_.keys = keys_;
        place_.data_folder = [this]() -> Result<fs::path> { return home_ / "data"; };
        place_.autostart_folder = [this]() -> Result<fs::path> { return home_ / "autostart"; };
        place_.user_sid = [] { return std::string(kSid); };
        place_.now = [this] { return now(); };
        *rt_.server_url.lock() = server_->origin();
        shell_.runtime = &rt_;
        install_shell_commands(dispatcher_, shell_);
        install_host_commands(dispatcher_, host_);
    }
    void TearDown() override {
        pellwin::stop_host(rt_);
        thread_.stop();
        pool_.join();
    }

    std::uint64_t now() const { return session::unix_now(clock_); }
    Reply call(std::string command, json::Value args = json::Object{}) {
        return test::call_and_wait(dispatcher_, std::move(command), std::move(args));
    }
    std::string error_of(std::string command, json::Value args = json::Object{}) {
        Reply r = call(std::move(command), std::move(args));
        return r.kind == Reply::Kind::error ? r.error : "(answered " + json::to_text(r.value) + ")";
    }
    std::string signed_policy(security::Policy policy) {
        auto envelope = server_->signer().envelope(json::to_text(policy));
        EXPECT_TRUE(envelope);
        return envelope.value_or("");
    }
    security::Policy policy_for(std::string host_id) const {
        security::Policy p;
        p.version = 1;
        p.tenant_id = std::string(kTenant);
        p.client_id = std::string(kClient);
        p.host_id = std::move(host_id);
        p.permissions = 0x1FF;
        p.mode = std::string(security::kModeAskFirst);
        p.revision = 1;
        p.expires_at = now() + 60;
        return p;
    }
    void script(std::string path, unsigned status, std::string body) {
        ASSERT_TRUE(server_->script_answers("POST", std::move(path), {devserver::ScriptedAnswer{status, std::move(body), {}, {}, {}}}));
    }
    std::size_t requests_to(std::string_view path) {
        std::size_t n = 0;
        const auto seen = server_->seen_requests();
        for (const auto& r : *seen)
            if (r.target == path) ++n;
        return n;
    }
    json::Value invitation(std::string token, bool pellwin) {
        return json::Object{{"token", std::move(token)},
                            {"tenantId", std::string(kTenant)},
                            {"clientId", std::string(kClient)},
                            {"issuerKey", server_->signer().issuer_key()},
                            {"pellwin", pellwin}};
    }
    std::string new_token() {
        const std::string token = "token-" + std::to_string(++tokens_);
        server_->accounts().add_enrollment_token(std::string(kTenant), std::string(kClient), SecretBytes(std::string_view(token)));
        return token;
    }
    // The Host task runs once the command has answered.
    void wait_started(std::size_t n) {
        for (int i = 0; i < 10000 && fake_.count() < n; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(fake_.count(), n);
    }
    // A Host running as far as the program can tell.
    void host_running() { *rt_.host_cancel.lock() = async::CancellationToken(); }

    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    ManualClock clock_{std::chrono::system_clock::time_point(
        std::chrono::seconds(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())))};
    std::string server_config_ = json::to_text(json::Value(json::Object{{"server", server_->origin()},
                                                                        {"clientId", std::string(kClient)},
                                                                        {"issuerKey", server_->signer().issuer_key()},
                                                                        {"tenantId", std::string(kTenant)}}));
    velmora::test::TempDir home_;
    std::shared_ptr<velmora::test::MemoryKeyStore> keys_ = std::make_shared<velmora::test::MemoryKeyStore>();
    pellwin_restart::RestartPlace place_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    FakeHost fake_;
    std::vector<std::string> diagnostics_;
    int tokens_ = 0;
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    Dispatcher dispatcher_{[this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); }, thread_.executor()};
    ShellServices shell_;
    pellwin::HostServices host_;
};

TEST_F(InProcessHost, TheGuardsRunInTheirOrder) {
    // An update beats everything, a Host running included.
    host_running();
    {
        auto update = rt_.update_lock.try_write();
        ASSERT_TRUE(update);
        EXPECT_EQ(error_of("resume_host"), "An update is in progress");
        EXPECT_EQ(error_of("start_pellwin"), "An update is in progress");
        EXPECT_EQ(error_of("enroll_host", json::Object{{"invitation", invitation("t", false)}}), "An update is in progress");
    }
    {
        auto start = rt_.host_start_lock.try_write();
        ASSERT_TRUE(start);
        EXPECT_EQ(error_of("resume_host"), "Host is already starting");
        EXPECT_EQ(error_of("start_pellwin"), "Pellwin is already starting");
    }
    EXPECT_EQ(error_of("resume_host"), "Host already running");
    EXPECT_EQ(error_of("start_pellwin"), "Support is already running");
    EXPECT_EQ(error_of("enroll_host", json::Object{{"invitation", invitation("t", false)}}), "Host already running");
    // Every refusal gave both locks back.
    EXPECT_TRUE(rt_.update_lock.try_write());
    EXPECT_TRUE(rt_.host_start_lock.try_write());
    EXPECT_EQ(requests_to("/v1/remote/pellwin") + requests_to("/v1/remote/enroll"), 0u);
}

TEST_F(InProcessHost, AFailedResumeChangesNothing) {
    EXPECT_EQ(error_of("resume_host"), "No such file or directory");
    EXPECT_EQ(*rt_.server_url.lock(), server_->origin());
    EXPECT_FALSE(rt_.host_cancel.lock()->has_value());
    // A file sealed under another key is refused the same way, with the unsealing's text.
    fs::create_directories(home_ / "data");
    std::ofstream(home_ / "data" / "host.dpapi") << "VLS1 not sealed";
    EXPECT_EQ(error_of("resume_host"), "The sealed data is damaged or was sealed for another account");
    EXPECT_EQ(*rt_.server_url.lock(), server_->origin());
    EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(InProcessHost, StopHostDropsTheConsentQuestionsAndAnswersNull) {
    Reply idle = call("stop_host");
    EXPECT_EQ(idle.kind, Reply::Kind::json);
    EXPECT_EQ(idle.value, json::Value(nullptr));
    auto slot = rt_.expect_consent("session-1");
    host_running();
    const async::CancellationToken stop = **rt_.host_cancel.lock();
    EXPECT_EQ(call("stop_host").value, json::Value(nullptr));
    EXPECT_TRUE(stop.is_cancelled());
    EXPECT_FALSE(rt_.host_cancel.lock()->has_value());
    EXPECT_TRUE(rt_.pending_consents.lock()->empty());
    EXPECT_EQ(error_of("consent", json::Object{{"id", "session-1"}, {"permissions", 3}}), "Consent request expired");
}

TEST_F(InProcessHost, TheStoppedEventCarriesTheEndsMessage) {
    struct Case {
        Status ends;
        std::string event;
    };
    const Case cases[] = {
        {Status{}, R"(host-event {"message":"Support closed","type":"stopped"})"},
        {fail(""), R"(host-event {"message":"","type":"stopped"})"},
        {fail("Host credentials were refused"), R"(host-event {"message":"Host credentials were refused","type":"stopped"})"},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        fake_.ends_with = c.ends;
        auto permit = pellwin::pass_start_guards(rt_, pellwin::kHostStartTexts);
        ASSERT_TRUE(permit);
        pellwin::start_host(host_, security::HostConfig{});
        permit = fail("released");
        const auto events = app_->wait_for(++seen);
        ASSERT_EQ(events.size(), seen);
        EXPECT_EQ(events.back(), c.event);
        EXPECT_FALSE(rt_.host_cancel.lock()->has_value());
    }
}

TEST_F(InProcessHost, AnEndingHostLeavesANewerHostsStopInPlace) {
    pellwin::start_host(host_, security::HostConfig{});
    while (fake_.count() < 1) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(call("stop_host").value, json::Value(nullptr));
    // The next start passes once the stop was taken out, before the old Host has ended.
    pellwin::start_host(host_, security::HostConfig{});
    app_->wait_for(1);
    while (fake_.count() < 2) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(rt_.host_cancel.lock()->has_value());
    EXPECT_FALSE(rt_.host_cancel.lock()->value().is_cancelled());
    EXPECT_EQ(error_of("resume_host"), "Host already running");
    // And stop_host still reaches the newer Host.
    call("stop_host");
    EXPECT_EQ(app_->wait_for(2).size(), 2u);
}

TEST_F(InProcessHost, AHostEnrolmentKeepsItsFilesAndResumesAsTheSameHost) {
    Reply enrolled = call("enroll_host", json::Object{{"invitation", invitation(new_token(), false)}});
    ASSERT_EQ(enrolled.kind, Reply::Kind::json) << enrolled.error;
    const std::string host_id = *enrolled.value.find("hostId")->as_string();
    EXPECT_EQ(enrolled.value, json::Value(json::Object{{"hostId", host_id}, {"code", nullptr}, {"pellwin", false}}));
    wait_started(1);
    const security::HostConfig config = fake_.last();
    EXPECT_EQ(config.server, server_->origin());
    EXPECT_EQ(config.tenant_id, kTenant);
    EXPECT_EQ(config.client_id, kClient);
    EXPECT_EQ(config.issuer, server_->signer().issuer_key());
    EXPECT_EQ(config.private_key.size(), 44u);
    EXPECT_FALSE(config.code_expires_at);
    EXPECT_FALSE(config.pellwin);
    EXPECT_EQ(server_->accounts().registration(kTenant, host_id)->name, "PC-7");

    // The files: the configuration sealed as the Host runs with it, a fresh used-grant record.
    auto sealed = pellwin::read_whole_file(home_ / "data" / "host.dpapi");
    ASSERT_TRUE(sealed);
    auto plain = secure_store::unprotect(*keys_, sealed->span());
    ASSERT_TRUE(plain);
    EXPECT_EQ(security::deserialize_host_config(plain->span()), config);
    auto grants_sealed = pellwin::read_whole_file(home_ / "data" / "grants.dpapi");
    ASSERT_TRUE(grants_sealed);
    auto grants_plain = secure_store::unprotect(*keys_, grants_sealed->span());
    ASSERT_TRUE(grants_plain);
    EXPECT_EQ(grants::parse_replay_record(grants_plain->view()),
              (grants::ReplayRecord{1, host_id, config.public_key, 0, {}}));
    EXPECT_FALSE(fs::exists(home_ / "data" / "host.tmp"));

    // Stopped, and started again from the file after the program's server moved on.
    call("stop_host");
    app_->wait_for(1);
    *rt_.server_url.lock() = "https://elsewhere.example";
    Reply resumed = call("resume_host");
    ASSERT_EQ(resumed.kind, Reply::Kind::json) << resumed.error;
    EXPECT_EQ(resumed.value, json::Value(json::Object{{"hostId", host_id}, {"pellwin", false}}));
    EXPECT_EQ(*rt_.server_url.lock(), server_->origin());
    wait_started(2);
    EXPECT_EQ(fake_.last(), config);
}

// The Host's configuration file is replaced whole or not at all: a replacement that fails
// before its rename leaves the file as it was, and nothing of the attempt behind.
TEST(HostConfigFile, AReplacementThatFailsLeavesTheFileAsItWas) {
    velmora::test::TempDir dir;
    const fs::path file = dir / "host.dpapi";
    const std::vector<std::uint8_t> first{1, 2, 3}, second{4, 5, 6, 7};
    ASSERT_TRUE(pellwin::replace_file_synced(file, first));
    ASSERT_TRUE(pellwin::replace_file_synced(file, second));
    EXPECT_EQ(pellwin::read_whole_file(file)->view(), std::string_view("\x04\x05\x06\x07", 4));

    // The temporary file cannot be made: a folder with something in it stands in its place.
    fs::create_directories(dir / "host.tmp" / "x");
    EXPECT_FALSE(pellwin::replace_file_synced(file, first));
    EXPECT_EQ(pellwin::read_whole_file(file)->view(), std::string_view("\x04\x05\x06\x07", 4));
    fs::remove_all(dir / "host.tmp");

    // The rename cannot happen: the name is a folder with something in it.
    const fs::path taken = dir / "taken.dpapi";
    fs::create_directories(taken / "x");
    EXPECT_FALSE(pellwin::replace_file_synced(taken, first));
    EXPECT_TRUE(fs::is_directory(taken / "x"));
    EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
}

TEST_F(InProcessHost, ARunOnceEnrolmentWritesNothing) {
    Reply enrolled = call("enroll_host", json::Object{{"invitation", invitation(new_token(), true)}});
    ASSERT_EQ(enrolled.kind, Reply::Kind::json) << enrolled.error;
    EXPECT_EQ(*enrolled.value.find("pellwin"), json::Value(true));
    wait_started(1);
    EXPECT_EQ(fake_.last().code_expires_at, now() + 1800);
    EXPECT_TRUE(fake_.last().pellwin);
    EXPECT_FALSE(fs::exists(home_ / "data"));
}

TEST_F(InProcessHost, TheInvitationIsAnObjectOrFiveValues) {
    const std::string token = new_token();
    json::Array values{token, std::string(kTenant), std::string(kClient), server_->signer().issuer_key(), true};
    Reply enrolled = call("enroll_host", json::Object{{"invitation", values}});
    EXPECT_EQ(enrolled.kind, Reply::Kind::json) << enrolled.error;
    call("stop_host");
    app_->wait_for(1);
    EXPECT_EQ(error_of("enroll_host", json::Object{{"invitation", json::Array{token}}}).rfind("invalid args `invitation`", 0), 0u);
}

TEST_F(InProcessHost, EachDefectOfTheEnrolmentAnswerHasItsText) {
    const std::string key = server_->signer().issuer_key();
    const std::string good = signed_policy(policy_for("host-9"));
    security::Policy other_client = policy_for("host-9");
    other_client.client_id = "11111111111111111111111111111111";
    const std::string changed_key = key.substr(0, key.size() - 2) + (key[key.size() - 2] == 'A' ? "B=" : "A=");
    struct Case {
        std::string body;
        std::string error;
    };
    const auto body = [&](json::Object o) { return json::to_text(json::Value(std::move(o))); };
    const Case cases[] = {
        {"[]", "Server signing key differs from invitation"},
        {body({{"issuerKey", changed_key}, {"policy", good}}), "Server signing key differs from invitation"},
        {body({{"issuerKey", key}, {"hostId", "host-9"}, {"credential", "c"}}), "Missing policy"},
        {body({{"issuerKey", key}, {"policy", 7}}), "Missing policy"},
        {body({{"issuerKey", key}, {"policy", signed_policy(other_client)}, {"hostId", "host-9"}, {"credential", "c"}}),
         "Enrollment tenant mismatch"},
        {body({{"issuerKey", key}, {"policy", good}}), "Missing host ID"},
        {body({{"issuerKey", key}, {"policy", good}, {"hostId", "host-9"}}), "Missing credential"},
        // A policy for another Host is refused before anything is written.
        {body({{"issuerKey", key}, {"policy", good}, {"hostId", "host-8"}, {"credential", "c"}}), "Enrollment tenant mismatch"},
    };
    for (const Case& c : cases) {
        script("/v1/remote/enroll", 200, c.body);
        EXPECT_EQ(error_of("enroll_host", json::Object{{"invitation", invitation("t", false)}}), c.error) << c.body;
    }
    EXPECT_EQ(fake_.count(), 0u);
    EXPECT_FALSE(fs::exists(home_ / "data"));
    // The code is handed on as the server sent it.
    script("/v1/remote/enroll", 200, body({{"issuerKey", key}, {"policy", good}, {"hostId", "host-9"}, {"credential", "c"}, {"code", json::Array{1, "x"}}}));
    Reply r = call("enroll_host", json::Object{{"invitation", invitation("t", true)}});
    ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
    EXPECT_EQ(*r.value.find("code"), json::Value(json::Array{1, "x"}));
}

TEST_F(InProcessHost, ARunOnceStartAnswersANineDigitCodeAndRunsTheHost) {
    ::setenv("COMPUTERNAME", "", 1);
    host_.pc_name = [] { return os::computer_name(pellwin::kDefaultPcName); };
    Reply r = call("start_pellwin");
    ::unsetenv("COMPUTERNAME");
    ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
    const std::string host_id = *r.value.find("hostId")->as_string();
    const std::string code = *r.value.find("code")->as_string();
    EXPECT_TRUE(pellwin_restart::is_support_code(code)) << code;
    const std::uint64_t expires = *r.value.find("expiresAt")->as_u64();
    EXPECT_EQ(r.value, json::Value(json::Object{{"hostId", host_id}, {"code", code}, {"pellwin", true}, {"expiresAt", expires}}));
    wait_started(1);
    const security::HostConfig config = fake_.last();
    EXPECT_EQ(config.host_id, host_id);
    EXPECT_EQ(config.code_expires_at, expires);
    EXPECT_TRUE(config.pellwin);
    EXPECT_EQ(config.issuer, server_->signer().issuer_key());
    EXPECT_EQ(server_->accounts().registration(kTenant, host_id)->name, "");
    // Nothing on disk, and the program's server left alone.
    EXPECT_FALSE(fs::exists(home_ / "data" / "host.dpapi"));
    EXPECT_EQ(error_of("start_pellwin"), "Support is already running");
}

TEST_F(InProcessHost, EachDefectOfTheRegistrationAnswerHasItsText) {
    const std::string key = server_->signer().issuer_key();
    security::Policy unattended = policy_for("h1");
    unattended.mode = "Unattended";
    security::Policy expiring = policy_for("h1");
    expiring.expires_at = now();
    security::Policy stopped = policy_for("h1");
    stopped.stopped = true;
    security::Policy other_tenant = policy_for("h1");
    other_tenant.tenant_id = "other";
    const auto reply = [&](std::function<void(json::Object&)> change) {
        json::Object o{{"issuerKey", key},           {"policy", signed_policy(policy_for("h1"))}, {"hostId", "h1"},
                       {"expiresAt", now() + 600}, {"code", "123456789"},                       {"credential", "c"}};
        change(o);
        return json::to_text(json::Value(std::move(o)));
    };
    const std::string identity = "Pellwin server identity changed. Download the latest app from your technician.";
    const std::string unverified = "Pellwin policy could not be verified";
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"[1]", identity},
        {reply([](json::Object& o) { o.erase("issuerKey"); }), identity},
        {reply([](json::Object& o) { o.erase("policy"); }), "Missing policy"},
        {reply([](json::Object& o) { o["policy"] = "{}"; }), "missing field `payload` at line 1 column 2"},
        {reply([](json::Object& o) { o.erase("hostId"); }), "Missing host ID"},
        {reply([&](json::Object& o) { o["policy"] = signed_policy(unattended); }), unverified},
        {reply([&](json::Object& o) { o["policy"] = signed_policy(expiring); }), unverified},
        {reply([&](json::Object& o) { o["policy"] = signed_policy(stopped); }), unverified},
        {reply([&](json::Object& o) { o["policy"] = signed_policy(other_tenant); }), unverified},
        {reply([](json::Object& o) { o["hostId"] = "h2"; }), unverified},
        {reply([](json::Object& o) { o["expiresAt"] = -5; }), "Missing code expiry"},
        {reply([](json::Object& o) { o["expiresAt"] = 1.5; }), "Missing code expiry"},
        {reply([](json::Object& o) { o.erase("expiresAt"); }), "Missing code expiry"},
        {reply([&](json::Object& o) { o["expiresAt"] = now() + 1831; }), "(clock)"},
        {reply([](json::Object& o) { o["code"] = 123456789; }), "Missing support code"},
        {reply([](json::Object& o) { o["code"] = "12345678"; }), "Invalid support code"},
        {reply([](json::Object& o) { o["code"] = "1234567890"; }), "Invalid support code"},
        {reply([](json::Object& o) { o["code"] = "12345678a"; }), "Invalid support code"},
        {reply([](json::Object& o) { o.erase("credential"); }), "Missing credential"},
    };
    const std::string clock_text = session::support_code_expiry_error(now() + 1831, now()).error().message();
    for (const Case& c : cases) {
        script("/v1/remote/pellwin", 200, c.body);
        EXPECT_EQ(error_of("start_pellwin"), c.error == "(clock)" ? clock_text : c.error) << c.body;
    }
    script("/v1/remote/pellwin", 404, "{}");
    EXPECT_EQ(error_of("start_pellwin"), "Unable to get a support code (404 Not Found). Please try again or contact your technician.");
    script("/v1/remote/pellwin", 599, "{}");
    EXPECT_EQ(error_of("start_pellwin"),
              "Unable to get a support code (599 <unknown status code>). Please try again or contact your technician.");
    EXPECT_EQ(fake_.count(), 0u);
    // 1830 seconds ahead is still this PC's clock, and an empty credential is one.
    script("/v1/remote/pellwin", 200, reply([&](json::Object& o) {
               o["expiresAt"] = now() + 1830;
               o["credential"] = "";
           }));
    Reply r = call("start_pellwin");
    ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
    EXPECT_EQ(*r.value.find("expiresAt"), json::Value(now() + 1830));
}

TEST_F(InProcessHost, ASecondRunOnceStartWhileTheFirstWaitsIsRefused) {
    ASSERT_TRUE(server_->script_answers("POST", "/v1/remote/pellwin", {devserver::ScriptedAnswer{503, "{}", {}, {}, 1500ms}}));
    std::promise<Reply> first;
    auto answered = first.get_future();
    std::thread caller([&] { first.set_value(call("start_pellwin")); });
    while (requests_to("/v1/remote/pellwin") == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(error_of("start_pellwin"), "Pellwin is already starting");
    EXPECT_EQ(error_of("resume_host"), "Host is already starting");
    caller.join();
    EXPECT_EQ(answered.get().error,
              "Unable to get a support code (503 Service Unavailable). Please try again or contact your technician.");
}

TEST_F(InProcessHost, AStopDuringAnEnrolmentDoesNotKeepItsHostFromStarting) {
    // The server holds its answer, so that the stop comes while the enrolment waits for it.
    const std::string answer = json::to_text(json::Value(json::Object{{"issuerKey", server_->signer().issuer_key()},
                                                                      {"policy", signed_policy(policy_for("host-9"))},
                                                                      {"hostId", "host-9"},
                                                                      {"credential", "c"}}));
    ASSERT_TRUE(server_->script_answers("POST", "/v1/remote/enroll", {devserver::ScriptedAnswer{200, answer, {}, {}, 1500ms}}));
    std::promise<Reply> enrolling;
    auto answered = enrolling.get_future();
    std::thread caller([&] { enrolling.set_value(call("enroll_host", json::Object{{"invitation", invitation("t", true)}})); });
    bool asked = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !asked && std::chrono::steady_clock::now() < until;) {
        if (auto seen = server_->seen_requests())
            asked = std::ranges::any_of(*seen, [](const devserver::SeenRequest& r) { return r.target == "/v1/remote/enroll"; });
        if (!asked) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(asked) << "the enrolment never reached the server";
    EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout) << "the enrolment did not wait for its answer";
    EXPECT_EQ(call("stop_host").value, json::Value(nullptr));
    caller.join();
    EXPECT_EQ(answered.get().kind, Reply::Kind::json);
    wait_started(1);
    EXPECT_TRUE(rt_.host_cancel.lock()->has_value());
}

class AfterRestart : public InProcessHost {
protected:
    // The marker and the saved details the consented restart left, for the Host `saved` of the
    // server's own registration.
    void leave_restart(const security::HostConfig& saved, std::string marker_host) {
        ASSERT_TRUE(pellwin_restart::write_relaunch_marker(place_, marker_host, "session-4"));
        auto text = security::serialize_host_config(saved);
        ASSERT_TRUE(text);
        ASSERT_TRUE(pellwin_restart::save_resume_state(place_, text->span()));
    }
    // A run-once Host the server knows, as the interrupted session's Host was.
    security::HostConfig registered() {
        Reply r = call("start_pellwin");
        EXPECT_EQ(r.kind, Reply::Kind::json) << r.error;
        wait_started(++starts_);
        security::HostConfig config = fake_.last();
        call("stop_host");
        app_->wait_for(++stops_);
        return config;
    }
    bool files_gone() const {
        return !fs::exists(home_ / "data" / pellwin_restart::kMarkerFileName) &&
               !fs::exists(home_ / "data" / pellwin_restart::kStateFileName);
    }
    std::size_t stops_ = 0;
    std::size_t starts_ = 0;
};

TEST_F(AfterRestart, TheSameHostResumesWithAFreshCode) {
    const security::HostConfig saved = registered();
    leave_restart(saved, saved.host_id);
    const std::size_t registrations = requests_to("/v1/remote/pellwin");
    Reply r = call("start_pellwin");
    ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
    const std::string code = *r.value.find("code")->as_string();
    const std::uint64_t expires = *r.value.find("expiresAt")->as_u64();
    EXPECT_EQ(r.value, json::Value(json::Object{{"hostId", saved.host_id},
                                                {"code", code},
                                                {"pellwin", true},
                                                {"expiresAt", expires},
                                                {"reconnect", true},
                                                {"message", "Your technician is reconnecting after the restart."}}));
    EXPECT_EQ(requests_to("/v1/remote/pellwin"), registrations);
    wait_started(2);
    security::HostConfig expected = saved;
    expected.code_expires_at = expires;
    EXPECT_EQ(fake_.last(), expected);
    EXPECT_TRUE(files_gone());
    EXPECT_TRUE(diagnostics_.empty());
}

TEST_F(AfterRestart, AFailedResumeRegistersANewHost) {
    const security::HostConfig saved = registered();
    struct Case {
        std::function<void(security::HostConfig&, std::string&)> change;
        std::string diagnostic;
    };
    const Case cases[] = {
        {[](security::HostConfig&, std::string& marker) { marker = "another-host"; },
         "Saved connection details do not match the restart marker"},
        {[](security::HostConfig& c, std::string&) { c.tenant_id = "other"; }, "Saved connection details do not match this build"},
        {[](security::HostConfig& c, std::string&) { c.issuer = "another key"; }, "Saved connection details do not match this build"},
        {[](security::HostConfig& c, std::string&) { c.credential = SecretBytes(std::string_view("wrong")); },
         "The support server would not resume this session (401). Unknown Host or wrong secret"},
    };
    for (const Case& c : cases) {
        security::HostConfig changed = saved;
        std::string marker = saved.host_id;
        c.change(changed, marker);
        leave_restart(changed, marker);
        diagnostics_.clear();
        Reply r = call("start_pellwin");
        ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
        EXPECT_EQ(r.value.find("reconnect"), nullptr);
        EXPECT_NE(*r.value.find("hostId")->as_string(), saved.host_id);
        EXPECT_EQ(diagnostics_, std::vector<std::string>{"Pellwin could not resume after its own restart: " + c.diagnostic});
        EXPECT_TRUE(files_gone());
        call("stop_host");
        app_->wait_for(++stops_);
    }
    // A marker without saved details says so; saved details without a marker go silently.
    ASSERT_TRUE(pellwin_restart::write_relaunch_marker(place_, saved.host_id, "session-4"));
    diagnostics_.clear();
    EXPECT_EQ(call("start_pellwin").kind, Reply::Kind::json);
    EXPECT_EQ(diagnostics_, std::vector<std::string>{
                                "Pellwin could not resume after its own restart: no saved connection details were found"});
    call("stop_host");
    app_->wait_for(++stops_);
    auto text = security::serialize_host_config(saved);
    ASSERT_TRUE(pellwin_restart::save_resume_state(place_, text->span()));
    diagnostics_.clear();
    EXPECT_EQ(call("start_pellwin").value.find("reconnect"), nullptr);
    EXPECT_TRUE(diagnostics_.empty());
    EXPECT_TRUE(files_gone());
}

TEST_F(AfterRestart, ARefusedStartLeavesTheRestartFilesInPlace) {
    const security::HostConfig saved = registered();
    leave_restart(saved, saved.host_id);
    host_running();
    EXPECT_EQ(error_of("start_pellwin"), "Support is already running");
    EXPECT_TRUE(fs::exists(home_ / "data" / pellwin_restart::kMarkerFileName));
    EXPECT_TRUE(fs::exists(home_ / "data" / pellwin_restart::kStateFileName));
}

}  // namespace
}  // namespace velmora::desktop
