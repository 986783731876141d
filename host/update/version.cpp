/*
 * Parses semantic version texts and orders them, and answers the questions an update asks: whether
 * a candidate is newer and whether it is within reach of the current version. Those answers go
 * through the parser first, so a malformed text is an error and not an order. Build metadata takes
 * part in the order as the last tie-break. The canonical check stands apart and works on the text
 * alone.
 */
#include "host/update/version.hpp"

#include <charconv>
#include <limits>

namespace velmora::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty text is not a number, hence the check after the loop, which would let it through.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

std::unexpected<Error> invalid(std::string_view text, std::string_view why) {
    return fail("Invalid semantic version \"" + std::string(text) + "\": " + std::string(why));
}

// A value too large for 64 bits, such as 18446744073709551616, is refused by from_chars and does
// not wrap.
bool parse_number(std::string_view part, std::uint64_t& out) {
    if (!all_digits(part) || (part.size() > 1 && part[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc{} && end == part.data() + part.size();
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release ones without leading zeros.
bool valid_identifiers(std::string_view list, bool numeric_leading_zero_allowed) {
    for (;;) {
        const std::size_t dot = list.find('.');
        const std::string_view id = list.substr(0, dot);
        // Catches an empty list, a leading dot and a doubled one, and also a trailing dot: "rc."
        // leaves an empty rest for the next round.
        if (id.empty()) return false;
        for (char c : id)
            if (!is_identifier_char(c)) return false;
        if (!numeric_leading_zero_allowed && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        list.remove_prefix(dot + 1);
    }
}

// Numeric identifiers compare by value (as digit strings, so any length
// works), then by length; numeric ones order before the others, which
// compare as ASCII; a shorter list that is a prefix orders first.
int compare_identifiers(std::string_view a, std::string_view b) noexcept {
    for (;;) {
        // Reached with both lists used up when all identifiers matched; with one used up, "rc"
        // orders before "rc.1".
        if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
        const std::size_t da = a.find('.'), db = b.find('.');
        std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
        const bool na = all_digits(ia), nb = all_digits(ib);
        int c = 0;
        if (na && nb) {
            // Without leading zeros, more digits mean a larger number, so 10 follows 9. One digit
            // is kept, so "000" is compared as "0". Equal values fall back on the written length:
            // "7" before "007".
            std::string_view va = ia, vb = ib;
            while (va.size() > 1 && va[0] == '0') va.remove_prefix(1);
            while (vb.size() > 1 && vb[0] == '0') vb.remove_prefix(1);
            if (va.size() != vb.size()) c = va.size() < vb.size() ? -1 : 1;
            else if (int v = va.compare(vb); v != 0) c = v < 0 ? -1 : 1;
            else if (ia.size() != ib.size()) c = ia.size() < ib.size() ? -1 : 1;
        } else if (na != nb) {
            c = na ? -1 : 1;
        } else if (int v = ia.compare(ib); v != 0) {
            c = v < 0 ? -1 : 1;
        }
        if (c != 0) return c;
        a = da == std::string_view::npos ? std::string_view{} : a.substr(da + 1);
        b = db == std::string_view::npos ? std::string_view{} : b.substr(db + 1);
    }
}

template <class T>
int three_way(T a, T b) noexcept {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    std::string_view rest = text;
    SemanticVersion v;
    // Build metadata is cut off first because it may hold hyphens: "1.2.3+a-b" has no pre-release.
    // The first hyphen left then starts the pre-release, so "1.0.0-rc-1" yields "rc-1".
    const std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = rest.substr(plus + 1);
        if (!valid_identifiers(v.build, true)) return invalid(text, "malformed build metadata");
        rest = rest.substr(0, plus);
    }
    const std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = rest.substr(dash + 1);
        if (!valid_identifiers(v.pre_release, false)) return invalid(text, "malformed pre-release");
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return invalid(text, "expected major.minor.patch");
        if (!parse_number(rest.substr(0, dot), *parts[i]))
            return invalid(text, "each of major, minor and patch must be a number without leading zeros");
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    return v;
}

std::string SemanticVersion::core_text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) noexcept {
    if (int c = three_way(a.major, b.major)) return c;
    if (int c = three_way(a.minor, b.minor)) return c;
    if (int c = three_way(a.patch, b.patch)) return c;
    // A release orders after its own pre-releases, 1.0.0-rc before 1.0.0. This is settled here
    // because the identifier comparison puts an empty list first.
    if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre_release, b.pre_release)) return c;
    return compare_identifiers(a.build, b.build);
}

bool is_canonical_version(std::string_view text) noexcept {
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return false;
        const std::string_view part = text.substr(0, dot);
        // Nine digits at most keep each part below 2^31. A suffix fails too, since "3-rc" is not
        // all digits.
        if (part.size() > 9 || !all_digits(part)) return false;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return true;
}

Result<int> compare_version_texts(std::string_view a, std::string_view b) {
    auto first = SemanticVersion::parse(a);
    if (!first) return fail(std::move(first.error()));
    auto second = SemanticVersion::parse(b);
    if (!second) return fail(std::move(second.error()));
    return compare_versions(*first, *second);
}

// Texts that differ only in build metadata still count: 1.0.0+2 is newer than 1.0.0+1.
Result<bool> is_newer_version(std::string_view candidate, std::string_view current) {
    auto order = compare_version_texts(candidate, current);
    if (!order) return fail(std::move(order.error()));
    return *order > 0;
}

// Sets only an upper bound, by major and minor: from 2.10.0, 2.60 and 3.50 are within it, while
// 2.61, 3.51 and 4.0 are not. A lower minor of the same major passes as well, so this does not
// tell whether the candidate is newer.
Result<bool> within_upgrade_span(std::string_view candidate, std::string_view current) {
    auto a = SemanticVersion::parse(candidate);
    if (!a) return fail(std::move(a.error()));
    auto b = SemanticVersion::parse(current);
    if (!b) return fail(std::move(b.error()));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The bound stops at the largest value, as adding 50 near it would wrap to a small number.
    if (a->major == b->major) return a->minor <= (b->minor > kMax - 50 ? kMax : b->minor + 50);
    // The next major would wrap to 0 here.
    if (b->major == kMax) return false;
    return a->major == b->major + 1 && a->minor <= 50;
}

}  // namespace velmora::update
