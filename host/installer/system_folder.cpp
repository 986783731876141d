/*
 * Installs the System folder's programs with the polkit actions that name them, and takes both
 * away again. Placing checks the whole source first, then makes folders, copies programs and
 * writes the policy; removal runs the other way, policy first, so that an action does not outlive
 * its program. Steps stop at the first error without undoing earlier ones. Both directions accept
 * what an earlier run left behind, so a run that was cut short can be repeated.
 */
#include "host/installer/system_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/core/markup.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "host/installer/services.hpp"
#include "host/maintenance/placement.hpp"
#include "host/state/storage.hpp"
#include "host/system/desktop_programs.hpp"

namespace velmora::installer {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a link whose target is gone still counts as present. A lookup
// that fails for any reason counts as absent.
bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A program that is already gone is a success, which lets an interrupted removal be run again.
Status remove_program(const fs::path& program) {
    if (::unlink(program.c_str()) != 0 && errno != ENOENT) return fail_errno("Could not remove " + program.string());
    return {};
}

// polkit's folder and the one above it are made only when missing (polkit's package makes them).
Status place_policy(const fs::path& system, const fs::path& actions) {
    // create_program_dir() makes one level at a time, so the upper folder has to be there before
    // `actions`.
    if (!present(actions.parent_path()))
        if (auto s = create_program_dir(actions.parent_path()); !s) return s;
    if (auto s = create_program_dir(actions); !s) return s;
    const std::string text = elevated_consoles_policy(system);
    // The text is written to the temporary path handed to the callback, not to the policy's final
    // name, so the content is complete before it takes that name.
    return maintenance::put_file_into_place(actions / kElevatedConsolesPolicy, 0644, [&](const fs::path& temporary) {
        return crash_report::write_new_file_synced(
            temporary, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    });
}

// The inner folder goes before the one above it, as rmdir takes only empty folders. A folder that
// is missing or still in use is no error; a full folder may be reported as either ENOTEMPTY or
// EEXIST.
Status remove_policy(const fs::path& actions) {
    if (auto s = remove_program(actions / kElevatedConsolesPolicy); !s) return s;
    // polkit's own definitions keep its folders; folders we made for ours alone go with it.
    for (const fs::path& folder : {actions, actions.parent_path()})
        if (::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
            return fail_errno("Could not remove " + folder.string());
    return {};
}

// The folders our programs live in, the deepest last.
std::vector<fs::path> program_folders(const fs::path& system) {
    // The order is relied on twice: placing creates the folders front to back, each inside the one
    // before, and remove_system_programs() picks them by index.
    return {system, system / "WindowsPowerShell", system / "WindowsPowerShell" / "v1.0"};
}

}  // namespace

// Yields one action for each entry of kElevatedConsoles. The path is escaped for XML, while the
// action id and name go in as they are, so those constants must stay free of characters such as &
// and <.
std::string elevated_consoles_policy(const fs::path& system) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
        "<!-- Velmora Host: the consoles a technician's tools open as administrator on the person's\n"
        "     display. Installed and removed with the Host. -->\n"
        "<policyconfig>\n"
        "  <vendor>Velmora</vendor>\n";
    // With the system folder /usr/lib/velmora/system, the cmd.exe entry gets the exec.path
    // /usr/lib/velmora/system/cmd.exe. pkexec picks the action by that path, so it has to be the
    // place the program is really installed at.
    for (const ElevatedConsole& console : kElevatedConsoles) {
        const std::string name(console.name);
        text += "  <action id=\"" + std::string(console.action) + "\">\n"
                "    <description>Open " + name + " as administrator</description>\n"
                // polkit puts pkexec's command line in place of $(command_line): the prompt shows
                // what the administrator allows, a /c command too, not only which console.
                "    <message>Authentication is needed to run " + name + " as administrator: $(command_line)</message>\n"
                "    <defaults>\n"
                "      <allow_any>auth_admin</allow_any>\n"
                "      <allow_inactive>auth_admin</allow_inactive>\n"
                "      <allow_active>auth_admin</allow_active>\n"
                "    </defaults>\n"
                "    <annotate key=\"org.freedesktop.policykit.exec.path\">" +
                markup::escaped((system / console.program).string()) + "</annotate>\n"
                "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n"
                "  </action>\n";
    }
    return text + "</policyconfig>\n";
}

Status place_system_programs(const fs::path& source, const fs::path& system, const fs::path& actions) {
    // The source folder and then each file in it are checked before anything is created, so a
    // missing or refused program leaves the installed set as it was.
    if (auto s = state::verify_storage_security(source, true, true); !s)
        return fail("The System folder's programs in " + source.string() + " cannot be installed", std::move(s.error()));
    std::vector<fs::path> sources;
    for (const std::string_view name : kSystemPrograms) sources.push_back(source / name);
    // Added once, although it is later copied under several console names.
    sources.push_back(source / kToolConsoleProgram);
    for (const fs::path& from : sources) {
        if (!present(from)) return fail("The System folder's program " + from.string() + " is missing");
        if (auto s = state::verify_storage_security(from, false, true); !s)
            return fail("The System folder's program " + from.string() + " cannot be installed", std::move(s.error()));
    }
    // The folder above is made only when missing, as Windows' own folder would be there already.
    if (!present(system.parent_path()))
        if (auto s = create_program_dir(system.parent_path()); !s) return s;
    // The folders must stand before the copies: one entry of kSystemPrograms lies two levels down,
    // in WindowsPowerShell/v1.0.
    for (const fs::path& folder : program_folders(system))
        if (auto s = create_program_dir(folder); !s) return s;
    for (const std::string_view name : kSystemPrograms)
        if (auto s = maintenance::copy_program_into_place(source / name, system / name); !s) return s;
    const auto installed = system_folder::installed_tool_consoles();
    for (const std::string_view console : system_folder::tool_consoles()) {
        // Desktop programs come and go between runs. A console whose program is no longer
        // installed loses the copy an earlier run placed, and one that never had a copy passes
        // through remove_program() as already gone.
        const bool wanted = std::find(installed.begin(), installed.end(), console) != installed.end();
        if (auto s = wanted ? maintenance::copy_program_into_place(source / kToolConsoleProgram, system / console) : remove_program(system / console);
            !s)
            return s;
    }
    // Last: the actions name programs that are in place by now.
    return place_policy(system, actions);
}

Status remove_system_programs(const fs::path& system, const fs::path& actions) {
    // First: no action is left naming a program that is gone.
    if (auto s = remove_policy(actions); !s) return s;
    // Without a System folder only the policy had to go, and the folder above is left as it is.
    if (!present(system)) return {};
    // Programs are deleted only in a folder that passes the check; otherwise the removal ends here
    // with the actions already gone.
    if (auto s = state::verify_storage_security(system, true, true); !s) return s;
    for (const std::string_view name : kSystemPrograms)
        if (auto s = remove_program(system / name); !s) return s;
    // Goes through the full list of console names, not just those with a desktop program now,
    // since that program may have been removed after the copy was placed.
    for (const std::string_view console : system_folder::tool_consoles())
        if (auto s = remove_program(system / console); !s) return s;
    auto folders = program_folders(system);
    // The parent lands at index 3, so the order 2, 1, 0, 3 below means v1.0, WindowsPowerShell,
    // the System folder, then its parent.
    folders.push_back(system.parent_path());
    // Deepest first; a folder something else still holds stays.
    for (const fs::path& folder : {folders[2], folders[1], folders[0], folders[3]})
        if (::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
            return fail_errno("Could not remove " + folder.string());
    return {};
}

}  // namespace velmora::installer
