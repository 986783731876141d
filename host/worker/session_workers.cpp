#include "host/worker/session_workers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <utility>

#include "engine/session/clock.hpp"
#include "engine/session/permissions.hpp"
#include "engine/tools/tool_name.hpp"
#include "host/ipc/request.hpp"
#include "host/manage/dispatch.hpp"

namespace velmora::worker {
namespace {

using session::Command;

// Tools refused without 0x40 (diskCleanup, powerShellAdmin, commandPromptAdmin, registryEditor),
// and those refused with it (none of the 17): bits over the tool numbers.
constexpr std::uint32_t kRefusedTools = 0x7FFFC008;
constexpr std::uint32_t kRefusedToolsElevated = 0x7FFE0000;

constexpr std::uint32_t kElevatedControl = session::kPermissionViewAndInput | session::kPermissionElevated;

// The commands that stay with the main worker, which shows the screen: the input pipe's, and
// the display changes.
constexpr std::uint64_t kMainWorkerCommands = ipc::kInputCommands |
                                              (std::uint64_t{1} << session::command_index_of<Command::DisplayModes>()) |
                                              (std::uint64_t{1} << session::command_index_of<Command::Resolution>());

bool has(std::uint32_t permissions, std::uint32_t bits) { return (permissions & bits) == bits; }

}  // namespace

Status command_permitted(const Command& command, std::uint32_t permissions) {
    const auto& v = command.variant();
    if (const auto* tool = std::get_if<Command::RunTool>(&v)) {
        const std::uint32_t refused = has(permissions, session::kPermissionElevated) ? kRefusedToolsElevated : kRefusedTools;
        if (!has(permissions, session::kPermissionViewAndInput) || ((refused >> static_cast<unsigned>(tool->tool)) & 1) != 0)
            return fail(std::string(kToolRefused));
        return {};
    }
    bool allowed = true;
    if (std::holds_alternative<Command::Reboot>(v))
        allowed = has(permissions, session::kPermissionViewAndInput) &&
                  (permissions & (session::kPermissionElevated | session::kPermissionRestart)) != 0;
    else if (std::holds_alternative<Command::RebootSafeMode>(v) || std::holds_alternative<Command::Manage>(v))
        allowed = has(permissions, kElevatedControl);
    else if (std::holds_alternative<Command::DisplayModes>(v) || std::holds_alternative<Command::Resolution>(v))
        allowed = has(permissions, session::kPermissionViewAndInput);
    if (!allowed) return fail(std::string(kCommandRefused));
    return {};
}

Place command_place(const Command& command, bool system_main) {
    const auto& v = command.variant();
    if (const auto* tool = std::get_if<Command::RunTool>(&v); tool != nullptr && tool->tool == tools::ToolName::FlushDns)
        return Place::service;
    if (std::holds_alternative<Command::Reboot>(v) || std::holds_alternative<Command::RebootSafeMode>(v))
        return Place::service;
    if (const auto* manage = std::get_if<Command::Manage>(&v)) {
        switch (manage::request_context(manage->request)) {
            case manage::kInService: return Place::service;
            case manage::kInUserWorker: return Place::user_worker;
            default: return Place::service_then_user_worker;
        }
    }
    if (!system_main || ((kMainWorkerCommands >> command.index()) & 1) != 0) return Place::main_worker;
    return Place::user_worker;
}

json::Value merge_cleanup_scan(json::Value service_result, const Result<json::Value>& user_result) {
    json::Object* result = service_result.as_object();
    const auto targets = result != nullptr ? result->find("targets") : json::Object::iterator{};
    json::Array* into = result != nullptr && targets != result->end() ? targets->second.as_array() : nullptr;
    if (into == nullptr) return service_result;
    if (!user_result) {
        const std::string text = user_result.error().message();
        for (const char* id : {"userTemp", "recycleBin"})
            into->push_back(json::Object{{"available", false}, {"error", text}, {"id", id}});
        return service_result;
    }
    const json::Object* theirs = user_result->as_object();
    const auto found = theirs != nullptr ? theirs->find("targets") : json::Object::const_iterator{};
    const json::Array* extra = theirs != nullptr && found != theirs->end() ? found->second.as_array() : nullptr;
    if (extra != nullptr) into->insert(into->end(), extra->begin(), extra->end());
    return service_result;
}

}  // namespace velmora::worker

