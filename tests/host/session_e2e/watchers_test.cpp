// Colleagues in a whole session: beside the primary Viewer, a view-only
// watcher and a joined watcher connect as Noise peers of their own over the
// development server's relay, each on the relay session its signed grant
// names. Each receives its own "ready"; the view-only watcher's control
// request is ignored while its keyframe request is served.

#include <boost/asio/steady_timer.hpp>

#include "e2e_fixture.hpp"

namespace velmora::e2e::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Runs one host session with a primary viewer and two watchers, and checks what each watcher is
// told and allowed. The fixture makes a signed grant for each watcher and joins a viewer with the
// same key pair on the relay session that grant names; the host must be handed the grant before
// such a join can finish. The test gathers its findings inside one coroutine, ends the session
// through the primary, and compares them only once the host has stopped.
class WatchersE2E : public SessionE2E {
protected:
    // A colleague's grant for the running session, signed by the server's issuer and opened as the Host does.
    Result<security::Grant> watcher_grant(const std::string& id, const std::string& name,
                                          const transport::StaticKeyPair& keys, std::uint32_t control) {
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        security::Grant g;
        g.version = security::kProtocolVersion;
        g.tenant_id = std::string(testing::kTenantId);
        g.client_id = "client-1";
        g.host_id = std::string(testing::kHostId);
        // Two session ids are at work: `id` is the watcher's own relay session, while
        // `observer_of` names the session being watched. `session_` has to be set by then, so the
        // test starts the host before it asks for a grant.
        g.session_id = id;
        g.observer_of = session_;
        g.technician_id = "tech-" + id;
        g.technician_name = name;
        g.viewer_key = keys.public_key;
        g.host_key = host_keys_.public_key;
        g.permissions = 1;
        // Identity and key aside, the one field in which the two watchers' grants differ: 0 leads
        // to a ready marked "(watching)", 2 to one marked "(joined)" with `controlling` still
        // false.
        g.control = control;
        g.issued_at = now;
        g.expires_at = now + 120;
        g.policy_version = 7;
        auto envelope = server_->signer().envelope(json::to_text(g));
        if (!envelope) return std::unexpected(envelope.error());
        return security::open_signed_grant(*envelope, server_->signer().issuer_key());
    }

    // The watcher with `keys` on its own relay session, once the Host has its grant.
    asio::awaitable<Result<std::unique_ptr<TestViewer>>> watcher(std::string id,
                                                                 const transport::StaticKeyPair& keys) {
        // `env` and the by-value `id` live in this coroutine's frame until the join is done.
        // `keys` is only a reference, so the caller's pair must outlive the awaitable, as the
        // fixture's members do.
        transport::Environment env;
        env.relay_cache = &cache_;
        auto joining = TestViewer::join(server_->origin(), id, testing::viewer_headers(), keys,
                                        host_keys_.public_key, env);
        co_return co_await std::move(joining);
    }

    transport::StaticKeyPair viewing_keys_ = new_keys(), joined_keys_ = new_keys();
};

