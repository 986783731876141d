// The server's work in a heartbeat answer on arbitrary JSON: the answer
// through the dispatch with the real handlers of `enrollment`, `wakes`,
// `jobs`, `commands`, `power`, `renames`, `powerJobs` and `actions`, for the
// fixed identity and this run's issuer, against a stand-in server, with tasks
// that record instead of acting (wake packets, command runs, power requests,
// scheduled jobs, renames, Ctrl+Alt+Delete and restarts; a script run is
// recorded at its audit line, which is refused so nothing runs). No crash;
// nothing held beyond a multiple of the answer; nothing acted on, enrolled or
// assigned that does not come from an envelope this run's issuer signed and
// the answer carried; `consumed` loses only what its pruning rule drops and
// gains only the steps' keys of such envelopes.
//
// Input: a selector byte (bit 0: the Host not enrolled; 1: a live session
// "s-1" with "tech-1" in control beside "tech-2"; 2: an approved enrolment
// offer kept on disk; 3: every save of the identity fails; 4: paused locally;
// 5: embedded; 6: a scheduled job recorded as still running; 7: the PC in a
// domain), then the answer's JSON text, in which these marks (with their
// quotes) stand for envelopes the issuer signed: "$POLICY", "$ASKFIRST" and
// "$STOPPED" (Host policies: Unattended, AskFirst, stopped), "$RECEIPT" (of
// the kept offer), "$ASSIGNMENT", "$WAKE", "$JOB" (its script is
// "Get-Date\r\n"), "$COMMAND", "$ZSH" (a zsh command), "$POWER",
// "$PWPOWER" (a restart carrying the PC's password sealed for this Host, as a
// PC that is not enrolled takes it), "$RENAME", "$POWERJOB", "$SAS" and
// "$RESTART" (Host actions for "s-1" asked by "tech-1"; "$WATCHED" is one
// asked by "tech-2").
//
// The stand-in server answers each request with the next item of the
// answer's member "$server" (an array): a number is that status, with an
// acknowledgement echoing the request when it is 2xx; an object is a 200
// with that body; anything else loses the request. Past the list every
// request is answered 200 with the echo.

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/crypto/sha256.hpp"
#include "engine/core/hex.hpp"
#include "engine/json/value.hpp"
#include "fuzz/fixed_keys.hpp"
#include "fuzz/held_memory.hpp"
#include "fuzz/support/fixed_daemon.hpp"
#include "fuzz/support/host_policy.hpp"
#include "fuzz/support/marks.hpp"
#include "fuzz/support/pc_password_host.hpp"
#include "fuzz/support/run_issuer.hpp"
#include "fuzz/support/scratch_folder.hpp"
#include "host/daemon/command_intake.hpp"
#include "host/daemon/dispatch.hpp"
#include "host/daemon/enrollment_receipts.hpp"
#include "host/daemon/host_actions_step.hpp"
#include "host/daemon/power_jobs_step.hpp"
#include "host/daemon/power_requests_step.hpp"
#include "host/daemon/renames_step.hpp"
#include "host/daemon/script_jobs.hpp"
#include "host/daemon/wake_requests.hpp"
#include "host/enrollment/staging.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/state_files.hpp"
#include "tests/host/worker/recording_desktop.hpp"

namespace {

using namespace velmora;
namespace asio = boost::asio;

constexpr std::uint64_t kNow = 1'000'000;
constexpr std::string_view kScript = "Get-Date\r\n";
constexpr std::string_view kNewName = "FRONT-DESK-2";
constexpr std::string_view kRequestKey = "0123456789abcdef0123456789abcdef";

// The identity's key is a real one, so that a power request can carry its PC password sealed for it.
const fuzzing::PcPasswordHost& host() {
    static const fuzzing::PcPasswordHost h{kNow - 3600};
    return h;
}

// One kind of signed work: the word of its server routes and the ids whose envelopes the issuer signed.
struct SignedItem {
    std::string route;  // "power", "renames", …
    std::string id;
    std::string envelope;
};

struct Work {
    std::string policy = fuzzing::signed_host_policy("Unattended", false, kNow + 60);
    std::string ask_first = fuzzing::signed_host_policy("AskFirst", false, kNow + 60);
    std::string stopped = fuzzing::signed_host_policy("Unattended", true, kNow + 60);
    enrollment::EnrollmentOffer kept{1,      "host-enrollment", "offer-1", "t",   "h",          host().public_key,
                                     "s-1",  "Tech",            "c",       "Client", "Unattended", 0x1FF,
                                     1,      kNow + 100};
    std::string receipt, assignment;
    std::string password_nonce;  // of the password "$PWPOWER" carries
    std::vector<power::MacAddress> wake_macs{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {0x02, 0, 0, 0, 0, 1}};
    std::map<std::string, SignedItem> items;  // by mark

