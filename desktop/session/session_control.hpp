#pragma once
// What commands need of a running Viewer session, one record per session in
// `Runtime.session_controls`: whom it is with, what the Host's file transfer can do, its
// cancellation and command channel, and the permissions in force.
//
// Other names of the same fields: the record is `ViewerConnection` in `Runtime.connections`;
// `host_identity` is `transfer_identity`; `file_transfer` is `file_caps`; `cancel` is
// `end_token`; `current_permissions` is `permissions`.

#include <cstdint>
#include <string>

#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/files/client/transfer.hpp"
#include "engine/session/command.hpp"

namespace velmora::desktop {

struct SessionControl {
    std::string host_identity;  // tenantId ":" hostId ":" hostKey of the grant
    files::client::FileTransferCaps file_transfer;
    async::CancellationToken cancel;
    // Set (as a token is cancelled) once the session's task has let go of its link to the Host:
    // a new connection under the same id waits for it, as the relay takes one Viewer a session.
    async::CancellationToken link_closed;
    async::Sender<session::Command> commands;
    std::uint32_t current_permissions = 0;
    std::uint32_t permission_ceiling = 0;  // the grant's permissions and control; the Host only narrows it
    bool file_browser = false;
    // The link reached the Host ("connected"); written and read under session_controls' lock.
    bool host_reached = false;
};

}  // namespace velmora::desktop
