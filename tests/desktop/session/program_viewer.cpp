#include "desktop/session/program_viewer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "desktop/commands/call_and_wait.hpp"
#include "desktop/commands/recording_commands.hpp"
#include "desktop/commands/session_commands.hpp"
#include "desktop/commands/session_view_commands.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "desktop/windows/session_windows.hpp"
#include "engine/recording/format.hpp"
#include "engine/transport/path_segment.hpp"
#include "engine/transport/relay_origin.hpp"
#include "engine/video/frame_header.hpp"
#include "support/devserver.hpp"
#include "support/viewer_session.hpp"

namespace velmora::testing {

namespace {

// The session-events the program sent its windows: each one's type and the event itself.
class SessionEvents {
public:
    void add(const std::string& event, const json::Value& payload) {
        const json::Value* inner = payload.find("event");
        const json::Value* type = inner != nullptr ? inner->find("type") : nullptr;
        if (event != "session-event" || type == nullptr || type->as_string() == nullptr) return;
        std::lock_guard lock(mutex_);
        seen_.emplace_back(*type->as_string(), *inner);
        changed_.notify_all();
    }
    // The `nth` event of `type` (from 0), waiting up to `limit` for it.
    std::optional<json::Value> wait_for(const std::string& type, std::chrono::seconds limit, std::size_t nth = 0) {
        std::unique_lock lock(mutex_);
        std::optional<json::Value> found;
        changed_.wait_for(lock, limit, [&] {
            std::size_t count = 0;
            auto it = std::find_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.first == type && count++ == nth; });
            if (it != seen_.end()) found = it->second;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, json::Value>> seen_;
};

// How often the page reports the frames it drew.
constexpr std::chrono::milliseconds kStatsInterval{500};

Status reply_status(const desktop::Reply& r) {
    if (r.kind == desktop::Reply::Kind::error) return fail(r.error);
    return {};
}

}  // namespace

struct ProgramViewer::Impl {
    desktop::Reply call(std::string command, json::Value args) {
        return desktop::test::call_and_wait(dispatcher, std::move(command), std::move(args), "main");
    }

    transport::RelayOriginCache cache;
    desktop::runtime::Runtime rt;
    desktop::runtime::RuntimeThread thread;
    boost::asio::thread_pool pool{2};
    desktop::Dispatcher dispatcher{[this](std::function<void()> f) { boost::asio::post(pool, std::move(f)); },
                                   thread.executor()};
    desktop::runtime::SessionServices services;
    desktop::ShellServices shell;
    std::optional<desktop::RecordingServices> recording;
    SessionEvents events;
    testing::ViewerSessionOffer offer;  // the server's, once asked
    std::string session_id;
    // The server's offer becomes the session this Viewer connects to.
    Result<security::Grant> take(Result<testing::ViewerSessionOffer> made) {
        if (!made) return fail(std::move(made.error()));
        offer = std::move(*made);
        session_id = offer.grant.session_id;
        return offer.grant;
    }
    // The page asks for the queued frames to be dropped only when it needs a key frame: its
    // decoder lost the stream, or a delta came with nothing to apply it to. Asking on every key
    // frame would make the queue refuse every delta until the next key frame.
    void ask_for_key_frame() {
        waiting_for_key = true;
        json::Object args = screen_args();
        args.emplace("reset", true);
        args.emplace("stats", json::Object{{"decodeQueue", 0}, {"dropped", 0}, {"rendered", 0}});
        (void)call("video_feedback", std::move(args));
    }
    // The page's regular report of what it drew and discarded since the last one.
    void report_if_due() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report < kStatsInterval) return;
        json::Object args = screen_args();
        args.emplace("reset", false);
        args.emplace("stats", json::Object{{"decodeQueue", 0}, {"dropped", discarded}, {"rendered", rendered}});
        (void)call("video_feedback", std::move(args));
        rendered = discarded = 0;
        last_report = now;
    }

    // The screen the page pulls: the first one of a Host with per-screen views, else none (the
    // session's one stream, as a colleague watching is sent it).
    std::optional<std::uint8_t> screen;
    json::Object screen_args() const {
        json::Object args{{"id", session_id}};
        if (screen) args.emplace("screen", std::uint64_t{*screen});
        return args;
    }

