// The route table and the calls of the test hooks, which run each on the server's own thread; apart
// from the connections' code, so that neither source takes as much memory to compile as both did.

#include "tools/devserver/dev_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>
#include <time.h>

#include <future>

#include "engine/json/json.hpp"
#include "tools/devserver/ai_summary_routes.hpp"
#include "tools/devserver/policy_routes.hpp"
#include "tools/devserver/psa_routes.hpp"
#include "tools/devserver/colleague_routes.hpp"
#include "tools/devserver/my_script_routes.hpp"
#include "tools/devserver/record_routes.hpp"

namespace velmora::devserver {
namespace {

// Body of a POST to /v1/test/faults, copied member by member into Faults. The relay's two routes
// look at the faults near their start, and a stall comes before another answer: with refuse_relay
// 503 and stall_relay true, an opening hangs and the 503 is not sent.
struct FaultsRecord {
    // Zero means no refusal. Another value is cast to the HTTP status that relay_opening refuses
    // with, before it looks at the session id, so 503 turns away valid and invalid sessions alike.
    std::uint16_t refuse_relay = 0;
    bool stall_relay = false;
    bool stall_lookup = false;
};
constexpr auto json_schema(std::type_identity<FaultsRecord>) {
    using namespace json;
    return record<FaultsRecord>("struct FaultsRecord", field("refuseRelay", &FaultsRecord::refuse_relay, kDefault),
                                field("stallRelay", &FaultsRecord::stall_relay, kDefault),
                                field("stallLookup", &FaultsRecord::stall_lookup, kDefault));
}

// Body of a POST to /v1/test/relay-origin, the answer that takes the place of the JSON
// relay_origin would build. The text in body goes out as given under the type application/json,
// without a check that it parses, so a test can send a malformed answer too.
struct LookupRecord {
    std::uint16_t status = 200;
    std::string body;
    // Left empty, no Location header is set. Together with a status such as 302 it makes the
    // lookup answer with a redirect.
    std::string location;
};
constexpr auto json_schema(std::type_identity<LookupRecord>) {
    using namespace json;
    return record<LookupRecord>("struct LookupRecord", field("status", &LookupRecord::status, kDefault),
                                field("body", &LookupRecord::body), field("location", &LookupRecord::location, kDefault));
}

// Body of a POST to /v1/test/drop. The side stays text here and the handler compares it exactly,
// so "viewer" and "host" pass while "Host" gets a 400.
struct DropRecord {
    std::string session;
    std::string side;
};
constexpr auto json_schema(std::type_identity<DropRecord>) {
    using namespace json;
    return record<DropRecord>("struct DropRecord", field("session", &DropRecord::session),
                              field("side", &DropRecord::side));
}

// How a HEAD of /downloads/<name> answers from now on; `withdraw` takes the file away again.
struct DownloadOfferRecord {
    std::string name;
    std::uint16_t status = 200;
    // No value and an empty string differ: without a value the answer has no content-type line,
    // while an empty string sends the header with nothing after it.
    std::optional<std::string> content_type;
    bool withdraw = false;
};
constexpr auto json_schema(std::type_identity<DownloadOfferRecord>) {
    using namespace json;
    return record<DownloadOfferRecord>("struct DownloadOfferRecord", field("name", &DownloadOfferRecord::name),
                                       field("status", &DownloadOfferRecord::status, kDefault),
                                       field("contentType", &DownloadOfferRecord::content_type),
                                       field("withdraw", &DownloadOfferRecord::withdraw, kDefault));
}

}  // namespace

// Three separate loads, so the counts need not belong to one moment while the server is running.
// Lookups and relay openings are counted on entry to their handlers, which means stalled and
// refused ones are included.
Stats DevServer::stats() const { return Stats{connections_.load(), lookups_.load(), relay_openings_.load()}; }

// Runs f on the server's thread and hands its result back, blocking the caller meanwhile. It must
// not be called from the server's thread itself: the posted task would wait behind the very call
// that waits for it. The definition sits in this source, so other sources cannot instantiate it.
template <class F>
auto DevServer::on_server_thread(F f) -> decltype(f()) {
    // With no thread to join there is nobody to run a posted task, and the wait below would not
    // end, so f runs right here.
    if (!thread_.joinable()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    // The handler refers to a task on the caller's stack, which is why the caller has to wait for
    // the result before it leaves. It also needs io_ to be running, since otherwise the task stays
    // queued.
    asio::post(*io_, [&task] { task(); });
    // An exception thrown by f is kept in the future and comes out here, in the caller, instead of
    // in the server's loop.
    return result.get();
}

// Processor time used by the server's thread alone, read from that thread's own CPU clock, so a
// test's own work and time spent waiting do not count. Zero also stands for a thread that is not
// running or a clock that could not be read. The const_cast is there because native_handle is not
// a const member.
std::chrono::nanoseconds DevServer::cpu_time() const {
    clockid_t clock = 0;
    timespec used{};
    if (!thread_.joinable() || pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0)
        return {};
    // Both parts are widened to nanoseconds: 2 s and 500 ns give 2,000,000,500 ns.
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// Goes through on_server_thread because the relay's coroutines change the hub on that thread.
// Unlike the hooks that follow, this count and the next are given without test hooks enabled.
std::size_t DevServer::relay_sessions() {
    return on_server_thread([this] { return hub_.session_count(); });
}

std::optional<std::uint64_t> DevServer::relayed_messages(std::string session) {
    return on_server_thread([&] { return hub_.relayed(session); });
}

// Replaces the whole set of faults, so one left at its default here is switched off. The relay's
// routes copy the configuration under the same lock when a request starts, so a change reaches
// later requests; one already stalled keeps waiting even after the fault is cleared.
Status DevServer::set_faults(const Faults& faults) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    config_.lock()->faults = faults;
    return {};
}

// The answer serves for later lookups until another replaces it; it is not used up by the first. A
// stall_lookup fault still comes first, so with both set the lookup hangs.
Status DevServer::set_lookup_answer(LookupAnswer answer) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    config_.lock()->lookup = std::move(answer);
    return {};
}

// Fails with the same words as the /v1/test/drop route when the hub finds no such end. The lambda
// can take the parameters by reference because the call does not return before it has run.
Status DevServer::drop(std::string session, Side side) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    if (!on_server_thread([&] { return hub_.drop(session, side); })) return fail("No such relay end");
    return {};
}