namespace velmora::worker {
namespace {

namespace asio = boost::asio;

// A blocking job's answer; a job that ended abnormally answers with what ended it.
Result<json::Value> answer_of(async::Joined<Result<json::Value>> joined) {
    if (!joined) return fail(std::move(joined.error().text));
    return std::move(*joined);
}

Error stopped() { return Error(std::string(kWorkersStopped)); }

}  // namespace

SessionWorkers::SessionWorkers(const SessionGround& ground, Worker main, SessionStart start)
    : ground_(ground), target_(std::move(start.target)), session_id_(std::move(start.session_id)),
      technician_(std::move(start.technician)), permissions_(start.permissions),
      system_main_(worker::system_main(permissions_, target_)), safe_mode_(start.safe_mode),
      ready_note_(std::move(start.ready_note)), ready_after_(start.ready_after), main_(std::move(main)),
      target_check_(target_, true, *ground.clock), manage_state_(std::make_shared<manage::ManageState>(target_.id)),
      user_(start.start_user ? std::move(start.start_user) : user_worker_starter(ground.start, target_, permissions_),
            system_main_, user_worker_allowed(permissions_), *ground.clock) {
    if (start.user)
        user_.fill(std::move(*start.user));
    else if (start.user_failure)
        user_.remember_failure(std::move(*start.user_failure));
}

asio::awaitable<Result<std::shared_ptr<SessionWorkers>>> open_session_workers(const SessionGround& ground,
                                                                             SessionStart start) {
    using namespace asio::experimental::awaitable_operators;
    const auto began = ground.clock->steady_now();
    if (!start.start_user) start.start_user = user_worker_starter(ground.start, start.target, start.permissions);
    const bool elevated = system_main(start.permissions, start.target);
    auto starting = worker::start(ground.start, start.target, start.permissions, start.permissions, elevated);
    Result<Worker> main = fail(std::string(kWorkersStopped));
    std::optional<Result<Worker>> user;
    if (user_worker_allowed(start.permissions)) {
        auto both = std::move(starting) && start.start_user();
        auto started = co_await std::move(both);
        main = std::move(std::get<0>(started));
        user.emplace(std::move(std::get<1>(started)));
    } else {
        main = co_await std::move(starting);
    }
    if (!main) {
        if (user && *user) {
            auto stopping = worker::stop(std::move(**user));
            co_await std::move(stopping);
        }
        co_return fail(std::move(main.error()));
    }
    if (user && !*user) {
        const std::string first = state::error_text(user->error());
        auto again = start.start_user();
        *user = co_await std::move(again);
        if (*user) {
            start.ready_note = std::string(kUserWorkerSecondStart) + first;
        } else {
            start.user_failure = state::error_text(user->error());
            start.ready_note =
                std::string(kUserWorkerGivenUp) + first + std::string(kUserWorkerOnItsOwn) + *start.user_failure;
        }
    }
    if (user && *user) start.user.emplace(std::move(**user));
    // Safe Mode, as the boot says; a probe that cannot tell counts as a normal boot.
    if (ground.safe_mode != nullptr && ground.safe_mode->boot != nullptr && ground.safe_mode->registry != nullptr) {
        const Result<bool> safe = safemode::is_safe_mode_boot(*ground.safe_mode);
        start.safe_mode = safe && *safe;
    }
    start.ready_after = ground.clock->steady_now() - began;
    co_return std::make_shared<SessionWorkers>(ground, std::move(*main), std::move(start));
}

std::string SessionWorkers::describe_start() const { return describe_worker_start(ready_after_, ready_note_); }

asio::awaitable<void> SessionWorkers::stop() {
    // The user's worker first: it works for the session's worker, never the other way round.
    std::optional<Worker> main = std::exchange(main_, std::nullopt);
    std::optional<Worker> user = user_.take();
    if (user) {
        auto stopping = worker::stop(std::move(*user));
        co_await std::move(stopping);
    }
    if (main) {
        auto stopping = worker::stop(std::move(*main));
        co_await std::move(stopping);
    }
}

std::uint32_t SessionWorkers::tool_mask() const {
    // In an elevated session the tools are the user's, and there are none before that worker runs.
    if (system_main_) return user_.get() != nullptr ? user_.get()->tools : 0;
    return main_ ? main_->tools : 0;
}

bool SessionWorkers::can_restart_safe_mode() const {
    return ground_.safe_mode != nullptr && !ground_.safe_mode->embedded;
}

std::vector<desktop::Screen> SessionWorkers::screens() const {
    const ipc::Channels* main = main_channels();
    return main != nullptr ? main->screens : std::vector<desktop::Screen>{};
}

asio::awaitable<Status> SessionWorkers::check_target() {
    return os::check_windows_target_async(*ground_.start.sessions, target_check_, ground_.blocking);
}

template <class T>
asio::awaitable<Result<T>> SessionWorkers::checked_around(asio::awaitable<Result<T>> op) {
    if (Status before = co_await check_target(); !before) co_return fail(std::move(before.error()));
    Result<T> answer = co_await std::move(op);
    if (Status after = co_await check_target(); !after) co_return fail(std::move(after.error()));
    co_return answer;
}

const ipc::Channels* SessionWorkers::main_channels() const {
    return main_ && main_->channels ? &*main_->channels : nullptr;
}

asio::awaitable<Result<const ipc::Channels*>> SessionWorkers::user_channels() {
    auto user = co_await user_.user_worker();
    if (!user) co_return fail(std::move(user.error()));
    if (!(*user)->channels) co_return fail(stopped());
    co_return &*(*user)->channels;
}

asio::awaitable<Result<session::SoundTake>> SessionWorkers::take_sound(std::uint32_t wait_ms, std::uint32_t on) {
    const ipc::Channels* to = main_channels();
    if (to == nullptr) co_return fail(stopped());
    // Asking for sound never starts the user's worker.
    if (sound_to_user_worker(system_main_, user_.running())) {
        auto user = co_await user_channels();
        if (!user) co_return fail(std::move(user.error()));
        to = *user;
    }
    auto asking = checked_around(to->audio(on != 0, wait_ms));
    Result<session::SoundTake> sound = co_await std::move(asking);
    co_return sound;
}

asio::awaitable<Result<session::DataAnswer>> SessionWorkers::request_with_data(session::Command command) {
    const ipc::Channels* to = main_channels();
    if (to == nullptr) co_return fail(stopped());
    if (Status ok = co_await check_target(); !ok) co_return fail(std::move(ok.error()));
    if (system_main_) {
        auto user = co_await user_channels();
        if (!user) co_return fail(std::move(user.error()));
        to = *user;
    }
    auto asking = to->file(std::move(command));
    Result<session::DataAnswer> answer = co_await std::move(asking);
    co_return answer;
}

asio::awaitable<Result<std::optional<session::Bytes>>> SessionWorkers::snapshot(std::uint64_t screen) {
    const ipc::Channels* main = main_channels();
    if (main == nullptr) co_return fail(stopped());
    auto asking = checked_around(main->frame(screen));
    Result<std::optional<session::Bytes>> frame = co_await std::move(asking);
    co_return frame;
}

asio::awaitable<Result<capture::CaptureMeta>> SessionWorkers::capture(std::uint64_t screen,
                                                                      capture::CaptureRequest request) {
    const ipc::Channels* main = main_channels();
    if (main == nullptr) co_return fail(stopped());
    auto asking = checked_around(main->capture(screen, std::move(request)));
    Result<capture::CaptureMeta> captured = co_await std::move(asking);
    co_return captured;
}

asio::awaitable<Status> SessionWorkers::release_input() {
    const ipc::Channels* main = main_channels();
    if (main == nullptr) co_return fail(stopped());
    auto asking = main->release();
    Status released = co_await std::move(asking);
    co_return released;
}

asio::awaitable<Result<json::Value>> SessionWorkers::request(session::Command command, std::uint64_t screen) {
    const ipc::Channels* main = main_channels();
    if (main == nullptr) co_return fail(stopped());
    if (Status ok = co_await check_target(); !ok) co_return fail(std::move(ok.error()));
    if (Status ok = command_permitted(command, permissions_); !ok) co_return fail(std::move(ok.error()));
    const bool manage = std::holds_alternative<session::Command::Manage>(command.variant());
    const Place place = command_place(command, system_main_);
    if (place == Place::main_worker) {
        auto asking = main->command(std::move(command), screen);
        Result<json::Value> answer = co_await std::move(asking);
        co_return answer;
    }
    if (place == Place::service) {
        auto running = run_in_service(std::move(command));
        Result<json::Value> answer = co_await std::move(running);
        co_return answer;
    }
    Result<json::Value> service = json::Value();
    if (place == Place::service_then_user_worker) {
        auto running = manage_in_service(std::get<session::Command::Manage>(command.variant()).request);
        service = co_await std::move(running);
        if (!service) co_return service;
    }
    auto user = co_await user_channels();
    Result<json::Value> users = fail(stopped());
    if (user) {
        // Management is the user's, never a screen's.
        auto asking = (*user)->command(std::move(command), manage ? 0 : screen);
        users = co_await std::move(asking);
    } else {
        users = fail(std::move(user.error()));
    }
    if (place == Place::user_worker) co_return users;
    co_return merge_cleanup_scan(std::move(*service), users);
}

asio::awaitable<Result<json::Value>> SessionWorkers::run_in_service(session::Command command) {
    const auto& v = command.variant();
    if (const auto* m = std::get_if<session::Command::Manage>(&v)) {
        auto running = manage_in_service(m->request);
        Result<json::Value> answer = co_await std::move(running);
        co_return answer;
    }
    if (std::holds_alternative<session::Command::RebootSafeMode>(v)) {
        auto restarting = restart_in_safe_mode();
        Result<json::Value> answer = co_await std::move(restarting);
        co_return answer;
    }
    if (std::holds_alternative<session::Command::Reboot>(v)) {
        auto handle = async::spawn_blocking(ground_.blocking, [shutdown = ground_.shutdown]() -> Result<json::Value> {
            if (auto done = power::restart_for_technician(*shutdown); !done)
                return fail(std::move(done.error()));
            return json::Value();
        });
        auto joined = co_await handle.join();
        co_return answer_of(std::move(joined));
    }
    // flushDns, the one tool the service runs itself.
    auto handle = async::spawn_blocking(ground_.blocking, [settings = ground_.tool_settings] {
        return tools::run_tool(tools::ToolName::FlushDns, settings);
    });
    auto joined = co_await handle.join();
    co_return answer_of(std::move(joined));
}

asio::awaitable<Result<json::Value>> SessionWorkers::manage_in_service(manage::Request request) {
    auto handle = async::spawn_blocking(ground_.blocking, [run = ground_.run_in_service, state = manage_state_,
                                                           request = std::move(request)] { return run(*state, request); });
    auto joined = co_await handle.join();
    co_return answer_of(std::move(joined));
}

asio::awaitable<Result<json::Value>> SessionWorkers::restart_in_safe_mode() {
    safemode::System* system = ground_.safe_mode;
    if (system == nullptr) co_return fail("Safe mode needs the installed Host's own service");
    struct Prepared {
        Status done;
        std::optional<state::HostStorage> storage;
    };
    auto handle = async::spawn_blocking(
        ground_.blocking, [system, services = ground_.storage,
                           asked = safemode::SafeModeRequest{session_id_, technician_}]() -> Prepared {
            auto storage = state::open_host_storage_for_service(services);
            if (!storage) return {fail(std::move(storage.error())), std::nullopt};
            // The request restarts the PC itself once its 20 s grace is over.
            Status done = safemode::request_restart(*system, *storage, asked);
            return {std::move(done), std::move(*storage)};
        });
    auto joined = co_await handle.join();
    if (!joined) co_return fail(std::move(joined.error().text));
    if (!joined->done) co_return fail(std::move(joined->done.error()));
    // What stays behind is the watcher that undoes a request whose restart never came, once its
    // window has passed. It must not restart the PC itself: at that moment it would race that undo.
    const std::uint64_t deadline = session::unix_now(*system->clock) + safemode::kRequestWindowSeconds;
    ground_.run_detached([system, storage = std::move(*joined->storage), deadline, sleep = ground_.sleep] {
        safemode::watch_requested_restart(*system, storage, deadline, sleep);
    });
    co_return json::Value();
}

}  // namespace velmora::worker
