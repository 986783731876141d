#include "engine/desktop/desktop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "engine/core/thread.hpp"

namespace velmora::desktop {
namespace {

using session::Command;
namespace asio = boost::asio;

// A worker holds its copy of `alive` until everything of its own is gone, the replies it still
// holds among them: the desktop's end waits for the last copy.
template <class F>
Status spawn(const std::string& name, BoundedQueue<Unit>::Sender alive, F body) {
    return spawn_named_thread(name, [alive = std::move(alive), body = std::move(body)]() mutable {
        {
            F run = std::move(body);
            run();
        }
        alive.reset();
    });
}

bool is_input(const Command& c) {
    return std::holds_alternative<Command::Pointer>(c) || std::holds_alternative<Command::Key>(c) ||
           std::holds_alternative<Command::Wheel>(c) || std::holds_alternative<Command::Text>(c) ||
           std::holds_alternative<Command::Privacy>(c) || std::holds_alternative<Command::Annotate>(c);
}

}  // namespace

Result<std::unique_ptr<Desktop>> start(std::uint32_t permissions, std::uint32_t tools, DesktopGate gate,
                                       DesktopPlatform platform) {
    if (gate)
        if (auto allowed = gate(); !allowed) return fail(allowed.error());
    auto shared = std::make_shared<DesktopShared>();
    shared->stop = std::make_shared<std::atomic<bool>>(false);
    shared->gate = std::move(gate);
    shared->permissions = permissions;
    auto own = platform.desktops->thread_desktop();
    if (!own) return fail(own.error());
    auto found = enumerate_displays(platform, *own);
    if (!found || found->empty()) return fail("No interactive displays available");
    shared->displays = std::make_shared<LiveDisplays>();
    shared->displays->list = *found;
    shared->refresh.lock()->last_enumeration = platform.clock->steady_now();
    OperationServices services = platform.operations;
    const Clock& clock = *platform.clock;
    shared->platform = std::make_shared<const DesktopPlatform>(std::move(platform));

    std::unique_ptr<Desktop> d(new Desktop());
    d->shared_ = shared;
    d->screens_ = *found;
    d->tools_ = tools;
    d->privacy_allowed_ = (permissions & 0x42) == 0x42;
    d->manage_available_ = static_cast<bool>(services.manage);

    auto [alive, ended] = BoundedQueue<Unit>::make(1);
    d->workers_alive_ = alive;
    d->workers_ended_ = std::move(ended);

    auto [input_sender, input_receiver] = BoundedQueue<InputRequest>::make(kInputQueue);
    if (auto s = spawn("tarnis-input", alive, [r = std::move(input_receiver), shared]() mutable {
            input_thread(std::move(r), shared);
        });
        !s)
        return fail(s.error());
    d->input_ = std::move(input_sender);

    auto [display_sender, display_receiver] = BoundedQueue<DesktopRequest>::make(kDisplayQueue);
    auto [done_sender, done_receiver] = BoundedQueue<Unit>::make(1);
    if (auto s = spawn("tarnis-display", alive, [r = std::move(display_receiver), done = std::move(done_sender), shared]() mutable {
            display_thread(std::move(r), std::move(done), shared);
        });
        !s)
        return fail(s.error());
    d->display_ = std::move(display_sender);
    d->display_done_ = std::move(done_receiver);

    auto [operations_sender, operations_receiver] = BoundedQueue<DesktopRequest>::make(kOperationsQueue);
    auto operations = std::make_unique<Operations>(std::move(services), permissions, tools, clock);
    if (auto s = spawn("tarnis-file-clipboard", alive, [r = std::move(operations_receiver), stop = shared->stop,
                                                  g = shared->gate, o = std::move(operations)]() mutable {
            operations_thread(std::move(r), stop, g, std::move(o));
        });
        !s)
        return fail(s.error());
    d->operations_ = std::move(operations_sender);

    if ((permissions & 0x1) != 0 && shared->platform->open_border_windows) {
        // Without a border thread the session still runs; only the frame is missing.
        auto border = start_viewing_border(reach_of(permissions), shared->displays,
                                           {shared->platform->desktops, shared->platform->open_border_windows,
                                            shared->platform->clock});
        if (border) d->border_.emplace(std::move(*border));
    }
    return d;
}

Desktop::~Desktop() {
    if (!shared_) return;
    shared_->stop->store(true);
    border_.reset();
    // The display thread returns the resolutions this session changed before it says it is done.
    const bool display_thread = display_.has_value();
    display_.reset();
    using std::chrono::milliseconds;
    const auto until = std::chrono::steady_clock::now() + kDisplayRestoreWait;
    auto left = [&] {
        return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()));
    };
    bool timed_out = false;
    // Not when the start failed before the display thread was running.
    if (display_thread) (void)display_done_.receive_blocking_for(left(), timed_out);
    // A worker answers through the runtime that asked: it must be done before that runtime can
    // go, so the end waits for the last of them too (a frame or a chunk in hand), within the
    // same five seconds.
    input_.reset();
    operations_.reset();
    {
        std::lock_guard l(capture_lock_);
        capture_senders_.clear();
    }
    workers_alive_.reset();
    (void)workers_ended_.receive_blocking_for(left(), timed_out);
}