// Like the other hooks that go through remote_, this needs add_routes to have run, as the pointer
// is filled there. Moving the ids inside the lambda is fine because on_server_thread runs it once.
Result<std::int64_t> DevServer::wake_host(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return on_server_thread([&] { return remote_->bump({std::move(tenant_id), std::move(host_id)}); });
}

Result<std::size_t> DevServer::held_waits(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return on_server_thread([&] { return remote_->held({std::move(tenant_id), std::move(host_id)}); });
}

// Calls remote_ on the caller's own thread, without on_server_thread, so it does not wait for the
// server's loop to get round to it.
Result<HostRecords> DevServer::host_records(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return remote_->records({std::move(tenant_id), std::move(host_id)});
}

Result<std::vector<EndedSession>> DevServer::ended_sessions() {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return remote_->ended_sessions();
}

// The common last step of the three offer hooks below: they hand over one object, such as
// {"renames": [envelope]}, to be queued for that host.
Status DevServer::queue_heartbeat_members(std::string tenant_id, std::string host_id, json::Object members) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    remote_->queue_answer_members({std::move(tenant_id), std::move(host_id)}, std::move(members));
    return {};
}

Status DevServer::set_host_policy(std::string tenant_id, std::string host_id, security::Policy policy) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    remote_->set_policy({std::move(tenant_id), std::move(host_id)}, std::move(policy));
    return {};
}

