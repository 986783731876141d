#include "engine/session/host/manage_worker.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>

#include "engine/audit/event_names.hpp"
#include "engine/manage/describe.hpp"
#include "engine/manage/script_statement.hpp"
#include "engine/session/audit_text.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/keyed_hash.hpp"
#include "engine/session/permissions.hpp"

namespace velmora::session::host {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::uint32_t kManagePermissions = kPermissionView | kPermissionInput | kPermissionElevated;

// The areas one requester was already recorded as viewing; shared by his jobs.
using ViewedAreas = std::shared_ptr<KeyedSet<std::string>>;

// What a job needs of the session, copied: a job never touches the session
// record, so that one dropped at the session's end can still unwind safely.
struct JobInputs {
    std::shared_ptr<HostDesktop> desktop;
    const Clock* clock;
    std::chrono::milliseconds audit_reply;
    ManagementContext management;
    ViewedAreas viewed;
};

struct Finished {
    RequestContext context;
    std::string request_id;
    DesktopResult result;
};

// The jobs under way, shared with them: their stops, and the results that
// wait for their replies.
struct RunningJobs {
    explicit RunningJobs(const asio::any_io_executor& ex) : finished_signal(ex) {}
    std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> stops;
    std::deque<Finished> finished;
    Readable finished_signal;
    std::uint64_t next = 0;
    std::size_t accepted = 0;  // from acceptance to reply
};

// Drops the jobs still running when the worker ends.
struct DropJobs {
    std::shared_ptr<RunningJobs> jobs;
    ~DropJobs() {
        std::vector<std::shared_ptr<asio::cancellation_signal>> stops;
        for (const auto& [n, stop] : jobs->stops) stops.push_back(stop);
        for (const auto& stop : stops) stop->emit(asio::cancellation_type::terminal);
    }
};

DesktopResult failed(const Error& error) { return fail(error); }
DesktopResult failed(std::string_view text) { return fail(std::string(text)); }

asio::awaitable<Status> record(std::string_view name, std::string detail, ManageJob& job, const JobInputs& in) {
    auto recording = audit(std::string(name), std::move(detail), job.context.audit, in.audit_reply);
    Status recorded = co_await std::move(recording);
    co_return recorded;
}

std::string script_detail(const commands::ScriptStatement& statement, std::uint32_t timeout) {
    return "Library script \"" + statement.name + "\" (revision " + std::to_string(statement.revision) +
           ", SHA-256 " + statement.sha256.substr(0, 16) + ") as SYSTEM, timeout " + std::to_string(timeout) + " s";
}

// The audit a request needs before it runs; success when none is needed.
asio::awaitable<Status> audit_request(ManageJob& job, const JobInputs& in) {
    const manage::op::CommandStart* run = job.request.get<manage::op::CommandStart>();
    if (run != nullptr && run->script) {
        if (!in.management.script_key) co_return fail(std::string(kNoScriptKey));
        auto statement = manage::verify_script_statement(*run->script, *in.management.script_key,
                                                         in.management.tenant_id, run->shell, run->text);
        if (!statement) co_return fail(std::move(statement.error()));
        std::string detail = clean_audit_text(script_detail(*statement, run->timeout));
        auto recording = record(audit::kManageScript, std::move(detail), job, in);
        Status recorded = co_await std::move(recording);
        co_return recorded;
    }
    const manage::RequestAudit described = manage::describe_request(job.request);
    if (const auto* change = std::get_if<manage::Change>(&described)) {
        auto recording = record(change->action, clean_audit_text(change->summary), job, in);
        Status recorded = co_await std::move(recording);
        co_return recorded;
    }
    if (const auto* view = std::get_if<manage::View>(&described)) {
        // Tested before and added after the audit: two overlapping views of one area may both be recorded.
        if (in.viewed->contains(view->area)) co_return Status{};
        auto recording = record(audit::kManageView, std::string(view->area), job, in);
        Status recorded = co_await std::move(recording);
        if (recorded) in.viewed->insert(std::string(view->area));
        co_return recorded;
    }
    co_return Status{};
}

asio::awaitable<DesktopResult> carry_out(ManageJob& job, const JobInputs& in) {
    if (auto allowed = job.context.access.check(kManagePermissions, *in.clock); !allowed)
        co_return failed(allowed.error());
    if (!in.management.can_manage) co_return failed(kManageNotAvailable);
    auto auditing = audit_request(job, in);
    Status audited = co_await std::move(auditing);
    if (!audited) co_return failed(audited.error());
    auto asking = checked(in.desktop->request(Command{Command::Manage{job.request_id, job.request}}, 0));
    DesktopResult answer = co_await std::move(asking);
    co_return answer;
}

asio::awaitable<void> run_job(ManageJob job, JobInputs in, std::shared_ptr<RunningJobs> jobs) {
    auto carrying = carry_out(job, in);
    DesktopResult result = co_await std::move(carrying);
    co_await async::throw_if_cancelled();
    jobs->finished.push_back(Finished{std::move(job.context), std::move(job.request_id), std::move(result)});
    jobs->finished_signal.notify();
}

asio::awaitable<Status> refuse(const ManageJob& job, std::string_view text) {
    auto packet = manage_error_message(job.request_id, text);
    if (!packet) co_return fail(std::move(packet.error()));
    auto sending = send_to_viewer(job.context, *packet);
    Status sent = co_await std::move(sending);
    co_return sent;
}

}  // namespace

