// A stand-in for the Viewer's setup program in the update tests: it writes its
// arguments, one per line, to the file named by VELMORA_TEST_SETUP_RECORD, then
// "NAME=value" for each variable named in VELMORA_TEST_SETUP_ENVIRONMENT
// (comma-separated) that it was given, and exits 0. The tests copy it, give the
// copy a product name and version, and sign it as the test publisher. With
// VELMORA_TEST_SETUP_HOLD it waits, after the record is written, until that
// file exists; VELMORA_TEST_SETUP_EXIT is its exit code then. Started with
// "/UPDATE" and VELMORA_TEST_SETUP_INSTALL naming a newer build of the Viewer,
// it does the installer's part as well: it puts that build in place of the
// installed Viewer in one step and then runs the new program with
// --automatic-update-finished, as the Viewer's setup program does (exit code 6
// when the build cannot be put in place, 5 when that run cannot be started).
//   velmora-test-setup [arguments...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path kInstalledViewer = "/opt/velmora/Velmora Viewer/Velmora-Viewer";

// The build beside the installed program first, then renamed over it: the installed path never
// names half a program.
bool install(const fs::path& build) {
    const fs::path next = kInstalledViewer.string() + ".new";
    std::error_code ec;
    fs::copy_file(build, next, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(next, fs::perms(0755), ec);
    if (!ec) fs::rename(next, kInstalledViewer, ec);
    return !ec;
}

int run_finished() {
    const pid_t pid = ::fork();
    if (pid < 0) return 5;
    if (pid == 0) {
        ::execl(kInstalledViewer.c_str(), kInstalledViewer.c_str(), "--automatic-update-finished", nullptr);
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127) return 5;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* record = std::getenv("VELMORA_TEST_SETUP_RECORD");
    if (record == nullptr) return 2;
    // Written whole under another name first, so a reader never sees half of it.
    const std::string partial = std::string(record) + ".partial";
    {
        std::ofstream out(partial);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        const char* names = std::getenv("VELMORA_TEST_SETUP_ENVIRONMENT");
        for (std::string_view rest = names != nullptr ? names : ""; !rest.empty();) {
            const std::string name(rest.substr(0, rest.find(',')));
            rest.remove_prefix(std::min(rest.size(), name.size() + 1));
            if (const char* value = std::getenv(name.c_str())) out << name << '=' << value << '\n';
        }
        if (!out) return 3;
    }
    if (std::rename(partial.c_str(), record) != 0) return 4;
    if (const char* hold = std::getenv("VELMORA_TEST_SETUP_HOLD"))
        while (!std::filesystem::exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const char* build = std::getenv("VELMORA_TEST_SETUP_INSTALL");
    if (build != nullptr && std::find(argv + 1, argv + argc, std::string_view("/UPDATE")) != argv + argc) {
        if (!install(build)) return 6;
        if (const int finished = run_finished(); finished != 0) return finished;
    }
    const char* code = std::getenv("VELMORA_TEST_SETUP_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