// crash_reports_ is a member object and not a pointer made in add_routes, so this hook does not
// depend on the routes being there.
Status DevServer::script_crash_uploads(std::vector<CrashUploadAnswer> answers) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    crash_reports_.script(std::move(answers));
    return {};
}

Result<std::vector<crash_report::CrashSummary>> DevServer::crash_reports(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return crash_reports_.kept({std::move(tenant_id), std::move(host_id)});
}

Result<std::vector<EnrollmentAnswer>> DevServer::enrollment_answers(std::string tenant_id,
                                                                   std::string host_id) const {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return host_work_.enrollment_answers({std::move(tenant_id), std::move(host_id)});
}

Result<std::vector<WorkReport>> DevServer::work_reports(std::string tenant_id, std::string host_id) const {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return host_work_.work_reports({std::move(tenant_id), std::move(host_id)});
}

// Takes an envelope that is already made, where the rename and action hooks below sign their
// payload themselves. A test can therefore offer any text here, including one whose signature does
// not hold.
Status DevServer::offer_power_request(std::string tenant_id, std::string host_id, std::string id,
                                     std::string envelope) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    // host_work_ hears of the request before it is queued, so a heartbeat cannot carry one that
    // host_work_ has not been given. The ids and the envelope are passed without a move because
    // the next statement still needs them.
    host_work_.offer_power_request({tenant_id, host_id}, std::move(id), envelope);
    return queue_heartbeat_members(std::move(tenant_id), std::move(host_id),
                                   json::Object{{"power", json::Array{json::Value(std::move(envelope))}}});
}

// Signs a rename order and queues it for the host, returning the envelope so that the caller can
// compare or resend it. A payload of {"id": "r1", "name": "DESK-7"} gives host_work_ the two texts
// and queues {"renames": [envelope]}.
Result<std::string> DevServer::offer_rename_order(std::string tenant_id, std::string host_id,
                                                  const json::Value& payload) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    // find gives null for an absent member, so both presence and type are tested before as_string
    // is dereferenced below. This comes ahead of signing, so a refused payload leaves nothing
    // behind in host_work_ or the queue.
    const json::Value* id = payload.find("id");
    const json::Value* name = payload.find("name");
    if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string())
        return fail("A rename order has a text id and name");
    // The whole payload is signed as text, so members other than id and name reach the host as
    // well.
    auto envelope = signer_->envelope(json::to_text(payload));
    if (!envelope) return envelope;
    host_work_.offer_rename_order({tenant_id, host_id}, *id->as_string(), *name->as_string());
    // A Status cannot be returned as a Result of text, so its error is moved into a new failure.
    if (auto queued = queue_heartbeat_members(std::move(tenant_id), std::move(host_id),
                                              json::Object{{"renames", json::Array{json::Value(*envelope)}}});
        !queued)
        return fail(std::move(queued.error()));
    return envelope;
}

// Works as offer_rename_order does, but just the id is required of the payload, and host_work_ is
// given the envelope along with it.
Result<std::string> DevServer::offer_host_action(std::string tenant_id, std::string host_id,
                                                 const json::Value& payload) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    const json::Value* id = payload.find("id");
    if (id == nullptr || !id->is_string()) return fail("A Host action has a text id");
    auto envelope = signer_->envelope(json::to_text(payload));
    if (!envelope) return envelope;
    host_work_.offer_host_action({tenant_id, host_id}, *id->as_string(), *envelope);
    // An action travels as an object holding signedRequest, while power requests and renames are
    // bare envelope strings in their arrays.
    const json::Array actions{json::Object{{"signedRequest", *envelope}}};
    if (auto queued = queue_heartbeat_members(std::move(tenant_id), std::move(host_id), json::Object{{"actions", actions}});
        !queued)
        return fail(std::move(queued.error()));
    return envelope;
}

