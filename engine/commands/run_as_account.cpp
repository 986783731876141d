#include "engine/commands/run_as_account.hpp"

#include <algorithm>

#include "engine/core/hex.hpp"

namespace velmora::commands {
namespace {

constexpr std::size_t kMaxDigits = 10;
constexpr std::size_t kKeyDigits = 64;

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most ten ASCII digits, already checked; the value must fit in 32 bits.
Result<std::uint32_t> read_u32(std::string_view digits) {
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFF'FFFFu) return fail("number too large to fit in target type");
    return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<RunAsAccount> parse_account(AccountForm form, std::string_view text) {
    if (form == AccountForm::numeric) {
        if (text.empty() || text.size() > kMaxDigits || !all_digits(text)) return fail("Invalid account");
        auto id = read_u32(text);
        if (!id) return fail(std::move(id.error()));
        if (*id == 0) return fail("Root is not a signed-in person; run it as root");
        return RunAsAccount{*id, std::nullopt};
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return fail("Invalid account");
    const std::string_view session = text.substr(0, colon);
    const std::string_view key = text.substr(colon + 1);
    if (session.empty() || session.size() > kMaxDigits || !all_digits(session)) return fail("Invalid account");
    auto id = read_u32(session);
    if (!id) return fail(std::move(id.error()));
    if (*id == 0 || !hex::is_lower_hex(key, kKeyDigits)) return fail("Invalid account");
    return RunAsAccount{*id, std::string(key)};
}

Status check_run_as_account(std::string_view text, const ExpectedAccount& expected) {
    auto account = parse_account(AccountForm::session, text);
    if (!account) return fail(std::move(account.error()));
    if (account->id == expected.session_id && expected.key && account->key == expected.key) return {};
    return fail("The person this run was for is no longer signed in to this PC");
}

}  // namespace velmora::commands
