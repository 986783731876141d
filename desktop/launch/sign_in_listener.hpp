#pragma once
// The loopback listener that takes a browser sign-in's result back: one
// pending login per process, on 127.0.0.1 at a port the system picks, for at
// most ten minutes, ending with the first accepted GET /signin. Each
// connection is read and answered on a thread of its own within five seconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/launch/links.hpp"
#include "engine/core/error.hpp"

namespace velmora::desktop::launch {

inline constexpr std::size_t kMaxCallbackHead = 8192;
inline constexpr std::size_t kCallbackReadChunk = 2048;

// The code of a complete request head (its bytes up to and including the blank line, and any
// that came after) when it is the callback for `login` at `port`; nothing for every other request.
std::optional<std::string> read_callback_request(std::string_view bytes, std::uint16_t port, std::string_view login);

// The whole HTTP reply: the signed-in page (200) or the not-waiting page (404).
std::string callback_reply(bool accepted);

struct ListenerTiming {
    std::chrono::milliseconds life{std::chrono::minutes(10)};
    std::chrono::milliseconds connection{std::chrono::seconds(5)};
};

// Called on the listener's thread with the one accepted result.
using SignInDelivery = std::function<void(const SignInLink&)>;

class SignInListener {
public:
    SignInListener() = default;
    ~SignInListener();
    SignInListener(const SignInListener&) = delete;
    SignInListener& operator=(const SignInListener&) = delete;

    // Binds 127.0.0.1 with a port of the system's choice, starts listening for `login`'s result
    // and stops the listener started before, whose port closes at once. Gives the port.
    Result<std::uint16_t> start(std::string server, std::string login, SignInDelivery deliver, ListenerTiming timing = {});

    struct Task;

private:
    std::mutex mutex_;
    std::shared_ptr<Task> task_;
};

}  // namespace velmora::desktop::launch