Result<std::vector<std::uint8_t>> DevServer::command_output(std::string tenant_id, std::string host_id,
                                                           std::string id) const {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return host_work_.command_output({std::move(tenant_id), std::move(host_id)}, id);
}

Status DevServer::cancel_command(std::string tenant_id, std::string host_id, std::string id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    host_work_.cancel_command({std::move(tenant_id), std::move(host_id)}, id);
    return {};
}

Status DevServer::script_answers(std::string method, std::string path, std::vector<ScriptedAnswer> answers) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    host_api_.script(std::move(method), std::move(path), std::move(answers));
    return {};
}

Result<std::vector<SeenRequest>> DevServer::seen_requests() const {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return host_api_.seen();
}

Status DevServer::script_key_rotation(KeyRotationScript script) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    host_key_->script(script);
    return {};
}

Status DevServer::set_host_noise(std::string tenant_id, std::string host_id, HostNoise noise) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    remote_->set_host_noise({std::move(tenant_id), std::move(host_id)}, std::move(noise));
    return {};
}

// An unknown session comes back from remote_ as an empty optional, which becomes an error here;
// the dereference below relies on that check.
Result<std::string> DevServer::session_grant(const std::string& session) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    auto grant = remote_->session_grant(session);
    if (!grant) return fail("No such session");
    return std::move(*grant);
}

Result<std::string> DevServer::reissue_ticket(const std::string& session) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    auto ticket = remote_->reissue_ticket(session);
    if (!ticket) return fail("No such session");
    return std::move(*ticket);
}

Status DevServer::script_route(const std::string& route, RouteScript script) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    remote_->script_route(route, std::move(script));
    return {};
}

Result<std::vector<Accepted>> DevServer::accepted(const std::string& route) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return remote_->accepted(route);
}

// Needs launches_, which add_routes makes.
Result<std::string> DevServer::file_launch(std::string tenant_id, std::string host_id) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    return launches_->file_launch(std::move(tenant_id), std::move(host_id));
}

Status DevServer::serve_files(std::filesystem::path folder) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    files_.serve_folder(std::move(folder));
    return {};
}

Status DevServer::set_release_serving(const std::string& path, ReleaseServing serving) {
    if (!options_.test_hooks) return fail(std::string(kHooksDisabled));
    releases_.set_serving(path, serving);
    return {};
}