Desktop& Desktop::with_restart_handler(RestartHandler handler) {
    std::lock_guard l(restart_lock_);
    restart_ = std::make_shared<const RestartHandler>(std::move(handler));
    return *this;
}

bool Desktop::can_restart_user() const {
    std::lock_guard l(restart_lock_);
    return restart_ != nullptr;
}

bool Desktop::sound_available() const {
    // Without a sound system this Host shares no sound, whatever the permissions.
    return (shared_->permissions & 0x1) != 0 && static_cast<bool>(shared_->platform->sound.open);
}

asio::awaitable<Result<session::SoundTake>> Desktop::take_sound(std::uint32_t wait_ms, std::uint32_t on) {
    if (wait_ms > 500) co_return fail("Invalid audio request");
    if ((shared_->permissions & 0x1) == 0) co_return fail("View not permitted");
    std::shared_ptr<loopback::SoundShared> record;
    {
        auto slot = sound_.lock();
        if (slot.poisoned()) co_return fail("Sound capture poisoned");
        if (on == 0) {
            // The thread is only told to stop; it ends at its next pass.
            if (auto old = std::exchange(*slot, nullptr)) old->request_stop();
            co_return session::SoundTake{};
        }
        if (*slot && (*slot)->running()) {
            record = *slot;
        } else {
            if (!shared_->platform->sound.open)
                co_return fail("The remote PC's sound could not be captured: this Host has no sound capture");
            auto spawned = loopback::spawn(shared_->gate, shared_->platform->sound, *shared_->platform->clock);
            if (!spawned) co_return fail(spawned.error());
            *slot = *spawned;
            record = std::move(*spawned);
        }
    }
    // The record is ours until the answer: a concurrent "off" cannot free it under the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        record->demand();
        session::SoundTake take;
        for (auto& p : record->take_packets()) take.packets.push_back(std::move(p));
        if (auto s = record->take_status()) take.status = session::SoundStatus{std::move(s->message), s->available};
        if (!take.packets.empty() || take.status || !record->running()) co_return take;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return take;
        // The notifier blocks its waiter, which the session's runtime must never be; short
        // timer steps stand in for it and cost at most one step of latency on a 40 ms packet.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(kSoundPollStep, deadline - now));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::vector<Screen> Desktop::screens() const {
    std::vector<Screen> out;
    for (const auto& d : screens_) out.push_back({d.name, d.left, d.top, d.width, d.height});
    return out;
}

std::vector<Display> Desktop::live_displays() const {
    std::shared_lock l(shared_->displays->lock);
    return shared_->displays->list;
}

asio::awaitable<Result<json::Value>> Desktop::request(Command command, std::uint64_t screen) {
    if (std::holds_alternative<Command::VideoFormat>(command)) co_return json::Value(nullptr);
    if (std::holds_alternative<Command::UserRestart>(command)) {
        std::shared_ptr<const RestartHandler> handler;
        {
            std::lock_guard l(restart_lock_);
            handler = restart_;
        }
        if (!handler) co_return fail("This Host cannot restart into the signed-in user's own session");
        // The engine offers the restart only to a session with view and control; a request
        // from any other session is refused here too.
        if ((shared_->permissions & 0x3) != 0x3) co_return fail("Operation not permitted");
        OneShot<Reply> reply(co_await asio::this_coro::executor);
        auto started = spawn("velmora-restart", workers_alive_, [handler, sender = reply.sender()]() mutable {
            try {
                sender.send((*handler)());
            } catch (const std::exception& e) {
                sender.send(fail("Restart failed", Error(e.what())));
            } catch (...) {
                sender.send(fail("Restart failed", Error("the restart ended with an internal fault")));
            }
        });
        if (!started) co_return fail("Restart failed", started.error());
        auto got = co_await reply.wait();
        if (!got) co_return fail("Restart failed", Error("the restart task ended without an answer"));
        co_return std::move(*got);
    }
    OneShot<Reply> reply(co_await asio::this_coro::executor);
    if (std::holds_alternative<Command::DisplayModes>(command) || std::holds_alternative<Command::Resolution>(command)) {
        if (!display_) co_return fail("Display worker stopped");
        if (display_->try_send({std::move(command), reply.sender()}) != async::Offer::queued)
            co_return fail("The last resolution change is still in progress");
    } else if (is_input(command)) {
        if (input_.try_send({std::move(command), screen, reply.sender()}) != async::Offer::queued)
            co_return fail("Input worker unavailable");
    } else if (operations_.try_send({std::move(command), reply.sender()}) != async::Offer::queued) {
        co_return fail("Operation worker unavailable");
    }
    auto got = co_await reply.wait();
    if (!got) co_return fail("Desktop worker stopped");
    co_return std::move(*got);
}

