#pragma once
// The release downloads the programs update from: the feeds and package
// catalogue under /downloads/updates/ and the release files under
// /downloads/releases/<version>/, served from what was published (signed by
// the release signer beforehand). Each answer is written by hand so that
// tests can also have it sent without a length (chunked), with a length that
// lies, with one byte changed, after a stall, not at all, or after some 404s.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

inline constexpr std::string_view kNoSuchRelease = "No release is published at this path";

struct ReleaseServing {
    bool chunked = false;                     // no Content-Length: the body in chunks
    std::optional<std::uint64_t> announced;   // this Content-Length whatever the body's size
    bool flip_byte = false;                   // the first body byte changed
    std::chrono::milliseconds stall{0};       // held this long before the answer starts
    bool drop = false;                        // the connection closed without an answer
    unsigned not_found_first = 0;             // answered 404 this many times before it is served
};

class ReleaseRoutes {
public:
    // Serves `bytes` at `path` (a target without query), replacing what was there.
    void publish(std::string path, std::vector<std::uint8_t> bytes, ReleaseServing serving = {});
    void set_serving(const std::string& path, ReleaseServing serving);
    void withdraw(const std::string& path);

    // Whether the request is for a release download.
    static bool wants(const Request& request);
    // Answers it; the connection ends afterwards. The status it answered (0: none).
    asio::awaitable<unsigned> serve(Stream& stream, const Request& request);

private:
    struct Published {
        std::vector<std::uint8_t> bytes;
        ReleaseServing serving;
    };
    Guarded<std::map<std::string, Published, std::less<>>> published_;
};

}  // namespace velmora::devserver