    std::optional<H264Decoder> decoder;  // from the stream's first key frame on
    bool waiting_for_key = false;
    std::uint32_t rendered = 0;   // pictures decoded since the last report
    std::uint32_t discarded = 0;  // deltas dropped for want of a key frame since the last report
    std::chrono::steady_clock::time_point last_report{};
};

ProgramViewer::ProgramViewer(devserver::DevServer& server, std::string origin, transport::Environment env,
                             std::string host_public_key, bool direct)
    : impl_(std::make_unique<Impl>()) {
    Impl& i = *impl_;
    (void)server.set_host_noise(std::string(kTenantId), std::string(kHostId),
                                devserver::HostNoise{std::move(host_public_key), "client-1", 7, direct});
    *i.rt.server_url.lock() = std::move(origin);
    *i.rt.sign_in_token.lock() = SecretBytes(kViewerToken);
    i.services.runtime = &i.rt;
    i.services.blocking = [&i](std::function<void()> f) { boost::asio::post(i.pool, std::move(f)); };
    i.services.api = desktop::runtime::https_transport(env.resolver);
    i.services.emit_all = [&i](const std::string& e, const json::Value& p) { i.events.add(e, p); };
    i.services.close_windows = [](const std::string&) {};
    i.services.env = std::move(env);
    if (i.services.env.relay_cache == nullptr) i.services.env.relay_cache = &i.cache;
    i.shell.runtime = &i.rt;
    i.shell.offer_command = desktop::session_command_offer(i.rt);
    desktop::install_session_commands(i.dispatcher, i.services);
    desktop::install_session_view_commands(i.dispatcher, i.shell);
}

ProgramViewer::~ProgramViewer() {
    // The session task and the pulls go with the runtime, before the records they use.
    impl_->thread.stop();
    impl_->pool.join();
}

Result<security::Grant> ProgramViewer::ask() { return ask_for(kHostId, 3); }

Result<security::Grant> ProgramViewer::ask_for(std::string_view host_id, std::uint32_t permissions) {
    Impl& i = *impl_;
    return i.take(ask_for_viewer_session(i.rt, i.services.api, host_id, permissions));
}

Result<security::Grant> ProgramViewer::ask_with_code(std::string_view code, std::uint32_t permissions) {
    Impl& i = *impl_;
    return i.take(post_for_viewer_session(i.rt, i.services.api, "/v1/remote/sessions",
                                          json::Object{{"code", std::string(code)}, {"permissions", permissions}}));
}

Result<security::Grant> ProgramViewer::accept_invitation(std::string_view invitation) {
    Impl& i = *impl_;
    auto segment = transport::path_segment(invitation);
    if (!segment) return fail(std::move(segment.error()));
    return i.take(post_for_viewer_session(i.rt, i.services.api, "/v1/remote/invites/" + *segment + "/accept", {}));
}

void ProgramViewer::sign_in_as(std::string_view token) { *impl_->rt.sign_in_token.lock() = SecretBytes(token); }

Result<json::Value> ProgramViewer::call_server(std::string_view method, std::string_view path,
                                               std::optional<json::Value> body) {
    return desktop::runtime::call_api(impl_->rt, impl_->services.api, method, path, body);
}

std::string ProgramViewer::session_id() const { return impl_->session_id; }

velmora::chat::Hub& ProgramViewer::chat() { return *impl_->services.hub; }

std::optional<std::uint32_t> ProgramViewer::permissions() const {
    auto control = impl_->rt.session_controls.lock()->find(impl_->session_id);
    if (!control) return std::nullopt;
    return control->current_permissions;
}

Status ProgramViewer::start_connecting() {
    if (auto connected = connect_viewer_session(impl_->dispatcher, impl_->offer); !connected)
        return fail(std::move(connected.error()));
    return {};
}

void ProgramViewer::limit_handshake(std::chrono::steady_clock::duration limit) { impl_->services.handshake_limit = limit; }

