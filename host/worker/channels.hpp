#pragma once
// The service's side of a worker's three pipes. Each pipe has one task on the
// service's runtime: the capture channel on -0 keeps up to 16 numbered
// requests in flight and pairs replies by number; the serial channels on -1
// (input, release) and -2 (files and every other command) run one exchange at
// a time. Callers queue a request with `call_channel` and await its one reply.
// The three tasks share one cancellation token: a failed capture or input
// channel cancels it, so a worker never goes on half-working; the file
// channel stops alone, except when a reply it is owed never comes: then the
// worker is stuck, and the token goes too so that the session renews it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/capture/request.hpp"
#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"
#include "engine/desktop/screen.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"
#include "engine/session/host_desktop.hpp"
#include "host/ipc/request.hpp"

namespace velmora::ipc {

// A checked reply packet (worker errors already turned into errors), or why there is none.
using Reply = Result<std::vector<std::uint8_t>>;

// One request and the slot its single answer goes back through.
struct Job {
    Request request;
    async::Sender<Reply> slot;
};

// The sending side of a channel's job queue; the queue closes when every copy is gone.
using DesktopChannel = async::Sender<Job>;

inline constexpr std::size_t kCaptureQueue = 16;
inline constexpr std::size_t kSerialQueue = 4;
inline constexpr std::size_t kMaxPendingCaptures = 16;

inline constexpr std::string_view kChannelUnavailable = "Desktop channel unavailable";
inline constexpr std::string_view kChannelStopped = "Desktop channel stopped";
inline constexpr std::string_view kChannelClosed = "Desktop channel closed";
inline constexpr std::string_view kResponseTimedOut = "Desktop response timed out";
inline constexpr std::string_view kFileTimedOut = "The remote computer did not finish this file operation in time";
inline constexpr std::string_view kFileStillRunning =
    "The previous file operation is still running on the remote computer; try again shortly";

// The capture channel's requests in flight, by their numbers: the first number is 1, and after
// 4294967295 comes 0.
class CaptureTable {
public:
    explicit CaptureTable(std::uint32_t last_id = 0) : last_id_(last_id) {}

    std::uint32_t next_id() noexcept { return ++last_id_; }
    // A number still pending (possible only after the numbers wrapped) loses its older slot,
    // whose caller then hears "Desktop channel stopped".
    void add(std::uint32_t id, async::Sender<Reply> slot, std::chrono::steady_clock::time_point written);
    std::optional<async::Sender<Reply>> take(std::uint32_t id);
    // Some request was written `limit` or longer before `now`.
    bool overdue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration limit) const;
    // Answers every pending request with `text` and forgets them.
    void fail_all(std::string_view text);
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        async::Sender<Reply> slot;
        std::chrono::steady_clock::time_point written;
    };
    std::unordered_map<std::uint32_t, Entry> entries_;
    std::uint32_t last_id_;
};

// The channels' time limits; programs keep these, tests shorten them.
struct ChannelTimes {
    std::chrono::steady_clock::duration input = std::chrono::seconds(10);
    std::chrono::steady_clock::duration commands = std::chrono::seconds(120);
    // The second limit: how long a reply that missed `commands` may still take to come.
    std::chrono::steady_clock::duration owed_file_reply = std::chrono::seconds(120);
    std::chrono::steady_clock::duration capture = std::chrono::seconds(10);
    std::chrono::steady_clock::duration sweep = std::chrono::milliseconds(500);
};

// Queues the request without waiting for room ("Desktop channel unavailable" when the queue is
// full or closed) and waits for its answer; "Desktop channel stopped" when the channel ends
// without one. No time limit of its own: the channel's limits apply.
boost::asio::awaitable<Reply> call_channel(DesktopChannel channel, Request request);

// A channel of -1 or -2 over the connected pipe, with a queue of 4. Without `owed_limit` (-1) a
// failure cancels `token`. With it (the file channel -2), a reply that misses `limit` is still
// owed and every request is refused until it has come; one still owed `owed_limit` later stops
// the channel and cancels `token`.
DesktopChannel spawn_serial_channel(const boost::asio::any_io_executor& executor, Fd pipe,
                                    std::chrono::steady_clock::duration limit,
                                    std::optional<std::chrono::steady_clock::duration> owed_limit,
                                    async::CancellationToken token);

// The channel of -0 over the connected pipe (after its start exchange), with a queue of 16. A
// request unanswered for `limit` is noticed at the next tick of `sweep`.
DesktopChannel spawn_capture_channel(const boost::asio::any_io_executor& executor, Fd pipe,
                                     std::chrono::steady_clock::duration limit,
                                     std::chrono::steady_clock::duration sweep, async::CancellationToken token);

// The channel part of a started worker: its screens, the three channels and their token.
struct Channels {
    std::vector<desktop::Screen> screens;
    DesktopChannel capture_channel;
    DesktopChannel input_channel;
    DesktopChannel commands_channel;
    async::CancellationToken cancel;

    // Starts the three tasks on `executor` with a token of their own.
    static Channels start(const boost::asio::any_io_executor& executor, Fd capture_pipe, Fd input_pipe,
                          Fd commands_pipe, std::vector<desktop::Screen> screens, const ChannelTimes& times = {});

    // The screen's current picture, or none when the worker has none.
    boost::asio::awaitable<Result<std::optional<session::Bytes>>> frame(std::uint64_t screen) const;
    boost::asio::awaitable<Result<capture::CaptureMeta>> capture(std::uint64_t screen,
                                                                 capture::CaptureRequest request) const;
    // "Invalid audio request" past 500 ms, before anything is sent.
    boost::asio::awaitable<Result<session::SoundTake>> audio(bool on, std::uint32_t wait_ms) const;
    boost::asio::awaitable<Status> release() const;
    // A fileWrite (its chunk possibly raw) or a fileRead, on -2.
    boost::asio::awaitable<Result<session::DataAnswer>> file(session::Command command) const;
    // On -1 for the input commands, else on -2; `screen` is the Viewer's input screen.
    boost::asio::awaitable<Result<json::Value>> command(session::Command command, std::uint64_t screen) const;
};

}  // namespace velmora::ipc