    std::string sign(const json::Object& payload) {
        return fuzzing::run_issuer().envelope(json::to_text(json::Value(payload)));
    }
    void add(std::string mark, std::string route, std::string id, const json::Object& payload) {
        items[std::move(mark)] = SignedItem{std::move(route), std::move(id), sign(payload)};
    }
    json::Object addressed(std::string purpose, const std::string& id) {
        return json::Object{{"version", 1},     {"purpose", std::move(purpose)}, {"id", id},
                            {"tenantId", "t"},  {"clientId", "c"},               {"hostId", "h"},
                            {"hostKey", host().public_key}, {"policyVersion", 1}, {"expiresAt", kNow + 60},
                            {"requestedBy", "Ana"}};
    }

    Work() {
        receipt = fuzzing::run_issuer().envelope(json::to_text(enrollment::EnrollmentReceipt{
            1, "host-enrollment-accepted", kept.id, "t", "h", "c", kept.policy_version, kNow + 50}));
        assignment = fuzzing::run_issuer().envelope(json::to_text(enrollment::AssignmentOffer{
            1, "host-assignment", "assign-1", "t", "h", host().public_key, "Admin", "c", "Client", "Unattended",
            0x1FF, 1, kNow + 600}));

        const std::string wake_id(32, 'a');
        add("$WAKE", "wakes", wake_id,
            json::Object{{"version", 1},    {"purpose", "olvenar-wake"}, {"id", wake_id},
                         {"tenantId", "t"}, {"hostId", "h"},             {"hostKey", host().public_key},
                         {"targetId", "pc-9"}, {"macs", json::Array{"00-1A-2b-3C-4d-5E", "02-00-00-00-00-01"}},
                         {"expiresAt", kNow + 60}});

        const std::string job_id(32, 'b');
        const json::Object statement{{"version", 1},       {"purpose", "olvenar-script"}, {"tenantId", "t"},
                                     {"id", "entry-1"},    {"name", "Date"},              {"shell", "powerShell"},
                                     {"sha256", hex::encode(crypto::sha256(kScript))}, {"revision", 3}};
        json::Object run = addressed("olvenar-script-job", job_id);
        run["shell"] = "powerShell";
        run["script"] = sign(statement);
        run["timeout"] = 300;
        run["runAt"] = kNow;
        run["expiresAt"] = kNow + 120;
        add("$JOB", "jobs", job_id, run);

        const auto command = [&](std::string mark, char c, std::string shell) {
            const std::string id = std::string(8, c) + "-" + std::string(4, c) + "-" + std::string(4, c) + "-" +
                                   std::string(4, c) + "-" + std::string(12, c);
            const std::string text = "Get-Service";
            json::Object o = addressed("olvenar-command", id);
            o["kind"] = "command";
            o["shell"] = std::move(shell);
            o["runAs"] = "system";
            o["sha256"] = hex::encode(crypto::sha256(text));
            o["text"] = text;
            o["timeout"] = 60;
            o["startBy"] = kNow + 300;
            o["expiresAt"] = kNow + 100;
            o["technicianId"] = "tech-1";
            o["grantId"] = "grant-1";
            o["targetCount"] = 1;
            o["notice"] = false;
            add(std::move(mark), "commands", id, o);
        };
        command("$COMMAND", 'c', "powershell");
        command("$ZSH", 'e', "zsh");

        const std::string power_id(32, 'd');
        json::Object power = addressed("olvenar-power", power_id);
        power["kind"] = "restart";
        add("$POWER", "power", power_id, power);
        const std::string label = *pc_password::power_request_label(kRequestKey);
        const std::string sealed = host().seal(label, kNow - 10);
        auto opened = pc_password::open_sealed_password(host().keys.private_key.span(), "t", "h", label, sealed);
        if (!opened) std::abort();
        password_nonce = opened->nonce;
        const std::string with_password_id(32, '7');
        power["id"] = with_password_id;
        power["passwordSeal"] = sealed;
        power["requestKey"] = std::string(kRequestKey);
        add("$PWPOWER", "power", with_password_id, power);

        const std::string rename_id(32, 'e');
        json::Object rename = addressed("olvenar-rename", rename_id);
        rename["platform"] = "windows";
        rename["name"] = std::string(kNewName);
        add("$RENAME", "renames", rename_id, rename);

        const std::string job_of_power_id(32, 'f');
        json::Object job_of_power = addressed("olvenar-power-job", job_of_power_id);
        job_of_power["kind"] = "restart";
        job_of_power["onlyIfNeeded"] = false;
        add("$POWERJOB", "power-jobs", job_of_power_id, job_of_power);

        const auto action = [&](std::string mark, char c, std::string kind, std::string by) {
            const std::string id(32, c);
            add(std::move(mark), "actions", id,
                json::Object{{"version", 1},          {"purpose", "olvenar-host-action"}, {"id", id},
                             {"tenantId", "t"},       {"hostId", "h"},  {"hostKey", host().public_key},
                             {"sessionId", "s-1"},    {"kind", std::move(kind)},          {"policyVersion", 1},
                             {"expiresAt", kNow + 60}, {"requestedBy", std::move(by)}});
        };
        action("$SAS", '1', "sas", "tech-1");
        action("$RESTART", '2', "restart", "tech-1");
        action("$WATCHED", '3', "sas", "tech-2");
    }

