#pragma once
// A Host installation for the service tests: the test service program copied into a Host
// folder under Program Files in temporary roots, with its behaviour file.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/paths/paths.hpp"
#include "host/installer/services.hpp"
#include "support/process.hpp"

namespace velmora::main::test_support {

inline std::string read_or_empty(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    return velmora::test::read_text_file(path);
}

inline std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class Installation {
public:
    // The test program as `names`' service program in its Host folder.
    explicit Installation(const os::InstallNames& names = os::kCurrentNames)
        : roots_(dir_.path()), names_(names) {
        // Reached by other accounts too: the service may run as one.
        ::chmod(dir_.path().c_str(), 0755);
        std::filesystem::create_directories(folder());
        ::chmod((dir_.path() / "program-files").c_str(), 0755);
        ::chmod(folder().c_str(), 0755);
        // Copied beside and renamed into place: a write to the program's own name can meet
        // "Text file busy" while anything still runs a program of that name there.
        const std::filesystem::path staged = program().string() + ".new";
        std::filesystem::copy_file(std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-service", staged);
        ::chmod(staged.c_str(), 0755);
        std::filesystem::rename(staged, program());
    }

    std::filesystem::path folder() const { return dir_.path() / "program-files" / names_.host_folder; }
    std::filesystem::path program() const { return folder() / names_.service_program; }
    std::filesystem::path events() const { return folder() / "events.log"; }
    std::string event_text() const { return read_or_empty(events()); }
    const std::filesystem::path& base() const { return dir_.path(); }

    void behave(std::string_view lines) const { velmora::test::write_text_file(folder() / "behaviour", lines); }
    // A folder that the service's account may write its events into.
    void open_events_to_everyone() const { ::chmod(folder().c_str(), 0777); }

    installer::ServiceDefinition definition() const {
        installer::ServiceDefinition d;
        d.service_name = names_.host_service;
        d.display_name = installer::kHostDisplayName;
        d.program_path = program();
        d.arguments = {"--service"};
        return d;
    }

private:
    velmora::test::TempDir dir_;
    paths::ScopedRoots roots_;
    os::InstallNames names_;
};

}  // namespace velmora::main::test_support
