#include "host/daemon/support_code.hpp"

#include <algorithm>

#include "engine/session/access.hpp"
#include "engine/session/clock.hpp"
#include "host/signed/request_checks.hpp"

namespace velmora::daemon {

Result<SupportCode> check_support_code_answer(const json::Value& answer, std::uint64_t now) {
    const json::Value* code = answer.find("code");
    if (code == nullptr || !code->is_string()) return fail(std::string(kMissingCode));
    const json::Value* expires = answer.find("expiresAt");
    const auto expires_at = expires == nullptr ? std::nullopt : expires->as_u64();
    if (!expires_at) return fail(std::string(kMissingCodeExpiry));
    const std::string& text = *code->as_string();
    if (text.size() != 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(std::string(kInvalidSupportCode));
    if (auto in_time = session::support_code_expiry_error(*expires_at, now); !in_time) return fail(in_time.error());
    return SupportCode{text, *expires_at};
}

boost::asio::awaitable<ApiResult<void>> request_support_code(security::WindowsTarget target, identity::Config& state,
                                                             const HttpClient& client, const TargetCheck& check,
                                                             const StateSaver& save, const Clock& clock) {
    if (auto holds = check(target); !holds) co_return std::unexpected(ApiError(holds.error()));
    auto host = signed_requests::path_segment(state.host_id);
    if (!host) co_return std::unexpected(ApiError(host.error()));
    json::Object code_target;
    code_target["id"] = target.id;
    code_target["epoch"] = target.epoch;
    json::Object body;
    body["codeTarget"] = std::move(code_target);
    std::string path = "/v1/remote/hosts/" + *host + "/code";
    auto answer = co_await HostApi::post(state, client, std::move(path), std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto code = check_support_code_answer(*answer, session::unix_now(clock));
    if (!code) co_return std::unexpected(ApiError(code.error()));

    identity::Config next = identity::clone_config(state);
    next.code = std::move(code->code);
    next.code_expires = code->expires_at;
    next.code_target = std::move(target);
    if (auto saved = save(next); !saved) co_return std::unexpected(ApiError(saved.error()));
    state = std::move(next);
    co_return ApiResult<void>{};
}

}  // namespace velmora::daemon
