#pragma once
// One GET of a release document or file over HTTPS, held in memory under a
// size limit: an announced length over the limit is refused before any body
// byte is read, a body that grows past it is refused as it arrives, and one
// time limit bounds the connection, the request and the whole body. No
// redirect is followed: a 3xx answer is a failure with its status, as is any
// status from 400.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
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
    std::chrono::steady_clock::duration limit = std::chrono::seconds(20);
    std::string_view too_large = kTooLarge;
    std::string_view timed_out = "The release request timed out";
    Progress progress = {};
};

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_release(const ReleaseClient& client, std::string url,
                                                                         const FetchRule& rule);

}  // namespace velmora::updates
