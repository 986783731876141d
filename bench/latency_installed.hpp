#pragma once
// The latency bench's installed Host: Velmora-Service running as the VelmoraHost unit under a
// systemd of its own, registered at a development server, holding a session the server made for
// it as a technician asks, which the person at the PC allowed; its session worker captures and
// injects on the bench's display, and the test Viewer is joined through the server's relay.
// The installed session tests' fixture sets it up, so the column runs the Host those tests run.
// A source of its own: the fixture's compile is as large as the rest of the bench's.

#include <memory>
#include <string>

#include "bench/latency_viewer.hpp"

namespace velmora::bench::latency {

class InstalledHost {
public:
    // On `display`, of `width` × `height`; null with why when it could not start. Needs root and
    // a build with VELMORA_DEVELOPMENT.
    static std::unique_ptr<InstalledHost> start(const std::string& display, int width, int height, std::string& why);
    ~InstalledHost();
    InstalledHost(const InstalledHost&) = delete;
    InstalledHost& operator=(const InstalledHost&) = delete;

    JoinedViewer& viewer() { return viewer_; }

private:
    struct World;
    InstalledHost(std::unique_ptr<World> world, int width, int height);

    std::unique_ptr<World> world_;
    JoinedViewer viewer_;
};

}  // namespace velmora::bench::latency
