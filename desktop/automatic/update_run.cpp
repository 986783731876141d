/*
 * Takes one update from the release check to the start of the setup program, as coroutines on a
 * single io_context. run_update_with_machine_releases gathers the real services and drives the
 * loop, run_update_once chooses the release and looks after the private folder, and
 * run_automatic_update downloads, waits for the Viewers to close and starts the installer.
 * Progress is published through write_state, whose result is discarded, so a failed write does not
 * stop the update. record_installed stands outside this chain and derives a final record from an
 * earlier one.
 */
#include "desktop/automatic/update_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <map>
#include <set>
#include <vector>

#include "desktop/automatic/cleanup.hpp"
#include "engine/config/update_ring.hpp"
#include "platform/registry/machine_settings.hpp"
#include "platform/os/installer_start.hpp"

namespace velmora::desktop::automatic {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<void> timer_sleep(std::chrono::steady_clock::duration how_long) {
    // The timer lives in the coroutine's frame until the wait ends, and the thread stays free for
    // other work on the executor.
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
}

// A record for the update's version that names the private folder.
State for_update(std::string word, const std::string& version, const fs::path& folder) {
    State s = State::make(std::move(word), version);
    s.scratch = folder.string();
    return s;
}

// The sessions whose Viewer closed for this update get it back, now that it waits. The Viewers
// see "waiting" already, so they stay open this time.
void relaunch_closed_viewers(UpdateSystem& system, const std::set<std::uint32_t>& sessions) {
    if (sessions.empty()) return;
    const auto viewer = system.installed_viewer_path();
    if (!viewer) return;
    // Each result is ignored so that one failed start does not keep the other sessions from
    // getting their Viewer back.
    for (const std::uint32_t session : sessions) (void)system.launch_viewer_in_session(session, *viewer);
}

}  // namespace

Result<std::uint32_t> start_viewer_installer(const fs::path& installer, const fs::path& scratch) {
    return os::start_installer_process(installer, {"/S", "/UPDATE"},
                                       {{"TEMP", scratch.string()}, {"TMP", scratch.string()}});
}

// `run` is held by reference across every suspension, so the caller must keep it alive until the
// coroutine finishes; run_update_once does so by awaiting it.
asio::awaitable<Result<bool>> run_automatic_update(const UpdateRun& run, updates::AvailableUpdate update,
                                                   std::string version, fs::path folder) {
    UpdateSystem& system = run.system;
    (void)system.write_state(for_update("downloading", version, folder));

    updates::DownloadPlace place;
    place.parent = folder;
    place.publisher = run.publisher;
    auto downloading = updates::download(std::move(update), run.releases, std::move(place));
    auto staged = co_await std::move(downloading);
    if (!staged) co_return fail(std::move(staged.error()));

    State ready = for_update("ready", version, folder);
    ready.staging = staged->staging_folder.string();
    (void)system.write_state(ready);

    // Measured on the steady clock, so setting the PC's time neither shortens nor prolongs the
    // 900-second wait.
    const auto deadline = run.clock->steady_now() + kViewerWaitLimit;
    std::map<std::uint32_t, std::uint32_t> previous;
    std::set<std::uint32_t> relaunch;
    for (;;) {
        auto listed = system.running_viewers();
        if (!listed) co_return fail(std::move(listed.error()));
        std::map<std::uint32_t, std::uint32_t> now;
        for (const RunningViewer& v : *listed) now.emplace(v.pid, v.session);
        // A process id that was listed in the last round and is gone now is a Viewer that closed.
        // With {100: 2, 101: 3} before and {101: 3} now, session 2 is added. The set keeps a
        // session once, however many of its Viewers close. Viewers closed before the first listing
        // are not noticed.
        for (const auto& [pid, session] : previous)
            if (!now.contains(pid)) relaunch.insert(session);
        previous = std::move(now);
        // Tested before the deadline, so an update whose last Viewer closes in the final round
        // still goes ahead.
        if (previous.empty()) break;
        if (run.clock->steady_now() >= deadline) {
            State waiting = for_update("waiting", version, folder);
            waiting.detail = std::string(kViewerStayedOpen);
            (void)system.write_state(waiting);
            relaunch_closed_viewers(system, relaunch);
            co_return false;
        }
        auto pause = run.sleep ? run.sleep(kViewerPoll) : timer_sleep(kViewerPoll);
        co_await std::move(pause);
    }

    // Comes before the record says "installing" and before the start, so a failure here ends the
    // run with neither done.
    if (auto protect = os::protect_installer_folder(staged->installer); !protect)
        co_return fail(std::move(protect.error()));

    // Written before the start because the setup program may update the record itself, and a later
    // write of this one could overwrite its news. The set iterates in ascending order, as
    // `relaunch` requires.
    State installing = for_update("installing", version, folder);
    installing.relaunch.assign(relaunch.begin(), relaunch.end());
    installing.staging = staged->staging_folder.string();
    (void)system.write_state(installing);

    auto started = run.start_installer ? run.start_installer(staged->installer, folder)
                                       : start_viewer_installer(staged->installer, folder);
    if (!started) co_return fail(std::string(kInstallerDidNotStart), std::move(started.error()));

    // A setup program that already finished has moved the record on: that record stays.
    if (auto back = system.read_state(); back && back->state == "installing" && !back->installer) {
        // A process id can be reused after the process ends or the PC restarts; only together with
        // the creation time and the boot id does it identify this installer.
        back->installer = *started;
        back->installer_started = system.process_creation_time(*started);
        back->installer_boot = system.boot_id();
        (void)system.write_state(*back);
    }
    // The setup program runs from the folder: it stays, and the staged file stays open until
    // this process ends.
    staged->keep();
    (void)staged->installer_handle.release();
    co_return true;
}

