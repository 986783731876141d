#pragma once
// Keeps the PC awake while a run-once support session runs: neither sleeping nor switching
// its display off.
//
// The engine drives the platform's power requests through `PowerRequests`, passed in by the
// caller (platform/power/ holds the real one; see engine/audit/event_log.hpp for the pattern).

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::session {

enum class PowerRequestType {
    display_required,  // keep the display on
    system_required,   // keep the system from sleeping
};

// One open power request of the platform. Destroying it closes it; a failure to close is ignored.
class PowerRequestHandle {
public:
    virtual ~PowerRequestHandle() = default;
    // Sets one request type; fails with the platform's error and then nothing of it is set.
    virtual Status set(PowerRequestType type) = 0;
    // Clears a type set earlier; failures are ignored.
    virtual void clear(PowerRequestType type) noexcept = 0;
};

class PowerRequests {
public:
    virtual ~PowerRequests() = default;
    // Opens a power request that names `reason` to the system while it holds.
    virtual Result<std::unique_ptr<PowerRequestHandle>> create(std::string_view reason) = 0;
};

inline constexpr std::string_view kSupportPowerReason = "Velmora support session";

// The power request of one run-once support session: system then display required, lifted
// again (display first, then system, then the request closed) when the record ends.
class SupportPowerRequest {
public:
    // Fails with the platform's error; then nothing stays set and no request stays open.
    static Result<SupportPowerRequest> create(PowerRequests& power);

    SupportPowerRequest(SupportPowerRequest&& other) noexcept = default;
    SupportPowerRequest& operator=(SupportPowerRequest&& other) noexcept;
    SupportPowerRequest(const SupportPowerRequest&) = delete;
    SupportPowerRequest& operator=(const SupportPowerRequest&) = delete;
    ~SupportPowerRequest() { release(); }

    // The types set, in the order set.
    std::span<const PowerRequestType> types() const noexcept { return types_; }

private:
    explicit SupportPowerRequest(std::unique_ptr<PowerRequestHandle> handle) : handle_(std::move(handle)) {}
    void release() noexcept;

    std::unique_ptr<PowerRequestHandle> handle_;
    std::vector<PowerRequestType> types_;
};

}  // namespace velmora::session