TEST_F(WatchersE2E, AViewOnlyAndAJoinedWatcherGetTheirOwnReadyAndOnlyWhatTheirKindAllows) {
    start_host("e2e-watched");
    auto viewing = watcher_grant("e2e-watch-1", "Vic Viewing", viewing_keys_, 0);
    ASSERT_TRUE(viewing) << viewing.error().chain();
    auto joined = watcher_grant("e2e-watch-2", "Joe Joined", joined_keys_, 2);
    ASSERT_TRUE(joined) << joined.error().chain();
    // Results leave the coroutine through this struct because a gtest ASSERT leaves with a plain
    // `return`, which a coroutine may not contain.
    struct Seen {
        std::string viewing_ready, joined_ready, error;
        std::vector<std::string> after_control;  // what the view-only watcher got until its keyframe
        bool keyframe = false;
    } seen;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto fail_with = [&](std::string step, const Error& e) {
            seen.error = step + ": " + e.chain();
            return false;
        };
        auto primary = co_await join_and_watch(10, 10, Rgb{0, 0, 0});
        if (!primary) co_return fail_with("primary", primary.error());

        host_->watch(*viewing);
        auto v = co_await watcher("e2e-watch-1", viewing_keys_);
        if (!v) co_return fail_with("view-only watcher", v.error());
        auto v_ready = co_await (*v)->message("ready");
        if (!v_ready) co_return fail_with("view-only ready", v_ready.error());
        seen.viewing_ready = json::to_text(*v_ready);

        // The joined watcher is on the relay before the Host hears of its grant.
        auto joining = watcher("e2e-watch-2", joined_keys_);
        // A coroutine lambda keeps its captures in the closure, not in its frame, so the closure
        // is a named local that outlives `granting`.
        auto grant_later = [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(transport::use_tuple);
            host_->watch(*joined);
        };
        auto granting = grant_later();
        // `&&` runs both at once and waits for both; the void side adds no value, so `j` is the
        // join's Result alone. Awaiting the join first would stall, as the grant it needs would
        // not yet have been handed over.
        auto j = co_await (std::move(joining) && std::move(granting));
        if (!j) co_return fail_with("joined watcher", j.error());
        auto j_ready = co_await (*j)->message("ready");
        if (!j_ready) co_return fail_with("joined ready", j_ready.error());
        seen.joined_ready = json::to_text(*j_ready);

        // The newcomer's start point first, so that the picture below answers the request.
        const std::function<bool(const Picture&)> any = [](const Picture&) { return true; };
        auto first = co_await (*v)->picture(any);
        if (!first) co_return fail_with("view-only first picture", first.error());
        // Marks where the message log stands, so that the slice taken later leaves out the ready
        // and whatever else came earlier.
        const std::size_t before = (*v)->messages.size();
        const Command take = Command::Control{true};
        auto taking = co_await (*v)->send(take);
        // Success here says only that the command was sent; that it was ignored shows later, as
        // the absence of a control message.
        if (!taking) co_return fail_with("control", taking.error());
        const Command keyframe = Command::RequestKeyframe{};
        auto asking = co_await (*v)->send(keyframe);
        if (!asking) co_return fail_with("keyframe", asking.error());
        auto fresh = co_await (*v)->picture(any);
        seen.keyframe = fresh.has_value();
        // With `before` at 1 and three messages in the log, this copies the last two. The slice
        // may be empty, and the loop over it then passes.
        seen.after_control.assign((*v)->messages.begin() + static_cast<std::ptrdiff_t>(before),
                                  (*v)->messages.end());

        const Command end = Command::End{};
        auto ending = co_await (**primary).send(end);
        if (!ending) co_return fail_with("end", ending.error());
        co_await read_to_end(**primary);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(seen.error, "");
    EXPECT_TRUE(ended) << ended.error().chain();
    // The `j` delimiter is needed: the text holds `(watching)` followed by a quote, which would
    // close a plain raw string.
    EXPECT_EQ(seen.viewing_ready,
              R"j({"encoder":"DXGI or GDI / H.264 or JPEG","features":["video2","cursor","layoutAck"],)j"
              R"j("fileBrowser":false,"hostActions":[],"permissions":1,)j"
              R"j("screens":[{"height":480,"name":"Screen 1","width":640,"x":0,"y":0}],"tools":[],)j"
              R"j("transport":"Relay + Noise (watching)","type":"ready","videoCodecs":["jpeg","h264"]})j");
    EXPECT_EQ(seen.joined_ready,
              R"j({"ceiling":3,"controlling":false,"encoder":"DXGI or GDI / H.264 or JPEG",)j"
              R"j("features":["video2","cursor","keyScan","text","hwheel","xbutton","clipboardFiles","audio",)j"
              R"j("control","layoutAck","clipboardFolders","clipboardFormats"],"fileBrowser":false,)j"
              R"j("hostActions":[],"permissions":1,)j"
              R"j("screens":[{"height":480,"name":"Screen 1","width":640,"x":0,"y":0}],"tools":[],)j"
              R"j("transport":"Relay + Noise (joined)","type":"ready","videoCodecs":["jpeg","h264"]})j");
    EXPECT_TRUE(seen.keyframe);
    for (const std::string& m : seen.after_control)
        EXPECT_EQ(m.find(R"j("controlling":true,"id":"e2e-watch-1")j"), std::string::npos) << m;
    const auto audits = host_->audits();
    EXPECT_NE(std::find(audits.begin(), audits.end(),
                        "session.watcher_joined: Vic Viewing is watching this session (view only)"),
              audits.end());
    EXPECT_NE(std::find(audits.begin(), audits.end(),
                        "session.watcher_joined: Joe Joined joined this session (view only until they take control)"),
              audits.end());
    // The view-only watcher never took control.
    for (const std::string& a : audits)
        if (a.find("Vic Viewing") != std::string::npos) {
            // Leaving off the first letter matches both "control" and "Control". The filter on the
            // name matters, since Joe's own joining line contains "take control".
            EXPECT_EQ(a.find("ontrol"), std::string::npos) << a;
        }
}

}  // namespace
}  // namespace velmora::e2e::test
