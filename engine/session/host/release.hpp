#pragma once
// Lifting the keys and mouse buttons a viewer left down on the PC, one event
// after another through the desktop, every answer ignored.

#include "engine/session/held_input.hpp"
#include "engine/session/host_desktop.hpp"

namespace velmora::session::host {

// What this viewer holds and no other viewer holds, on the viewer's last
// screen; the viewer's record ends empty, so a later release by another
// viewer of the same key still lifts it.
boost::asio::awaitable<void> release_viewer_input(HostDesktop& desktop, HeldInputList& list,
                                                  const HeldInputRecord& record);

// Everything any viewer holds, each on its viewer's screen; every record ends empty.
boost::asio::awaitable<void> release_all_input(HostDesktop& desktop, HeldInputList& list);

}  // namespace velmora::session::host