Status ProgramViewer::connect() {
    Impl& i = *impl_;
    if (auto connected = start_connecting(); !connected) return connected;
    auto ready = i.events.wait_for("ready", std::chrono::seconds(20));
    if (!ready) return fail("the Host never became ready");
    const json::Value* features = ready->find("features");
    const bool per_screen = features != nullptr && features->as_array() != nullptr &&
                            std::ranges::count(*features->as_array(), json::Value("screens2")) != 0;
    i.screen = per_screen ? std::optional<std::uint8_t>(0) : std::nullopt;
    // As the page's view does: screen 0 chosen, H.264 asked for.
    if (auto viewed = reply_status(i.call("view_screens", json::Object{{"id", i.session_id}, {"screens", json::Array{0}}}));
        !viewed)
        return viewed;
    return send(json::Object{{"h264", true}, {"type", "videoFormat"}});
}

bool ProgramViewer::picture(const std::function<bool(DecodedPicture)>& wanted,
                            std::chrono::milliseconds limit) {
    Impl& i = *impl_;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // The page's pull: a frame, or an empty body when none came in the pull's wait.
        desktop::Reply frame = i.call("next_video", i.screen_args());
        if (frame.kind == desktop::Reply::Kind::error) return false;
        i.report_if_due();
        if (frame.bytes.empty()) continue;
        const video::FrameKind kind = video::classify_frame(frame.bytes);
        if (kind == video::FrameKind::layout_marker) {
            // As the page's renderer: the picture starts afresh from the next key frame.
            i.decoder.reset();
            i.waiting_for_key = true;
            continue;
        }
        if (kind != video::FrameKind::h264) continue;
        const bool key = video::is_keyframe(frame.bytes);
        if (!i.decoder || i.waiting_for_key) {
            if (!key) {
                ++i.discarded;
                if (!i.waiting_for_key) i.ask_for_key_frame();
                continue;
            }
            if (!i.decoder) i.decoder.emplace();
            i.waiting_for_key = false;
        }
        ++(key ? key_frames : deltas);
        bool failed = false;
        bool found = false;
        for (auto& p : i.decoder->decode(std::span(frame.bytes).subspan(video::kFrameHeaderSize), &failed)) {
            ++frames;
            ++i.rendered;
            if (wanted(std::move(p))) found = true;
        }
        if (failed) {
            i.decoder.reset();
            i.ask_for_key_frame();
        }
        if (found) return true;
    }
    return false;
}

Status ProgramViewer::send(json::Value command) {
    Impl& i = *impl_;
    return reply_status(i.call("send_command", json::Object{{"command", std::move(command)}, {"id", i.session_id}}));
}

Status ProgramViewer::end() {
    Impl& i = *impl_;
    // As the page ends a session: the Host is told, then the session is ended here.
    if (auto told = send(json::Object{{"type", "end"}}); !told) return told;
    if (!i.events.wait_for("ended", std::chrono::seconds(20))) return fail("the session never ended");
    return reply_status(i.call("end_session", json::Object{{"id", i.session_id}}));
}

namespace {
Result<json::Value> reply_value(desktop::Reply r) {
    if (r.kind == desktop::Reply::Kind::error) return fail(std::move(r.error));
    return std::move(r.value);
}
}  // namespace

void ProgramViewer::record_into(std::filesystem::path folder, std::filesystem::path keys_file) {
    Impl& i = *impl_;
    i.recording.emplace(desktop::RecordingServices{
        &i.rt, i.services.api, i.services.recordings,
        [folder = std::move(folder)]() -> Result<std::filesystem::path> { return folder; },
        [keys_file = std::move(keys_file)]() -> Result<std::filesystem::path> { return keys_file; },
        [] { return recording::now_seconds(); }});
    desktop::install_recording_commands(i.dispatcher, *i.recording);
}

Result<json::Value> ProgramViewer::recording_call(std::string command, json::Value args) {
    return reply_value(impl_->call(std::move(command), std::move(args)));
}

Result<json::Value> ProgramViewer::recording_append(std::vector<std::uint8_t> chunk) {
    Impl& i = *impl_;
    return reply_value(desktop::test::call_and_wait(i.dispatcher, "recording_append",
                                                    desktop::RawBody{std::move(chunk), {{"x-session", i.session_id}}}));
}

std::optional<json::Value> ProgramViewer::event(const std::string& type, std::chrono::seconds limit, std::size_t nth) {
    return impl_->events.wait_for(type, limit, nth);
}

}  // namespace velmora::testing