asio::awaitable<Result<session::DataAnswer>> Desktop::request_with_data(session::Command command) {
    if (!is_file_request(command)) {
        auto asking = session::HostDesktop::request_with_data(std::move(command));
        co_return co_await std::move(asking);
    }
    OneShot<DataReply> reply(co_await asio::this_coro::executor);
    if (operations_.try_send({std::move(command), {}, reply.sender()}) != async::Offer::queued)
        co_return fail("Operation worker unavailable");
    auto got = co_await reply.wait();
    if (!got) co_return fail("Desktop worker stopped");
    co_return std::move(*got);
}

asio::awaitable<Status> Desktop::release_input() {
    OneShot<Reply> reply(co_await asio::this_coro::executor);
    if (input_.try_send({std::nullopt, 0, reply.sender()}) != async::Offer::queued) co_return fail("Input worker unavailable");
    auto got = co_await reply.wait();
    if (!got) co_return fail("Input worker stopped");
    if (!*got) co_return fail(got->error());
    co_return Status{};
}

asio::awaitable<Result<capture::CaptureMeta>> Desktop::capture(std::uint64_t screen, capture::CaptureRequest request) {
    std::size_t listed = 0;
    {
        std::shared_lock l(shared_->displays->lock);
        listed = shared_->displays->list.size();
    }
    if (screen >= listed || screen >= kCapturedScreens) co_return shared_->empty_frame();
    if (border_) mark_screen_viewed(border_->viewed(), screen, shared_->platform->clock->steady_now());
    BoundedQueue<FrameJob>::Sender sender;
    {
        std::lock_guard l(capture_lock_);
        if (capture_senders_.size() <= screen) capture_senders_.resize(screen + 1);
        if (!capture_senders_[screen]) {
            auto [s, r] = BoundedQueue<FrameJob>::make(kCaptureQueue);
            auto started = spawn("tarnis-capture-" + std::to_string(screen), workers_alive_,
                                 [r = std::move(r), shared = shared_, screen]() mutable {
                                     capture_thread(std::move(r), shared, screen);
                                 });
            if (!started) co_return fail(started.error());
            capture_senders_[screen] = std::move(s);
        }
        sender = capture_senders_[screen];
    }
    OneShot<Result<capture::CaptureMeta>> reply(co_await asio::this_coro::executor);
    switch (sender.try_send({request, reply.sender()})) {
        case async::Offer::queued: break;
        case async::Offer::full: co_return fail("Capture worker unavailable");
        case async::Offer::closed: {
            // The thread has ended: the next request for this screen starts a new one.
            std::lock_guard l(capture_lock_);
            if (screen < capture_senders_.size()) capture_senders_[screen].reset();
            co_return fail("Capture worker unavailable");
        }
    }
    auto got = co_await reply.wait();
    if (!got) co_return fail("Capture worker stopped");
    co_return std::move(*got);
}

asio::awaitable<Result<std::optional<session::Bytes>>> Desktop::snapshot(std::uint64_t screen) {
    capture::CaptureRequest r;
    r.codec = capture::Codec::jpeg;
    r.fps = 10;
    r.bitrate = 6'000'000;
    r.scale = 100;
    r.max_width = 1600;
    r.quality = 75;
    r.keyframe = false;
    r.refresh = true;
    r.wait_ms = 16;
    r.cursor = false;
    r.refine = false;
    auto meta = co_await capture(screen, r);
    if (!meta) co_return fail(meta.error());
    if (meta->frames.empty()) co_return std::optional<session::Bytes>();
    co_return std::optional<session::Bytes>(std::move(meta->frames.back()));
}

}  // namespace velmora::desktop