    // The item of `route` with `id`, or null.
    const SignedItem* find(std::string_view route, std::string_view id) const {
        for (const auto& [mark, item] : items)
            if (item.route == route && item.id == id) return &item;
        return nullptr;
    }
};

Work& work() {
    static Work w;
    return w;
}

std::string substitute(std::string text) {
    std::vector<fuzzing::Mark> marks = {{"\"$POLICY\"", &work().policy},
                                        {"\"$ASKFIRST\"", &work().ask_first},
                                        {"\"$STOPPED\"", &work().stopped},
                                        {"\"$RECEIPT\"", &work().receipt},
                                        {"\"$ASSIGNMENT\"", &work().assignment}};
    std::vector<std::string> quoted;
    quoted.reserve(work().items.size());
    for (const auto& [mark, item] : work().items) {
        quoted.push_back("\"" + mark + "\"");
        marks.emplace_back(quoted.back(), &item.envelope);
    }
    return fuzzing::replace_marks(std::move(text), marks);
}

// What the recording tasks were asked to do.
struct Acted {
    std::vector<std::vector<power::MacAddress>> wakes;
    std::vector<std::string> commands, scripts, power, power_jobs, names, authorized;
    int sas = 0, restarts = 0;
};
Acted acted;

// The Host's audit log: a script run is recorded, and refused, at its audit line, so the script
// never runs; the Host actions' authorisations are recorded.
struct AuditLog final : audit::EventLog {
    static std::string field(std::string_view line, std::string_view name) {
        const std::size_t at = line.find(name);
        if (at == std::string_view::npos) return {};
        const std::string_view rest = line.substr(at + name.size());
        return std::string(rest.substr(0, rest.find(' ')));
    }
    Status write(const audit::EventRecord& event) override {
        const std::string_view line = event.message;
        if (line.find(" event=manage.script ") != std::string_view::npos) {
            acted.scripts.push_back(field(line, " job="));
            return fail("Scripts are recorded, not run, here");
        }
        if (line.starts_with("Authorized ")) acted.authorized.emplace_back(line);
        return {};
    }
};

struct RecordingNaming final : os::ComputerNaming {
    bool joined = false;
    Result<bool> domain_joined() override { return joined; }
    Status set_computer_name(std::string_view name) override {
        acted.names.emplace_back(name);
        return {};
    }
};

// The stand-in server of one answer.
struct Server {
    const json::Array* script = nullptr;
    std::size_t next = 0;

