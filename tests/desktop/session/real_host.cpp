/*
 * Forwards each call to a HostOnThread owned through a pointer to Impl, so that the support header
 * it needs is included here and not by users of the class.
 */
#include "desktop/session/real_host.hpp"

#include "support/host_on_thread.hpp"

namespace velmora::testing {

struct RealHost::Impl {
    HostOnThread host;
};

RealHost::RealHost(std::string origin, std::string display, std::filesystem::path desktop_file,
                   security::Grant grant, std::uint32_t permissions, transport::StaticKeyPair keys,
                   transport::Resolver resolver)
    : impl_(new Impl{HostOnThread(HostOnThread::Setup{std::move(origin), std::move(display), std::move(desktop_file),
                                                      std::move(grant), permissions, std::move(keys),
                                                      std::move(resolver)})}) {}

// Defaulted here and not in the header, because unique_ptr can delete Impl only where its
// definition is known.
RealHost::~RealHost() = default;

void RealHost::stop() { impl_->host.stop(); }

void RealHost::say(std::string text) { impl_->host.say(std::move(text)); }

Status RealHost::wait() { return impl_->host.wait(); }

std::vector<std::string> RealHost::events() const { return impl_->host.events(); }

}  // namespace velmora::testing
