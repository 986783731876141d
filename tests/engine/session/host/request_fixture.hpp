#pragma once
// A session record for the request tests: requests dispatched or served for
// the primary Viewer or for a watcher with its own reply queue, and what
// reached each of them.

#include "engine/session/host/requests.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {

class HostRequests : public SessionHarness {
protected:
    void SetUp() override { build(kAllPermissions); }

    // A watcher's context with its own reply queue.
    RequestContext watcher(std::uint32_t permissions, bool controlling = true, std::string id = "w1") {
        auto [tx, rx] = async::channel<Packet>(64);
        watcher_replies = std::move(rx);
        SessionAccess access{1'700'000'000 + kAccessLifetime, nullptr, permissions, true, false};
        return RequestContext{std::move(id), "Bea",           access, s->audit, tx, tx,
                              std::make_shared<std::atomic<bool>>(controlling), true, LinkId{7}};
    }
    RequestContext primary(std::uint32_t permissions) {
        RequestContext c = s->primary_context;
        c.access.permissions = permissions;
        return c;
    }
    // A fresh session with a fresh PC side.
    void rebuild() {
        desktop = std::make_shared<FakeDesktop>(runtime.io().get_executor());
        audited.clear();
        audit_answer = AuditAnswer::yes;
        build(kAllPermissions);
    }
    void set_pause(bool paused) { s->pause->value = paused; }

    // Runs the worker over these requests until the queue is empty and closed.
    Status serve(std::vector<ViewerRequest> requests) {
        for (ViewerRequest& r : requests) s->requests.try_send(std::move(r));
        s->requests.reset();
        return run(serve_requests(*s));
    }
    std::vector<std::string> replies() {
        std::vector<std::string> out;
        while (auto p = watcher_replies.try_receive()) out.push_back(text_of(*p));
        return out;
    }
    std::vector<std::string> audit_names() const {
        std::vector<std::string> out;
        for (const Audited& a : audited) out.push_back(a.name);
        return out;
    }

    async::Receiver<Packet> watcher_replies;
};

}  // namespace velmora::session::host::test
