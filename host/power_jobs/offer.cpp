#include "host/power_jobs/offer.hpp"

#include "engine/security/envelope.hpp"

namespace velmora::power_jobs {

Result<Offer> read_offer(std::span<const std::uint8_t> payload) { return security::read_payload<Offer>(payload); }

}  // namespace velmora::power_jobs
