#include "engine/transport/async.hpp"

namespace velmora::transport {

Error net_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return Error::platform(ec.message(), ec.value());
    return Error(ec.message());
}

}  // namespace velmora::transport
