// Velmora-Viewer: the technician's desktop program.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/exit_report.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (std::string_view a : args) {
        if (a.starts_with("--")) {
            std::fputs(velmora::exit_report(velmora::Error("Unknown switch: " + std::string(a))).c_str(), stderr);
            return 1;
        }
    }
    // The desktop window and its front-end are not part of this build yet.
    std::fputs(velmora::exit_report(velmora::Error("Velmora Viewer couldn't start.",
                                                   velmora::Error("the desktop window is not available in this build")))
                   .c_str(),
               stderr);
    return 1;
}