// Builds the route objects and registers their paths. The order matters: a constructor is given
// its partners by dereferencing their pointers, so each pointer must be filled on an earlier line.
// signer_ and recording_ are not made here and must exist before the call.
void DevServer::add_routes() {
    // relay_origin is a coroutine that takes the request by reference, so the request has to
    // outlive the answer, even a stalled one.
    router_.add(http::verb::get, "/v1/remote/relay-origin",
                [this](const Request& request, const RouteParams&) { return relay_origin(request); });
    // An upgrade route gets the stream itself and not just the request: relay_opening owns the
    // connection from here on, and either writes its refusal to it or turns it into a WebSocket.
    router_.add_upgrade("/v1/remote/relay/{session}", [this](Stream stream, Request request, RouteParams params) {
        return relay_opening(std::move(stream), std::move(request), std::move(params));
    });
    // Comes first among the route objects because nearly all later ones are given *remote_.
    remote_ = std::make_unique<RemoteApi>(accounts_, *signer_, hub_, options_.wait_hold);
    remote_->add_routes(router_);
    // Made ahead of session_routes_ and enrollments_, which share this one object, so both work
    // with the same offers.
    enrollment_offers_ = std::make_unique<EnrollmentOffers>(accounts_, *remote_, host_work_);
    session_routes_ = std::make_unique<SessionRoutes>(*remote_, *enrollment_offers_);
    session_routes_->add_routes(router_);
    host_key_ = std::make_unique<HostKeyRoute>(accounts_, *remote_);
    host_key_->add_routes(router_);
    enroll_ = std::make_unique<HostEnrollRoutes>(accounts_, *remote_, options_.registration);
    enroll_->add_routes(router_);
    if (options_.feedback) feedback_loop_.take_feedback();
    sign_in_ = std::make_unique<SignInApi>(accounts_, origin(), Actor{}, options_.approve_sign_ins);
    // Adds members to the config that sign_in_ gives out. The callback holds this, so the server
    // must outlive sign_in_'s use of it.
    sign_in_->set_config_members([this](json::Object& config) {
        config["commands"] = true;  // this server keeps command runs for the Hosts to report on
        feedback_loop_.add_config(config);
    });
    sign_in_->add_routes(router_);
    launches_ = std::make_unique<LaunchRoutes>(*remote_);
    launches_->add_routes(router_);
    power_ = std::make_unique<PowerRoutes>(accounts_, *remote_, host_work_);
    power_->add_routes(router_);
    wakes_ = std::make_unique<WakeRoutes>(accounts_, *remote_);
    wakes_->add_routes(router_);
    console_ = std::make_unique<ConsoleRoutes>(accounts_, *remote_);
    // console_ asks power_ for a client's work hours at the time of the call, so it sees the
    // current pointer and not a copy of the hours.
    console_->set_work_hours([this](const std::string& client) { return power_->work_hours(client); });
    console_->add_routes(router_);
    enrollments_ = std::make_unique<EnrollmentRoutes>(accounts_, *remote_, *console_, *enrollment_offers_);
    enrollments_->add_routes(router_);
    crash_reports_.add_routes(router_);
    feedback_loop_.add_routes(router_);
    host_api_.add_routes(router_);
    recording_->add_routes(router_);
    host_work_.add_routes(router_);
    // Last: the website's pages take the one-segment paths no other route has.
    website_ = std::make_unique<WebsiteRoutes>(accounts_, *sign_in_, origin(), options_.website);
    website_->add_routes(router_);
    // The account, script, command and policy routes from here on are given *website_, so they
    // cannot move above the line that makes it.
    account_routes_ = std::make_unique<AccountRoutes>(accounts_, *remote_, *website_);
    account_routes_->add_routes(router_);
    scripts_ = std::make_unique<ScriptLibraryRoutes>(accounts_, *website_, *signer_, host_work_);
    scripts_->add_routes(router_);
    command_runs_ = std::make_unique<CommandRunRoutes>(accounts_, *remote_, *website_, host_work_);
    command_runs_->add_routes(router_);
    // The routes keep the client policies alive; the console lists the clients as they say.
    auto policies = std::make_shared<PolicyRoutes>(accounts_, *remote_, *website_, origin());
    policies->add_routes(router_);
    // The lambda holds its own shared pointer, so command_runs_ keeps the policies alive as long
    // as it keeps the callback. It is passed in afterwards because command_runs_ is built before
    // the policies exist.
    command_runs_->set_commands_off([policies](const std::string& client) { return policies->commands_off(client); });
    console_->set_client_records([policies](json::Array& clients) { policies->amend_clients(clients); });
    // The AI summary asks the policies whether the assistant is on.
    std::make_shared<AiSummaryRoutes>(*console_, *remote_, [policies] { return policies->ai_enabled(); })->add_routes(router_);
    // The routes keep the PSA alive.
    auto psa = std::make_shared<PsaRoutes>(accounts_, *remote_, *console_);
    psa->add_routes(router_);
    if (options_.test_hooks) psa->add_test_routes(router_);
    // Colleagues in a session, and the charts and audit export; the routes keep them alive.
    auto colleagues = std::make_shared<ColleagueRoutes>(accounts_, *remote_, *console_);
    colleagues->add_routes(router_);
    if (options_.test_hooks) colleagues->add_test_routes(router_);
    // A colleague a test added signs in under their own name.
    sign_in_->set_colleague_names([colleagues](const std::string& id) { return colleagues->colleague_name(id); });
    // The colleagues are built from *remote_, so remote_ cannot be given them in its constructor;
    // this callback closes the circle. It uses name_of, while the sign-in above uses
    // colleague_name.
    remote_->set_technician_names([colleagues](const std::string& user) { return colleagues->name_of(user); });
    auto records = std::make_shared<RecordRoutes>(accounts_, *remote_, *console_, *colleagues);
    records->add_routes(router_);
    // Each technician's own console scripts; the routes keep them alive.
    std::make_shared<MyScriptRoutes>(*console_)->add_routes(router_);
    // The routes below, /v1/test/faults among them, are not registered at all without test hooks,
    // so the handlers need no check of their own.
    if (!options_.test_hooks) return;
    remote_->add_test_routes(router_);
    sign_in_->add_test_routes(router_);
    console_->add_test_routes(router_);
    enrollments_->add_test_routes(router_);
    launches_->add_test_routes(router_);
    crash_reports_.add_test_routes(router_);
    feedback_loop_.add_test_routes(router_);
    host_api_.add_test_routes(router_);
    enroll_->add_test_routes(router_);
    host_key_->add_test_routes(router_);
    recording_->add_test_routes(router_);

    // The handler is a coroutine that reads this from the lambda object, so the router has to keep
    // that object for as long as a request is running. The result of set_faults can be dropped: it
    // fails when test hooks are off, and then this route does not exist.
    router_.add(http::verb::post, "/v1/test/faults",
                [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                    auto record = json::from_text<FaultsRecord>(request.body());
                    if (!record) co_return json_error(request, http::status::bad_request, record.error().text());
                    (void)set_faults(Faults{record->refuse_relay, record->stall_relay, record->stall_lookup});
                    co_return json_response(request, http::status::ok, "{}");
                });
    router_.add(http::verb::post, "/v1/test/downloads",
                [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                    auto record = json::from_text<DownloadOfferRecord>(request.body());
                    // An empty name or one with a slash is refused, as the offers are for single
                    // files directly under /downloads/: "setup.exe" passes and "updates/setup.exe"
                    // gets a 400.
                    if (!record || record->name.empty() || record->name.find('/') != std::string::npos)
                        co_return json_error(request, http::status::bad_request, "Expected a download's file name");
                    // withdraw wins over the other members: a status or contentType sent along
                    // with it is ignored.
                    if (record->withdraw) downloads_.withdraw(record->name);
                    else downloads_.offer(record->name, DownloadOffer{record->status, std::move(record->content_type)});
                    co_return json_response(request, http::status::ok, "{}");
                });
    // A body that does not parse gets a 400 with the parser's own text and leaves the present
    // answer as it was.
    router_.add(http::verb::post, "/v1/test/relay-origin",
                [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                    auto record = json::from_text<LookupRecord>(request.body());
                    if (!record) co_return json_error(request, http::status::bad_request, record.error().text());
                    (void)set_lookup_answer(
                        LookupAnswer{record->status, std::move(record->body), std::move(record->location)});
                    co_return json_response(request, http::status::ok, "{}");
                });
    // Calls hub_.drop directly and not DevServer::drop. The handler already runs on the server's
    // thread, where on_server_thread would block waiting for a task that this same thread has to
    // run.
    router_.add(http::verb::post, "/v1/test/drop",
                [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                    auto record = json::from_text<DropRecord>(request.body());
                    if (!record || (record->side != "viewer" && record->side != "host"))
                        co_return json_error(request, http::status::bad_request, "Expected a session and a side");
                    // The check above has let through just the two names, so whatever is not
                    // "viewer" is "host" here.
                    const Side side = record->side == "viewer" ? Side::viewer : Side::host;
                    if (!hub_.drop(record->session, side))
                        co_return json_error(request, http::status::not_found, "No such relay end");
                    co_return json_response(request, http::status::ok, "{}");
                });
}

}  // namespace velmora::devserver
