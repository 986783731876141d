/*
 * Turns a raw failure record into a cleaned one and derives the id that groups repeats of a
 * failure. sanitize_summary filters the text fields and bounds the lists, while fingerprint hashes
 * a chosen few fields exactly as they stand. A raw record and its sanitized form can therefore get
 * different ids, so ids are comparable only between records treated alike. Reading and writing
 * follow the JSON schema declared beside the struct and clean nothing.
 */
#include "engine/crash_report/summary.hpp"

#include <span>

#include "engine/core/hex.hpp"
#include "engine/crash_report/scrub.hpp"
#include "engine/crypto/sha256.hpp"

namespace velmora::crash_report {
namespace {

constexpr std::size_t kListFrames = 40;
constexpr std::size_t kListBreadcrumbs = 20;
constexpr std::size_t kMessageIdChars = 80;

std::string token(std::string_view text, std::size_t limit) { return cut_chars(clean_token(text), limit); }

void scrub_optional(std::optional<std::string>& text, std::size_t limit) {
    if (text) *text = cut_chars(scrub(*text), limit);
}

}  // namespace

std::string_view build_os() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
#error "name this build's operating system and processor"
#endif
}

std::expected<CrashSummary, json::Error> read_summary(std::string_view text) {
    return json::from_text<CrashSummary>(text);
}

std::string write_summary(const CrashSummary& summary) { return json::to_text(summary); }

std::string clean_token(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '-' || c == '.' || c == '_';
        if (kept) out += c;
    }
    return out;
}

CrashSummary sanitize_summary(CrashSummary s) {
    s.program = token(s.program, 40);
    s.version = token(s.version, 40);
    s.channel = token(s.channel, 20);
    s.os = token(s.os, 40);
    s.kind = token(s.kind, 40);
    s.message = cut_chars(scrub(s.message), 500);
    scrub_optional(s.location, 200);
    std::vector<std::string> frames;
    for (const std::string& frame : s.frames) {
        // The limit counts frames kept, not frames read, so a frame that clean_frame rejects takes
        // up no place.
        if (frames.size() == kListFrames) break;
        if (auto cleaned = clean_frame(frame)) frames.push_back(std::move(*cleaned));
    }
    s.frames = std::move(frames);
    scrub_optional(s.exception, 120);
    if (s.module) {
        // The folders are cut off before token() runs, because clean_token drops the separators
        // and would glue the folder names to the file name: "/opt/x/liba.so" must give "liba.so",
        // not "optxliba.so". Both slash kinds count, and a path that ends in one leaves an empty
        // name.
        const std::size_t slash = s.module->find_last_of("/\\");
        const std::string_view name =
            slash == std::string::npos ? std::string_view(*s.module) : std::string_view(*s.module).substr(slash + 1);
        s.module = token(name, 120);
    }
    std::vector<std::string> crumbs;
    for (const std::string& crumb : s.breadcrumbs) {
        if (crumbs.size() == kListBreadcrumbs) break;
        std::string cleaned = token(crumb, 60);
        if (!cleaned.empty()) crumbs.push_back(std::move(cleaned));
    }
    s.breadcrumbs = std::move(crumbs);
    // A record stands for at least one occurrence, so a zero count becomes one.
    if (s.count == 0) s.count = 1;
    return s;
}

// Version, system, count and times stay out of the hash, so the same failure in another version
// keeps its id. An absent optional field hashes like an empty one, and only the first frame
// counts.
std::string fingerprint(const CrashSummary& s) {
    const std::string none;
    std::string text;
    for (const std::string* part : {&s.program, &s.kind, s.location ? &*s.location : &none,
                                    s.exception ? &*s.exception : &none, s.module ? &*s.module : &none,
                                    s.frames.empty() ? &none : &s.frames.front()}) {
        text += *part;
        // The separator keeps neighbouring fields apart: "ab" then "c" gives "ab|c|", while "a"
        // then "bc" gives "a|bc|".
        text += '|';
    }
    text += cut_chars(s.message, kMessageIdChars);
    const crypto::Sha256Digest digest = crypto::sha256(text);
    // The first 8 of the digest's 32 bytes give the 16 digits that name the report file.
    return hex::encode(std::span(digest.data(), 8));
}

bool is_https_url(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    // Refuses the bare scheme and also keeps text[i] in range below.
    if (text.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

}  // namespace velmora::crash_report
