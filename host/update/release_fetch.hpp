#pragma once
// One GET of a release document or file over HTTPS, held in memory under a
// size limit: an announced length over the limit is refused before any body
// byte is read, a body that grows past it is refused as it arrives, and time
// limits bound the whole fetch, each wait within it, or both. No redirect is
// followed: a 3xx answer is a failure with its status, as is any status from
// 400. The desktop program's updates and the Host's update pass each set their
// own texts and limits.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/transport/async.hpp"
#include "engine/transport/environment.hpp"
#include "engine/transport/tls.hpp"

namespace velmora::updates {

inline constexpr std::string_view kTooLarge = "Update exceeds package size limit";

// The TLS settings and surroundings every release fetch uses; tests give a resolver of their own.
struct ReleaseClient {
    transport::TlsContext tls;
    transport::Environment env;
};
Result<ReleaseClient> release_client(transport::Environment env = {});

// Told after each piece of the body: the bytes so far and the announced length, if any.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct FetchRule {
    std::size_t max_bytes = 0;  // a body of exactly this many bytes is read
    // The whole fetch, connection to the last body byte; zero for none.
    std::chrono::steady_clock::duration limit = std::chrono::seconds(20);
    // Each wait on its own (the connection, the answer, the next piece of the body); zero for none.
    std::chrono::steady_clock::duration read_limit = std::chrono::steady_clock::duration::zero();
    std::string_view too_large = kTooLarge;
    std::string_view timed_out = "The release request timed out";
    // A status outside 2xx: this text and the code; a redirect adds the note.
    std::string_view status_text = "The release server answered HTTP ";
    std::string_view redirect_note = "; redirects are not followed";
    Progress progress = {};
};

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_release(const ReleaseClient& client, std::string url,
                                                                         const FetchRule& rule);

inline constexpr std::string_view kNoReleaseOrigin = "No release origin";

// `path` from each origin in order under `rule`: the first body read whole, else the last
// origin's error; "No release origin" when there is none.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_from_origins(const ReleaseClient& client,
                                                                              std::span<const std::string> origins,
                                                                              std::string path, FetchRule rule);

}  // namespace velmora::updates
