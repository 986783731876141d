#include "platform/services/service_manager.hpp"

namespace velmora::platform {

Error service_error(std::string message, int code) { return Error::platform(std::move(message), code); }

}  // namespace velmora::platform
