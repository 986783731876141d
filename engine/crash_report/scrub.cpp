#include "engine/crash_report/scrub.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "engine/core/internal_fault.hpp"
#include "engine/core/utf8.hpp"

namespace velmora::crash_report {
namespace {

struct Rule {
    const char* pattern;
    const char* replacement;
};

// Applied in order; later rules see the markers of earlier ones. The access
// keys the server issues start with "vl", a letter for their kind and "_".
constexpr std::array<Rule, 20> kRules{{
    {R"((?i)\bvl[kst]_[A-Za-z0-9_\-]+)", "<key>"},
    {R"(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)", "<jwt>"},
    {R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=\-]+)", "$1 <token>"},
    // A key name on its own, or ending an identifier after "_" or at a change
    // from lower to upper case (access_token, pcPassword); "-" is a word
    // boundary already. Inside a longer word (tokens, mytoken) it is no key.
    // A value that is already the marker is left alone, so that a second
    // scrub cannot take what follows the marker as the value.
    {R"((?i)(?:\b|(?<=\w_)|(?<=\p{Ll})(?=\p{Lu}))(password|passwd|pwd|secret|token|credential|api[_-]?key|authorization|x-host-secret|enrol(?:l)?ment[_-]?token)\b["']?(\s*[:=]\s*)(?!<redacted>)("[^"]*"|'[^']*'|[^\s,;&]+))",
     "$1=<redacted>"},
    {R"((?i)\b([a-z][a-z0-9+.\-]{1,20}://)[^/\s:@]+:[^@\s/]+@)", "$1<user>:<redacted>@"},
    {R"((?i)[A-Z0-9._%+\-']+@[A-Z0-9.\-]+\.[A-Z]{2,})", "<email>"},
    {R"((?i)\b([A-Z]):\\(Users|Documents and Settings)\\[^\\\s/'\x22]+(?: [^\\\s/'\x22]+)+\\)", R"($1:\$2\<user>\)"},
    {R"((?i)\b([A-Z]):\\(Users|Documents and Settings)\\[^\\\s/'\x22]+)", R"($1:\$2\<user>)"},
    // Not again over its own marker, which would take the folder after it.
    {R"(\\\\(?!<unc>)[^\\\s]+\\[^\\\s]+)", R"(\\<unc>)"},
    {R"(/(Users|home)/[^/\s'\x22]+(?: [^/\s'\x22]+)+/)", "/$1/<user>/"},
    {R"(/(Users|home)/[^/\s'\x22]+)", "/$1/<user>"},
    {R"(/var/folders/[^\s'\x22]+)", "/var/folders/<tmp>"},
    {R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)", "<id>"},
    {R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "<ip>"},
    {R"((?i)\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b)", "<ip>"},
    {R"((?i)(^|[^0-9a-z:])(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})?|::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})($|[^0-9a-z:]))",
     "${1}<ip>${2}"},
    {R"(\b\d{3}[ \-]?\d{3}[ \-]?\d{3}\b)", "<code>"},
    {R"(\b[A-Za-z0-9+_\-]{32,}={0,2})", "<token>"},
    {R"((?i)\b[a-z0-9\-]+\.(local|lan|corp|internal|home|localdomain)\b)", "<host>"},
    {R"(\?[^\s)'\x22]*)", ""},
}};

struct CodeFree {
    void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};

struct Compiled {
    std::unique_ptr<pcre2_code, CodeFree> code;
    std::string_view replacement;
};

// Built once, by the first caller; later callers only read it.
const std::vector<Compiled>& patterns() {
    static const std::vector<Compiled> table = [] {
        std::vector<Compiled> out;
        out.reserve(kRules.size());
        for (const Rule& rule : kRules) {
            int code = 0;
            PCRE2_SIZE offset = 0;
            pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern), PCRE2_ZERO_TERMINATED,
                                           PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &code, &offset, nullptr);
            if (re == nullptr) {
                // The table is fixed: a pattern that does not compile is a fault of this build.
                internal_fault("scrub pattern");
            }
            out.push_back({std::unique_ptr<pcre2_code, CodeFree>(re), rule.replacement});
        }
        return out;
    }();
    return table;
}

// Every match of `re` replaced; the text is valid UTF-8.
std::string replace_all(const Compiled& re, const std::string& text) {
    constexpr std::uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    std::string out(text.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE size = out.size();
        const int rc = pcre2_substitute(re.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                        options, nullptr, nullptr,
                                        reinterpret_cast<PCRE2_SPTR>(re.replacement.data()), re.replacement.size(),
                                        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
        if (rc >= 0) {
            out.resize(size);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        out.assign(size, '\0');  // `size` now holds the length needed
    }
    // Matching itself failed (a resource limit): the text is withheld rather
    // than passed on unredacted.
    return {};
}

std::string apply_patterns(std::string text) {
    for (const Compiled& re : patterns()) text = replace_all(re, text);
    return text;
}

}  // namespace

std::string cut_chars(std::string text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < n; ++seen) utf8::next(text, at);
    text.resize(at);
    return text;
}

std::string scrub(std::string_view text) {
    std::string kept;
    kept.reserve(std::min(text.size(), kScrubScanChars * 4));
    std::size_t at = 0;
    for (std::size_t walked = 0; at < text.size() && walked < kScrubScanChars; ++walked) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        if (c != U'\t' && c != U'\n' && utf8::is_control(c)) continue;
        utf8::append(kept, text.substr(start, at - start), c);
    }
    std::string out = apply_patterns(std::move(kept));
    std::size_t chars = 0;
    utf8::count(out, chars);
    if (chars > kScrubKeepChars) {
        // The cut can leave the start of something at the end that now reads
        // as a secret of its own (ten digits cut to nine): look once more.
        out = cut_chars(apply_patterns(cut_chars(std::move(out), kScrubKeepChars)), kScrubKeepChars);
    }
    return out;
}

std::optional<std::string> clean_frame(std::string_view frame) {
    std::string_view text = utf8::trim_white_space(frame);
    if (text.empty()) return std::nullopt;
    if (text.find_first_of(" /\\") != std::string_view::npos) return std::nullopt;
    if (text.starts_with('<') || text.starts_with("0x")) return std::nullopt;
    const std::size_t hash = text.rfind("::h");
    if (hash != std::string_view::npos && hash + 19 == text.size()) text = text.substr(0, hash);
    return cut_chars(scrub(text), kFrameChars);
}

}  // namespace velmora::crash_report
