// The display thread "tarnis-display": display modes and resolution changes
// for the session, and the return of every display it changed when the
// session ends.

#include <algorithm>
#include <map>

#include "engine/desktop/desktop_shared.hpp"

namespace velmora::desktop {
namespace {

using session::Command;

// A display device of one display server.
struct Device {
    std::string server;
    std::string name;
    friend bool operator==(const Device&, const Device&) = default;
};

class DisplayWorker {
public:
    explicit DisplayWorker(std::shared_ptr<DesktopShared> shared) : shared_(std::move(shared)) {
        auto start = ThreadDesktop::start(*shared_->platform->desktops, reach_of(shared_->permissions));
        if (start) desktop_ = std::move(*start);
    }

    Reply handle(const Command& command) {
        if (shared_->gate)
            if (auto allowed = shared_->gate(); !allowed) return fail(allowed.error());
        if ((shared_->permissions & 0x2) == 0) return fail("Input not permitted");
        if (!desktop_) return fail("The PC's desktop is unavailable");
        if (!native::follow_input_desktop(*shared_->platform->desktops, *desktop_))
            return fail("The PC's desktop is unavailable (signed out, locked or a Windows prompt)");
        const auto* modes = std::get_if<Command::DisplayModes>(&command);
        const auto* resolution = std::get_if<Command::Resolution>(&command);
        if (modes == nullptr && resolution == nullptr) return fail("Unsupported display operation");
        const std::uint8_t screen = modes != nullptr ? modes->screen : resolution->screen;
        Display display;
        {
            std::shared_lock lock(shared_->displays->lock);
            if (screen >= shared_->displays->list.size()) return fail("That screen is no longer connected");
            display = shared_->displays->list[screen];
        }
        auto settings = settings_for(desktop_->desktop.display);
        if (!settings) return fail(settings.error());
        auto device_name = (*settings)->monitor_device_at(display);
        if (!device_name) return fail(device_name.error());
        const Device device{desktop_->desktop.display, *device_name};
        if (resolution != nullptr && (resolution->width != 0 || resolution->height != 0)) {
            if (auto set = native::set_resolution(**settings, device.name, resolution->width, resolution->height); !set)
                return fail(set.error());
            if (std::find(changed_.begin(), changed_.end(), device) == changed_.end()) changed_.push_back(device);
        } else if (resolution != nullptr) {
            if (auto restored = native::restore_resolution(**settings, device.name); !restored)
                return fail(restored.error());
            std::erase(changed_, device);
        }
        auto listed = (*settings)->display_modes(device.name);
        if (!listed) return fail(listed.error());
        return modes_reply(*listed, std::find(changed_.begin(), changed_.end(), device) != changed_.end());
    }

    // Returns every display this session changed, each on the server it belongs to.
    void restore_all() {
        if (changed_.empty()) return;
        if (desktop_) (void)native::follow_input_desktop(*shared_->platform->desktops, *desktop_);
        for (const auto& device : changed_)
            if (auto settings = settings_for(device.server)) (void)native::restore_resolution(**settings, device.name);
        changed_.clear();
    }

private:
    // One connection per display server for the thread's life: a server's own modes are remembered there.
    Result<DisplaySettings*> settings_for(const std::string& server) {
        auto it = settings_.find(server);
        if (it == settings_.end()) {
            auto opened = shared_->platform->open_displays(server);
            if (!opened) return fail(opened.error());
            it = settings_.emplace(server, std::move(*opened)).first;
        }
        return it->second.get();
    }

    std::shared_ptr<DesktopShared> shared_;
    std::optional<ThreadDesktop> desktop_;
    std::vector<Device> changed_;
    std::map<std::string, std::unique_ptr<DisplaySettings>> settings_;
};

}  // namespace

void display_thread(BoundedQueue<DesktopRequest>::Receiver requests, BoundedQueue<Unit>::Sender done,
                    std::shared_ptr<DesktopShared> shared) {
    {
        DisplayWorker worker(std::move(shared));
        while (auto request = requests.receive_blocking()) request->reply.send(worker.handle(request->command));
        worker.restore_all();
        requests.reset();
    }
    (void)done.try_send(Unit{});
}

}  // namespace velmora::desktop