asio::awaitable<Status> serve_manage_requests(HostSession& s) {
    auto jobs = std::make_shared<RunningJobs>(s.executor);
    DropJobs drop{jobs};
    std::unordered_map<std::string, ViewedAreas, KeyedHash<std::string>, std::equal_to<>> viewed;
    bool queue_open = true;
    for (;;) {
        while (!jobs->finished.empty()) {
            Finished done = std::move(jobs->finished.front());
            jobs->finished.pop_front();
            --jobs->accepted;
            auto packet = manage_result_message(done.request_id, std::move(done.result));
            if (!packet) co_return fail(std::move(packet.error()));
            auto sending = send_to_viewer(done.context, *packet);
            Status sent = co_await std::move(sending);
            if (!sent) co_return sent;
        }

        std::optional<ManageJob> job;
        if (!queue_open && jobs->accepted == 0) co_return co_await wait_for_end(s);
        if (!queue_open) {
            co_await jobs->finished_signal.wait();
            co_await async::throw_if_cancelled();
            continue;
        }
        if (jobs->accepted == 0) {
            job = co_await s.manage_jobs_receiver.receive();
        } else {
            auto receiving = s.manage_jobs_receiver.receive();
            auto finishing = jobs->finished_signal.wait();
            auto first = co_await (std::move(receiving) || std::move(finishing));
            if (first.index() == 1) continue;
            job = std::move(std::get<0>(first));
        }
        co_await async::throw_if_cancelled();
        if (!job) {
            queue_open = false;
            continue;
        }

        bool paused = false;
        if (s.pause) {
            auto guard = co_await s.pause->mutex.lock();
            paused = s.pause->value;
        }
        std::optional<std::string_view> refusal;
        if (paused)
            refusal = kPausedText;
        else if (!job->context.controlling || !job->context.controlling->load())
            refusal = kViewOnlyText;
        else if (jobs->accepted >= kManageJobLimit)
            refusal = kBusyText;
        if (refusal) {
            auto refusing = refuse(*job, *refusal);
            Status sent = co_await std::move(refusing);
            if (!sent) co_return sent;
            continue;
        }

        ViewedAreas& areas = viewed[job->context.id];
        if (!areas) areas = std::make_shared<KeyedSet<std::string>>();
        JobInputs inputs{s.desktop, s.clock, s.timeouts.audit_reply, s.management, areas};
        const std::uint64_t n = jobs->next++;
        auto stop = std::make_shared<asio::cancellation_signal>();
        jobs->stops.emplace(n, stop);
        ++jobs->accepted;
        auto body = run_job(std::move(*job), std::move(inputs), jobs);
        asio::co_spawn(s.executor, std::move(body),
                       asio::bind_cancellation_slot(stop->slot(), [jobs, stop, n](std::exception_ptr dropped) {
                           // A dropped job ends here, without a reply.
                           jobs->stops.erase(n);
                           if (dropped) --jobs->accepted;
                       }));
    }
}

}  // namespace velmora::session::host
