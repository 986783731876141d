// A GTK module that only records who loaded it: on load it appends the loading process's real
// and effective uid to "loaded-by" beside its own file. The message box tests name it in the
// display's settings, as any client of a display can.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

__attribute__((constructor)) void loaded() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&loaded), &info) == 0 || info.dli_fname == nullptr) return;
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "loaded-by";
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "uid %d euid %d\n", static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
        std::fclose(f);
    }
}

}  // namespace

extern "C" void gtk_module_init(int*, char***) {}