// `run` is taken by value so that it lives in the coroutine's frame, but the UpdateSystem it
// refers to must outlive the run.
asio::awaitable<Status> run_update_once(UpdateRun run) {
    UpdateSystem& system = run.system;
    (void)system.write_state(State::make("checking"));

    auto checking = updates::check_release(run.releases, true, run.ring);
    auto manifest = co_await std::move(checking);
    if (!manifest) co_return fail(std::move(manifest.error()));
    auto found = updates::select_update(*manifest, true, kViewerVersion, run.releases.source);
    if (!found) co_return fail(std::move(found.error()));
    // The outer layer carries an error, the inner one is empty when there is no update to install.
    if (!*found) {
        (void)system.write_state(State::make("current", std::string(kViewerVersion)));
        co_return Status{};
    }

    // Copied out first, because the update is moved from in the call below and the order in which
    // arguments are evaluated is not fixed.
    std::string version = (*found)->version;
    auto folder = system.create_installer_folder(system.temp_folder());
    if (!folder) co_return fail(std::move(folder.error()));

    auto updating = run_automatic_update(run, std::move(**found), std::move(version), *folder);
    auto started = co_await std::move(updating);
    // Cleared after a failure and after a postponement alike, before the error is passed on. Once
    // the installer has started, the folder must stay, as the setup program runs from it.
    if (!started || !*started) remove_tree(*folder);
    if (!started) co_return fail(std::move(started.error()));
    co_return Status{};
}

Status run_update_with_machine_releases(asio::io_context& io, UpdateSystem& system, const registry::Store& settings) {
    const updates::ReleaseSource source = updates::builtin_release_source();
    auto client = updates::release_client();
    if (!client) return fail(std::move(client.error()));
    UpdateRun run{.system = system,
                  .releases = {source, *client},
                  .ring = config::update_ring(registry::RegistryMachineSettings(settings))};
    std::optional<Status> result;
    // The handler runs inside io.run(), while `result` is still in scope. An exception arrives as
    // a pointer and has to be rethrown to read its message; it then becomes an ordinary failed
    // Status.
    asio::co_spawn(io, run_update_once(std::move(run)), [&result](std::exception_ptr e, Status r) {
        if (!e) {
            result = std::move(r);
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            result = fail(std::string("The automatic update stopped: ") + x.what());
        } catch (...) {
            result = fail("The automatic update stopped");
        }
    });
    io.run();
    // Still empty if the loop returned before the coroutine completed, for example because `io`
    // had been stopped.
    if (!result) return fail("The automatic update stopped");
    return std::move(*result);
}

void record_installed(UpdateSystem& system, const State& previous) {
    // Starts from a fresh record, so `relaunch` and `detail` of the previous one are dropped and
    // only the members copied below carry over.
    State installed = State::make("installed", std::string(kViewerVersion));
    installed.staging = previous.staging;
    installed.scratch = previous.scratch;
    installed.installer = previous.installer;
    installed.installer_started = previous.installer_started;
    installed.installer_boot = previous.installer_boot;
    (void)system.write_state(installed);
}

}  // namespace velmora::desktop::automatic
