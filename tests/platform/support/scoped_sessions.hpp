#pragma once
// A session provider whose records name one session's scope among the cgroups, as logind's
// records do: the file-backed session table has no such field.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/sessions.hpp"

namespace velmora::os::testing {

class ScopedSessions final : public SessionProvider {
public:
    ScopedSessions(SessionProvider& records, std::uint32_t session, std::string scope)
        : records_(records), session_(session), scope_(std::move(scope)) {}
    Result<std::vector<SessionRecord>> sessions() override {
        auto all = records_.sessions();
        if (all)
            for (SessionRecord& r : *all)
                if (r.id == session_) r.scope_group = scope_;
        return all;
    }

private:
    SessionProvider& records_;
    std::uint32_t session_;
    std::string scope_;
};

}  // namespace velmora::os::testing
