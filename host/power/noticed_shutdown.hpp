#pragma once
// A restart or shutdown as the people at the PC see it coming. logind's wall
// message reaches terminals only; a desktop shows none, so once a shutdown is
// scheduled its notice is also shown in a box in every signed-in session for
// its grace. Every way the Host restarts the PC goes through this one layer.

#include "host/os/session_messages.hpp"
#include "platform/power/shutdown.hpp"

namespace velmora::power {

class NoticedShutdown final : public os::Shutdown {
public:
    NoticedShutdown(os::Shutdown& inner, os::SessionProvider& sessions, os::PromptBroker& prompts)
        : inner_(inner), sessions_(sessions), prompts_(prompts) {}
    // The boxes only once `inner` has accepted: a refused restart warns nobody.
    Status initiate(const os::ShutdownRequest& request) override;

private:
    os::Shutdown& inner_;
    os::SessionProvider& sessions_;
    os::PromptBroker& prompts_;
};

}  // namespace velmora::power
