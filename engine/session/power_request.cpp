#include "engine/session/power_request.hpp"

#include <ranges>
#include <utility>

namespace velmora::session {

Result<SupportPowerRequest> SupportPowerRequest::create(PowerRequests& power) {
    auto handle = power.create(kSupportPowerReason);
    if (!handle) return fail(std::move(handle.error()));
    SupportPowerRequest request(std::move(*handle));
    request.types_.reserve(2);
    for (const PowerRequestType type : {PowerRequestType::system_required, PowerRequestType::display_required}) {
        if (auto set = request.handle_->set(type); !set) return fail(std::move(set.error()));  // `request` releases
        request.types_.push_back(type);
    }
    return request;
}

SupportPowerRequest& SupportPowerRequest::operator=(SupportPowerRequest&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::move(other.handle_);
        types_ = std::move(other.types_);
    }
    return *this;
}

void SupportPowerRequest::release() noexcept {
    if (!handle_) return;
    for (const PowerRequestType type : std::views::reverse(types_)) handle_->clear(type);
    types_.clear();
    handle_.reset();
}

}  // namespace velmora::session
