#pragma once
// The status pipes as Unix sockets in /run/velmora, which any account may
// connect to: one exchange per connection (a request within 500 ms, handled
// within 3 s, the reply written within 2 s, then at most 2 s for the client's
// acknowledgement), at most 4 connections of one login session and 48 in all.
// The first instance is the bind itself: a name another server answers on is
// refused, one left by a dead server is taken over. The Host service keeps
// its pipe served through the supervisor, which serves it again after each
// end with a back-off of 1, 2, 4 … 60 s.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "host/status/pipe/ends.hpp"
#include "host/status/requests.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::status {

inline constexpr std::string_view kTimedOut = "Host status request timed out";

inline constexpr std::chrono::milliseconds kFirstByteLimit{500};
inline constexpr std::chrono::seconds kHandleLimit{3};
inline constexpr std::chrono::seconds kReplyLimit{2};
inline constexpr std::chrono::seconds kAcknowledgeLimit{2};
inline constexpr std::size_t kListening = 4;
inline constexpr std::size_t kMaxClients = 48;
inline constexpr std::uint32_t kSlotsPerSession = 4;
inline constexpr std::uint32_t kMaxInstances = 64;

// The server's time: its clock, and the real wait for a wait it means to make (tests record the
// asked waits and shorten them, or move a manual clock).
struct StatusTimes {
    const Clock* clock = &system_clock();
    std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)> wait =
        [](std::chrono::steady_clock::duration asked) { return asked; };
};

// 1, 2, 4, 8, 16, 32, then 60 seconds for the nth failure in a row (n from 1).
std::chrono::seconds retry_delay(std::uint32_t failures);

class ClientSlot;
class SlotTable;
// Nothing when the session already holds 4.
std::optional<ClientSlot> acquire_client_slot(const std::shared_ptr<SlotTable>& table, std::uint32_t session);

// The admitted connections of each login session.
class SlotTable {
public:
    std::uint32_t count(std::uint32_t session) const;

private:
    friend class ClientSlot;
    friend std::optional<ClientSlot> acquire_client_slot(const std::shared_ptr<SlotTable>&, std::uint32_t);
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::uint32_t> counts_;
};

// One of a session's slots while it exists.
class ClientSlot {
public:
    ClientSlot(ClientSlot&& other) noexcept : table_(std::move(other.table_)), session_(other.session_) {}
    ClientSlot& operator=(ClientSlot&&) = delete;
    ~ClientSlot() { release_client_slot(); }
    std::uint32_t session() const { return session_; }

private:
    friend std::optional<ClientSlot> acquire_client_slot(const std::shared_ptr<SlotTable>&, std::uint32_t);
    ClientSlot(std::shared_ptr<SlotTable> table, std::uint32_t session) : table_(std::move(table)), session_(session) {}
    void release_client_slot();
    std::shared_ptr<SlotTable> table_;
    std::uint32_t session_ = 0;
};

// One connection from its first byte to its close. `service` is watched in the wait for the
// acknowledgement; `abort` (the server's stop) at every wait.
boost::asio::awaitable<void> serve_client(Socket socket, ClientSlot slot, StatusContext context,
                                          async::CancellationToken service, async::CancellationToken abort,
                                          StatusTimes times = {});

// Makes one more listening instance; an error stands for the system refusing one.
using InstanceFactory = std::function<Status()>;

struct ServerSetup {
    std::filesystem::path socket;  // <folder>/<pipe name>
    audit::EventLog* log = nullptr;
    // None: instances are refused only past the 64 of the name.
    InstanceFactory make_instance;
    StatusTimes times;
    // Called once the first instance exists.
    std::function<void()> on_serving;
};

// The server loop: ends with success once `cancel` is cancelled, or at once with the error of
// its first instance.
boost::asio::awaitable<Status> serve_socket(ServerSetup setup, StatusContext context, async::CancellationToken cancel);

// Whether an installed Host service is defined, under its current or its former name.
bool installed_host_service_exists(platform::ServiceManager& services);
// An embedded Host's flags: it serves the embedded pipe (set once at its start), and it serves
// its pipe now.
bool embedded_status_pipe();
bool embedded_status_served();
inline constexpr std::string_view kEmbeddedPipeStopped = "Embedded Host status pipe stopped: ";
// The embedded Host's status task, run once: the embedded pipe beside an installed Host
// service, else the Host's; a first instance that fails is logged and not tried again.
boost::asio::awaitable<void> serve_embedded(StatusContext context, async::CancellationToken cancel,
                                            audit::EventLog& log, bool installed_service,
                                            std::filesystem::path folder = std::string(kStatusFolder));

// Runs `serve` as a task of its own again and again until `cancel`, with a notice at the 1st
// and every 60th short run in a row; a run of 10 minutes or more resets the count.
using ServeRun = std::function<boost::asio::awaitable<Status>()>;
boost::asio::awaitable<void> supervise(ServeRun serve, audit::EventLog& log, async::CancellationToken cancel,
                                       StatusTimes times = {});

}  // namespace velmora::status
