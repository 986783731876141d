#include "host/daemon/session_events.hpp"

#include <memory>

namespace velmora::daemon {

SessionEventPost session_event_poster(audit::EventLog& log, const identity::Config& config, HttpClient client,
                                      std::string session_id) {
    auto identity = std::make_shared<const identity::Config>(identity::clone_config(config));
    return [&log, identity, client = std::move(client), session_id = std::move(session_id)](
               std::string kind, std::string detail) -> boost::asio::awaitable<ApiResult<void>> {
        co_return co_await post_session_event(log, *identity, client, session_id, kind, detail);
    };
}

}  // namespace velmora::daemon
