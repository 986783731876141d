#pragma once
// Holding back the local keyboard and mouse behind the privacy screen.
//
// Every physical input device of the X server is grabbed for this client
// alone (XInput 2 device grabs on the slave devices), so its events no longer
// reach the desktop; the XTest devices through which the technician's input
// is injected are left alone and keep working. The grab also gives the person
// at the PC the way out the notice promises: Ctrl+Alt+Delete pressed on a
// grabbed keyboard asks for the PC back. Devices plugged in while input is
// held are grabbed as they come.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/desktop/privacy.hpp"

namespace velmora::platform::x11 {

struct InputDevice {
    int id = 0;
    std::string name;
    int use = 0;  // XISlavePointer, XISlaveKeyboard, XIMasterPointer, ...
    bool enabled = true;
};

// Whether a device of that name is one of the server's XTest devices, through which other
// programs inject input.
bool is_xtest(const std::string& name);

// The devices to grab: enabled slave pointers and keyboards that are not XTest's.
std::vector<int> devices_to_hold(const std::vector<InputDevice>& devices);

// Follows X key codes pressed and released on held keyboards; true at the press that completes
// Ctrl+Alt+Delete (either Ctrl, either Alt, Delete or the keypad's).
class EscapeChord {
public:
    bool press(unsigned keycode);
    void release(unsigned keycode);

private:
    std::set<unsigned> down_;
};

class XInputBlocker final : public desktop::InputBlocker {
public:
    static Result<std::unique_ptr<XInputBlocker>> open(const std::string& display);
    ~XInputBlocker() override;

    velmora::Status block(bool on) override;
    bool escape_requested() override;
    bool lost() override;

    // The devices held now.
    std::vector<int> held() const;

    struct Impl;

private:
    explicit XInputBlocker(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform::x11
