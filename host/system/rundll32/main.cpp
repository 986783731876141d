// The System folder's rundll32.exe on this PC: only "printui.dll,PrintUIEntry /k [/q] /n <printer>",
// the printer test page, which it queues on the printer through CUPS. A connection's path
// ("\\server\printer") stands for the local queue sending to that server.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/manage/printers.hpp"
#include "host/system/usage.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/printers/cups_spooler.hpp"

namespace {

using velmora::os::equal_ascii_case;

constexpr const char* kUsage =
    "usage: rundll32.exe printui.dll,PrintUIEntry /k [/q] /n <printer>\n"
    "A stand-in for Windows' rundll32.exe: it prints a test page on a CUPS printer and does nothing else.\n";

int refuse(const std::string& text) {
    std::fprintf(stderr, "rundll32.exe: %s\n%s", text.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (velmora::system_folder::shown_usage(args, kUsage)) return 0;
    if (args.empty() || !equal_ascii_case(args[0], "printui.dll,PrintUIEntry")) return refuse("only printui.dll,PrintUIEntry is here");
    bool test_page = false;
    std::string printer;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (equal_ascii_case(args[i], "/k")) {
            test_page = true;
        } else if (equal_ascii_case(args[i], "/q")) {
            // Quiet: this stand-in never shows anything.
        } else if (equal_ascii_case(args[i], "/n") && i + 1 < args.size()) {
            printer = std::string(args[++i]);
        } else {
            return refuse("unknown option " + std::string(args[i]));
        }
    }
    if (!test_page || printer.empty()) return refuse("a test page (/k) needs a printer (/n)");

    velmora::platform::CupsSpooler spooler;
    auto printers = spooler.printers();
    if (!printers) {
        std::fprintf(stderr, "rundll32.exe: %s\n", printers.error().chain().c_str());
        return 1;
    }
    const auto* found = velmora::manage::find_printer(*printers, printer);
    if (found == nullptr) {
        std::fprintf(stderr, "rundll32.exe: no printer named %s\n", printer.c_str());
        return 1;
    }
    if (auto printed = spooler.print_test_page(found->name); !printed) {
        std::fprintf(stderr, "rundll32.exe: %s\n", printed.error().chain().c_str());
        return 1;
    }
    return 0;
}