    using Chunk = Result<std::optional<std::string>>;
    static asio::awaitable<Chunk> body_of(std::shared_ptr<std::optional<std::string>> left) {
        std::optional<std::string> chunk;
        chunk.swap(*left);
        co_return chunk;
    }
    static daemon::ApiAnswer answer(std::uint16_t status, std::string body) {
        daemon::ApiAnswer a;
        a.status = status;
        auto left = std::make_shared<std::optional<std::string>>(std::move(body));
        a.body = [left] { return body_of(left); };
        return a;
    }
    // The acknowledgement a server gives the request it signed: the envelope or the name echoed.
    static std::string echo(std::string_view url) {
        constexpr std::string_view kBase = "/v1/remote/hosts/h/";
        const std::size_t at = url.find(kBase);
        if (at == std::string_view::npos) return "{}";
        std::string_view rest = url.substr(at + kBase.size());
        const std::string_view route = rest.substr(0, rest.find('/'));
        rest.remove_prefix(std::min(rest.size(), route.size() + 1));
        const std::string_view id = rest.substr(0, rest.find('/'));
        if (rest.substr(id.size()) != "/accept") return "{}";
        json::Object ack{{"accepted", true}};
        if (const SignedItem* item = work().find(route, id)) {
            ack["signed"] = item->envelope;
            ack["signedRequest"] = item->envelope;
            ack["name"] = std::string(kNewName);
        }
        return json::to_text(json::Value(std::move(ack)));
    }

