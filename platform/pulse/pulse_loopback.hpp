#pragma once
// Loopback sound capture through PulseAudio: what the default sink plays is
// read from its monitor source in the sink's own sample format.
//
// Each enumerator is a connection of its own with a main loop that is run
// only by its caller (the sound thread), never by a thread of the library.
// The endpoint id is the default sink's name, so a change of the default
// sink shows as a new id; a sink that goes away kills the capture stream
// (it is never moved to another sink), which reads as the device being
// invalidated. No default sink, or one that is gone, is "not found".

#include <string>

#include "engine/loopback/devices.hpp"

namespace velmora::platform::pulse {

// The devices of the server at `server` (PULSE_SERVER or the user's own server when empty).
loopback::OpenEnumerator loopback_devices(std::string server = {});

}  // namespace velmora::platform::pulse
