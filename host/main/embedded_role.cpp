#include "host/main/embedded_role.hpp"

#include <unistd.h>


#include <cerrno>
#include <thread>

#include "engine/core/secret.hpp"
#include "engine/core/utf8.hpp"
#include "engine/core/version.hpp"
#include "host/embedded/config.hpp"
#include "host/embedded/notices.hpp"

namespace velmora::main {
namespace {

// A line longer than this cannot be the stop line, however it is padded.
constexpr std::size_t kMaxStopLine = 4096;

bool valid_utf8(std::string_view text) {
    std::size_t scalars = 0;
    return utf8::count(text, scalars);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The line without white space at either end (the line is valid UTF-8).
std::string_view trimmed(std::string_view line) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(line, at);
        if (is_white_space(c)) continue;
        if (!seen) begin = start;
        seen = true;
        end = at;
    }
    return seen ? line.substr(begin, end - begin) : std::string_view{};
}

// One line up to and including its line feed, or to the end of input, read a byte at a time so
// that nothing after it leaves the descriptor. At most one byte past the size limit is kept.
Result<SecretBytes> read_config_line(int input) {
    SecretBytes line;
    line.resize(0);
    for (;;) {
        std::uint8_t byte = 0;
        const ssize_t n = ::read(input, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::platform("Could not read the embedded configuration", errno));
        if (n == 0) break;
        line.append(std::span<const std::uint8_t>(&byte, 1));
        if (byte == '\n' || line.size() > embedded::kMaxConfigBytes) break;
    }
    return line;
}

}  // namespace

void watch_parent_input(int input, const async::CancellationToken& token) {
    std::string line;
    bool overlong = false;
    char buffer[4096];
    for (bool reading = true; reading;) {
        const ssize_t n = ::read(input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && reading; ++i) {
            if (buffer[i] != '\n') {
                if (!overlong) line += buffer[i];
                if (line.size() > kMaxStopLine) {
                    overlong = true;
                    line.clear();
                }
                continue;
            }
            if (!overlong) {
                std::string_view text = line;
                if (text.ends_with('\r')) text.remove_suffix(1);
                if (!valid_utf8(text) || trimmed(text) == kStopLine) reading = false;
            }
            line.clear();
            overlong = false;
        }
    }
    token.cancel();
}

Status run_embedded(int input, const EmbeddedParts& parts) {
    {
        auto line = read_config_line(input);
        if (!line) return fail(line.error());
        if (!valid_utf8(line->view())) return fail("The embedded configuration is not UTF-8 text");
        auto parsed = embedded::parse_config(line->view());
        // The line holds the issuer key and perhaps an enrolment token: wiped here, its whole
        // allocation with it as it goes.
        line->wipe();
        if (!parsed) return fail(std::move(parsed.error()));
    }
    if (auto system = parts.require_local_system(); !system) return system;

    embedded::notify_parent(json::Object{{"event", "started"}, {"version", std::string(kProductVersion)}});

    const async::CancellationToken token;
    try {
        std::thread([input, token] { watch_parent_input(input, token); }).detach();
    } catch (const std::system_error&) {
        std::_Exit(1);  // without the watcher no stop could ever come
    }

    Status ended = run_to_completion(
        [&](async::BlockingPool pool) { return run_installed_host(token, std::move(pool), parts.daemon); },
        std::chrono::seconds(10), token);
    if (!ended) {
        embedded::notify_parent(json::Object{{"error", ended.error().message()}, {"event", "stopped"}});
        (void)audit::report_event(parts.log, "Embedded Host stopped: " + ended.error().message());
    }
    return ended;
}

}  // namespace velmora::main