    Result<daemon::ApiAnswer> take(const daemon::ApiRequest& request) {
        if (script == nullptr || next >= script->size()) return answer(200, echo(request.url));
        const json::Value& item = (*script)[next++];
        if (const json::Value* n = item.is_number() ? &item : nullptr) {
            const auto status = n->as_u64();
            if (!status || *status > 999) return fail("The stand-in server lost the request");
            const auto code = static_cast<std::uint16_t>(*status);
            return answer(code, code >= 200 && code <= 299 ? echo(request.url) : "{}");
        }
        if (item.is_object()) return answer(200, json::to_text(item));
        return fail("The stand-in server lost the request");
    }
};

asio::awaitable<Result<daemon::ApiAnswer>> exchange(Server* server, const daemon::ApiRequest& request) {
    co_return server->take(request);
}

const state::HostStorage& storage() {
    static fuzzing::FixedKeys keys;
    static const state::HostStorage s{fuzzing::scratch_folder("server-work-fuzz"), {}, state::Services{&keys}};
    return s;
}

const std::vector<identity::Consumed> kConsumed = {
    {"job:1", kNow + 10}, {"cmd:1", kNow - 5},  {"s-1", kNow - 1}, {"s-2", 10},           {"rename:1", kNow - 1},
    {"power-job:1", 1},   {"pw:1", kNow},       {"action:1", 0},   {"power:1", kNow + 100}};

// The consumed keys a step may add for a signed item: its prefix and the item's route (a used PC
// password's is its nonce, below).
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kConsumedKeys = {{{"job:", "jobs"},
                                                                                         {"cmd:", "commands"},
                                                                                         {"power:", "power"},
                                                                                         {"rename:", "renames"},
                                                                                         {"power-job:", "power-jobs"},
                                                                                         {"action:", "actions"}}};

// Whether the answer's text carried the envelope (as a JSON string).
bool carried_text(const std::string& text, const std::string& envelope) {
    return text.find(json::to_text(json::Value(envelope))) != std::string::npos;
}
// Whether it carried the envelope of the item of `route` with `id`.
bool carried(const std::string& text, std::string_view route, std::string_view id) {
    const SignedItem* item = work().find(route, id);
    return item != nullptr && carried_text(text, item->envelope);
}
// Whether a consumed key a step added names a signed item the answer carried.
bool signed_key(const std::string& text, std::string_view key) {
    if (key == "pw:" + work().password_nonce) return carried_text(text, work().items.at("$PWPOWER").envelope);
    return std::any_of(kConsumedKeys.begin(), kConsumedKeys.end(), [&](const auto& k) {
        return key.starts_with(k.first) && carried(text, k.second, key.substr(k.first.size()));
    });
}

// The session "s-1" running on a desktop, with "tech-1" in control and "tech-2" watching.
void start_live_session(daemon::Daemon& d) {
    daemon::LiveSession& s = d.session.emplace();
    s.id = "s-1";
    s.grant.tenant_id = "t";
    s.grant.client_id = "c";
    s.grant.host_id = "h";
    s.grant.host_key = host().public_key;
    s.grant.session_id = "s-1";
    s.grant.policy_version = 1;
    s.grant.permissions = 0x1FF;
    s.facts.target = security::WindowsTarget{2, "epoch-of-2"};
    *s.desktop->lock() = std::make_shared<worker::testing::RecordingDesktop>();
    *s.control->participants.lock() = {{"tech-1", "Ana", true, true}, {"tech-2", "Ben", false, false}};
}

// The handlers as the daemon's start installs them, with the recording tasks and the setups of this run.
void install_handlers(daemon::Daemon& d, bool domain_joined) {
    const auto naming = std::make_shared<RecordingNaming>();
    naming->joined = domain_joined;
    const daemon::RetryWait no_wait = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
    auto& h = d.handlers;
    h.enrollment = daemon::advance_enrollment;
    h.wakes = [](daemon::Daemon& dd, const json::Value* wakes) -> asio::awaitable<Status> {
        daemon::handle_wake_requests(dd, wakes,
                                     [](std::vector<power::MacAddress> macs) { acted.wakes.push_back(macs); });
        co_return Status{};
    };
    h.jobs = daemon::handle_script_jobs;
    h.commands = daemon::take_command_offers;
    h.cancel_runs = daemon::cancel_command_runs;
    h.deferred_offer_texts = [](daemon::Daemon& dd) { return commands::deferred_offer_texts(dd.kept_offers); };
    h.power = [](daemon::Daemon& dd, const json::Value* list) -> asio::awaitable<Status> {
        const daemon::PowerRequestStarter start = [](const asio::any_io_executor&, daemon::Daemon&,
                                                     identity::Config, power::Offer request, std::string) {
            acted.power.push_back(request.id);
        };
        co_return co_await daemon::handle_power_requests(dd, list, start);
    };
    const daemon::RenameSetup renames{naming, d.log, no_wait};
    h.renames = [renames](daemon::Daemon& dd, const json::Value* list) -> asio::awaitable<Status> {
        co_return co_await daemon::handle_renames(dd, list, renames);
    };
    h.power_jobs = [](daemon::Daemon& dd, const json::Value* list) -> asio::awaitable<Status> {
        const daemon::PowerJobStarter start = [](const asio::any_io_executor&, daemon::Daemon&, identity::Config,
                                                 power_jobs::Offer job, std::string) {
            acted.power_jobs.push_back(job.id);
        };
        co_return co_await daemon::handle_power_jobs(dd, list, start);
    };
    daemon::HostActionSetup actions;
    actions.send_ctrl_alt_delete = [](const security::WindowsTarget&) -> Status {
        ++acted.sas;
        return {};
    };
    actions.request_gentle_restart = []() -> Status {
        ++acted.restarts;
        return {};
    };
    h.actions = [actions](daemon::Daemon& dd, const json::Value* list) -> asio::awaitable<Status> {
        co_return co_await daemon::handle_host_actions(dd, list, actions);
    };
}

// Every task started for an item the issuer signed and the answer carried.
void check_acted(const std::string& text) {
    for (const auto& macs : acted.wakes)
        if (macs != work().wake_macs || !carried(text, "wakes", work().items.at("$WAKE").id)) std::abort();
    const auto traced = [&](const std::vector<std::string>& ids, std::string_view route) {
        for (const std::string& id : ids)
            if (!carried(text, route, id)) std::abort();
    };
    traced(acted.commands, "commands");
    traced(acted.scripts, "jobs");
    traced(acted.power, "power");
    traced(acted.power_jobs, "power-jobs");
    for (const std::string& name : acted.names)
        if (name != kNewName || !carried(text, "renames", work().items.at("$RENAME").id)) std::abort();
    // Each action carried out was authorised first, for a signed action of its kind asked by the one in control.
    if (acted.sas + acted.restarts > static_cast<int>(acted.authorized.size())) std::abort();
    for (const std::string& line : acted.authorized) {
        const std::string id = AuditLog::field(line, " action=");
        const bool sas = line.starts_with("Authorized sas:");
        const std::string mark = sas ? "$SAS" : "$RESTART";
        if (id != work().items.at(mark).id || !carried(text, "actions", id)) std::abort();
        if (!sas && !line.starts_with("Authorized restart:")) std::abort();
    }
    const bool policy_carried = carried_text(text, work().policy) || carried_text(text, work().ask_first) ||
                                carried_text(text, work().stopped);
    if (!policy_carried) {
        // Without a policy the issuer signed nothing past the enrolment runs.
        if (!acted.wakes.empty() || !acted.commands.empty() || !acted.scripts.empty() || !acted.power.empty() ||
            !acted.power_jobs.empty() || !acted.names.empty() || !acted.authorized.empty())
            std::abort();
    }
}

void run(const std::string& text, const json::Value& answer, std::uint8_t selector) {
    const bool pending = (selector & 1) != 0, live = (selector & 2) != 0, kept = (selector & 4) != 0;
    const bool saves_fail = (selector & 8) != 0;
    static ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
    static AuditLog log;
    acted = Acted{};

    const state::HostStorage& store = storage();
    if (!state::remove_state_file(store, state::kApprovedEnrollmentFile)) std::abort();
    if (!state::remove_state_file(store, state::kPowerJobFile)) std::abort();
    if (kept && !state::write_approved_enrollment(store, work().kept)) std::abort();
    if ((selector & 0x40) != 0 &&
        !state::write_power_job(store, power_jobs::Running{std::string(32, '9'), kNow + 100}))
        std::abort();

    Server server;
    if (const json::Value* script = answer.is_object() ? answer.find("$server") : nullptr)
        server.script = script->as_array();

    asio::io_context io;
    {
        fuzzing::HeldMemory held;
        daemon::Daemon d;
        fuzzing::fixed_daemon(d, clock);
        d.config.public_key = host().public_key;
        d.config.private_key = host().private_key();
        d.config.pc_password = host().verifier;
        d.config.server = "https://host-api.test";
        d.config.credential = SecretBytes(std::string_view("secret"));
        d.config.revision = 1;
        d.config.grant_watermark = 5;
        d.config.consumed = kConsumed;
        d.config.pending = pending;
        if (pending) {
            d.config.code = "123456789";
            d.config.code_expires = kNow + 600;
        }
        d.storage = &store;
        d.log = &log;
        d.paused = (selector & 0x10) != 0;
        d.embedded = (selector & 0x20) != 0;
        // The blocking jobs run where they are handed over, and every wait is none.
        d.pool = [](std::function<void()> job) { job(); };
        d.times.wait = [](std::chrono::steady_clock::duration) { return std::chrono::steady_clock::duration{}; };
        d.client.exchange = [&server](const daemon::ApiRequest& request) { return exchange(&server, request); };
        d.steps.save_identity = [saves_fail](daemon::Daemon&) -> Status {
            if (saves_fail) return fail("Saves fail in this run");
            return {};
        };
        d.steps.run_command = [](daemon::Daemon&, commands::VerifiedCommand command, commands::RegisteredRun) {
            acted.commands.push_back(command.offer.id);
        };
        if (live) start_live_session(d);

        install_handlers(d, (selector & 0x80) != 0);

        fuzzing::run_to_end(io, [&]() -> asio::awaitable<void> { (void)co_await daemon::dispatch_answer(d, answer); });
        if (d.session) d.session->desktop->lock()->reset();

        // Enrolled only by the receipt of the kept offer, assigned only by the signed assignment.
        const json::Value* enrollment = answer.is_object() ? answer.find("enrollment") : nullptr;
        const auto sent = [&](std::string_view key) -> const std::string* {
            const json::Value* m = enrollment != nullptr && enrollment->is_object() ? enrollment->find(key) : nullptr;
            return m != nullptr ? m->as_string() : nullptr;
        };
        if (pending && !d.config.pending) {
            const std::string* receipt = sent("signedReceipt");
            if (!kept || receipt == nullptr || *receipt != work().receipt) std::abort();
        }
        if (pending && !kept) {
            auto approved = state::read_approved_enrollment(store);
            if (!approved) std::abort();
            const std::string* request = sent("signedRequest");
            if (*approved && (request == nullptr || *request != work().assignment)) std::abort();
        }

        // `consumed`: the pruning rule's survivors in order, then the keys of signed items the answer carried.
        for (std::size_t next = fuzzing::kept_consumed(kConsumed, d.config, kNow); next < d.config.consumed.size();
             ++next)
            if (!signed_key(text, d.config.consumed[next].key)) std::abort();
        fuzzing::check_held(held, text.size(), 32, 1 << 18);
    }

    check_acted(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    (void)work();
    (void)storage();
    const std::string text = substitute(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    auto parsed = json::from_text<json::Value>(text);
    if (!parsed) return 0;
    run(text, *parsed, data[0]);
    return 0;
}
