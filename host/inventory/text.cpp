/*
 * Turns raw source texts and numbers into record members through functions that keep no state,
 * where an empty optional means the member is left out. Free text ends in `clean_text`, which
 * normalises white space and applies the caller's length limit, so the other functions only
 * select, join or reject beforehand. `time_zone` and `processor_sum` instead check their input
 * against fixed ranges and reject it whole. `display_name` expects `user` in the form `account`
 * builds, with the account part after the last backslash.
 */
#include "host/inventory/text.hpp"

#include <algorithm>
#include <charconv>

#include "engine/core/utf8.hpp"

namespace velmora::inventory {
namespace {

// Independent of the locale; bytes of multi-byte UTF-8 characters pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The whole text must be a number: "22631" and "+22631" give 22631, while "22631a" and
// "4294967296" give none. The plus is removed here because `from_chars` does not accept one.
std::optional<std::uint32_t> parse_build(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::optional<std::string> clean_text(std::string_view text, std::size_t max_units) {
    std::string out;
    // Three bytes per unit are enough: a character of one UTF-16 unit takes at most three bytes in
    // UTF-8, one of two units takes four.
    out.reserve(std::min(text.size(), max_units * 3));
    std::size_t units = 0;
    bool space_pending = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        if (c != utf8::kIllFormed && (utf8::is_control(c) || utf8::is_white_space(c))) {
            // A space is only noted here and written before the next character that fits, so
            // leading and trailing white space never reaches `out`.
            space_pending = !out.empty();
            continue;
        }
        // A character above U+FFFF takes two units and a pending space one more: with a limit of
        // 4, "ab" has used 2, and a space plus an emoji needs 3, so the result is "ab".
        const std::size_t need = (space_pending ? 1 : 0) + (c != utf8::kIllFormed && c > 0xFFFF ? 2 : 1);
        // The first character that does not fit ends the text; a space before it goes with it.
        if (units + need > max_units) break;
        if (space_pending) out.push_back(' ');
        space_pending = false;
        utf8::append(out, text.substr(start, at - start), c);
        units += need;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> serial_number(std::string_view raw) {
    const std::string_view trimmed = utf8::trim_white_space(raw);
    if (trimmed.empty()) return std::nullopt;
    // Drops fillers such as "0000-0000".
    if (trimmed.find_first_not_of(" -0") == std::string_view::npos) return std::nullopt;
    std::string lower(trimmed);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    // The phrases are in lower case to match `lower`, and one found anywhere in the text rejects
    // the whole serial number.
    for (std::string_view junk : {"to be filled", "default string", "system serial", "not specified", "not applicable",
                                  "none", "n/a", "o.e.m."})
        if (lower.find(junk) != std::string::npos) return std::nullopt;
    return clean_text(trimmed, 64);
}

bool is_windows_11_build(std::string_view current_build) {
    const auto n = parse_build(current_build);
    return n && *n >= 22000;
}

std::optional<std::string> edition(const std::optional<std::string>& caption,
                                   const std::optional<std::string>& product_name,
                                   const std::optional<std::string>& current_build) {
    std::string text;
    if (caption) {
        // A caption is used as it stands, without the Windows 11 rewrite; an empty one gives no
        // edition, even when there is a product name.
        text = *caption;
    } else if (product_name) {
        text = *product_name;
        if (current_build && is_windows_11_build(*current_build)) replace_all(text, "Windows 10", "Windows 11");
    } else {
        return std::nullopt;
    }
    std::string_view rest = text;
    while (rest.starts_with("Microsoft ")) rest.remove_prefix(10);
    return clean_text(rest, 120);
}

// "22631" with a `ubr` of 3007 gives "22631.3007".
std::optional<std::string> build_text(const std::optional<std::string>& current_build,
                                      std::optional<std::uint32_t> ubr) {
    if (!current_build) return std::nullopt;
    std::string text = *current_build;
    if (ubr) text += "." + std::to_string(*ubr);
    return clean_text(text, 40);
}

std::optional<std::uint32_t> processor_sum(const std::vector<std::optional<std::uint32_t>>& counts) {
    std::uint32_t sum = 0;
    for (const auto& c : counts) {
        if (!c) return std::nullopt;
        sum += *c;  // 32-bit, wrapping as the sum of the source does
    }
    // An empty list sums to 0 and so gives none too.
    if (sum < 1 || sum > 4096) return std::nullopt;
    return sum;
}

std::optional<TimeZoneInfo> time_zone(std::string_view key_name, std::int64_t bias_minutes) {
    while (!key_name.empty() && key_name.back() == '\0') key_name.remove_suffix(1);
    key_name = utf8::trim_white_space(key_name);
    if (key_name.empty() || key_name.size() > 64) return std::nullopt;
    // Works on bytes, so a name with any non-ASCII character, or a NUL left inside it, is rejected
    // rather than cleaned.
    for (char c : key_name) {
        const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view(" _+-/().").find(c) != std::string_view::npos;
        if (!fine) return std::nullopt;
    }
    if (bias_minutes < -840 || bias_minutes > 840) return std::nullopt;
    // The sign flips because the bias is UTC minus local time: -60 becomes an offset of 60, east
    // of UTC. The range check above makes the narrowing lossless.
    return TimeZoneInfo{std::string(key_name), static_cast<std::int32_t>(-bias_minutes)};
}

std::optional<std::string> account(const std::optional<std::string>& domain, const std::optional<std::string>& user) {
    if (!user || user->empty()) return std::nullopt;
    // An empty domain counts as none, so the text never starts with a bare backslash on its
    // account.
    const std::string text = domain && !domain->empty() ? *domain + "\\" + *user : *user;
    return clean_text(text, 256);
}

// Also none when there is no user to compare with. For the user "OFFICE\jdoe", the display name "
// JDoe " is cleaned to "JDoe", equals "jdoe" without regard to case, and is dropped.
std::optional<std::string> display_name(const std::optional<std::string>& user,
                                        const std::optional<std::string>& display) {
    if (!user || !display) return std::nullopt;
    auto cleaned = clean_text(*display, 256);
    if (!cleaned) return std::nullopt;
    std::string_view account_part = *user;
    if (const auto slash = account_part.rfind('\\'); slash != std::string_view::npos)
        account_part.remove_prefix(slash + 1);
    if (iequals_ascii(*cleaned, account_part)) return std::nullopt;
    return cleaned;
}

}  // namespace velmora::inventory
