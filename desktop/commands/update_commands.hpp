#pragma once
// The manual update commands of the front-end: check_update, download_update, install_update,
// with the program's own feed, download, guard and setup-program start.

#include <functional>
#include <memory>

#include "desktop/commands/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/updates/manual.hpp"
#include "engine/core/blocking.hpp"

namespace velmora::desktop {

struct UpdateCommandServices {
    updates::PendingUpdate pending;
    updates::UpdateServices services;
};

using EmitAllEvent = std::function<void(const std::string& event, const json::Value& payload)>;

// Where releases come from and where they go: the program uses the built-in origins and keys
// (and a development build's override), this machine's update ring, the system's publisher
// check and the temporary folder; tests give the development server's and their own.
struct UpdateSources {
    updates::ReleaseSource releases = updates::builtin_release_source();
    transport::Environment env = {};
    std::function<std::optional<std::string>()> ring;  // empty: the machine's
    signature::PublisherCheck publisher = {};
    std::filesystem::path staging_parent = updates::temporary_folder();
};

// The services of the commands: downloads with `update-progress` events, the installed Host's
// status pipe, the setup program started on the blocking pool, the program's own arguments.
void wire_update_services(UpdateCommandServices& s, runtime::Runtime& rt, async::BlockingPool blocking,
                          EmitAllEvent emit_all, std::function<void(int code)> exit, UpdateSources sources = {});

void install_update_commands(Dispatcher& dispatcher, UpdateCommandServices& services);

}  // namespace velmora::desktop
