#include "host/installer/system_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "host/installer/services.hpp"
#include "host/relocation/services.hpp"
#include "host/state/storage.hpp"
#include "host/system/desktop_programs.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Status place_program(const fs::path& from, const fs::path& to) {
    auto nanos = relocation::unix_nanos_text();
    if (!nanos) return fail(nanos.error());
    const fs::path temporary = to.parent_path() / ("." + to.filename().string() + "." + *nanos + ".new");
    std::error_code ec;
    if (!fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec))
        return fail(Error::platform("Could not copy " + from.string() + " to " + to.parent_path().string(), ec.value()));
    if (::chmod(temporary.c_str(), 0755) != 0 || ::rename(temporary.c_str(), to.c_str()) != 0) {
        const int error = errno;
        fs::remove(temporary, ec);
        return fail(Error::platform("Could not put " + to.string() + " in place", error));
    }
    return {};
}

Status remove_program(const fs::path& program) {
    if (::unlink(program.c_str()) != 0 && errno != ENOENT) return fail_errno("Could not remove " + program.string());
    return {};
}

// The folders our programs live in, the deepest last.
std::vector<fs::path> program_folders(const fs::path& system) {
    return {system, system / "WindowsPowerShell", system / "WindowsPowerShell" / "v1.0"};
}

}  // namespace

Status place_system_programs(const fs::path& source, const fs::path& system) {
    if (auto s = state::verify_storage_security(source, true, true); !s)
        return fail("The System folder's programs in " + source.string() + " cannot be installed", std::move(s.error()));
    std::vector<fs::path> sources;
    for (const std::string_view name : kSystemPrograms) sources.push_back(source / name);
    sources.push_back(source / kToolConsoleProgram);
    for (const fs::path& from : sources) {
        if (!present(from)) return fail("The System folder's program " + from.string() + " is missing");
        if (auto s = state::verify_storage_security(from, false, true); !s)
            return fail("The System folder's program " + from.string() + " cannot be installed", std::move(s.error()));
    }
    // The folder above is made only when missing, as Windows' own folder would be there already.
    if (!present(system.parent_path()))
        if (auto s = create_program_dir(system.parent_path()); !s) return s;
    for (const fs::path& folder : program_folders(system))
        if (auto s = create_program_dir(folder); !s) return s;
    for (const std::string_view name : kSystemPrograms)
        if (auto s = place_program(source / name, system / name); !s) return s;
    const auto installed = system_folder::installed_tool_consoles();
    for (const std::string_view console : system_folder::tool_consoles()) {
        const bool wanted = std::find(installed.begin(), installed.end(), console) != installed.end();
        if (auto s = wanted ? place_program(source / kToolConsoleProgram, system / console) : remove_program(system / console);
            !s)
            return s;
    }
    return {};
}

Status remove_system_programs(const fs::path& system) {
    if (!present(system)) return {};
    if (auto s = state::verify_storage_security(system, true, true); !s) return s;
    for (const std::string_view name : kSystemPrograms)
        if (auto s = remove_program(system / name); !s) return s;
    for (const std::string_view console : system_folder::tool_consoles())
        if (auto s = remove_program(system / console); !s) return s;
    auto folders = program_folders(system);
    folders.push_back(system.parent_path());
    // Deepest first; a folder something else still holds stays.
    for (const fs::path& folder : {folders[2], folders[1], folders[0], folders[3]})
        if (::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
            return fail_errno("Could not remove " + folder.string());
    return {};
}

}  // namespace velmora::installer
