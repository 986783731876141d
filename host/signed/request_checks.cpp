#include "host/signed/request_checks.hpp"

#include <algorithm>

#include "engine/core/hex.hpp"

namespace velmora::signed_requests {

bool is_request_id(std::string_view id) noexcept {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return hex::digit_value(c) >= 0; });
}

}  // namespace velmora::signed_requests
