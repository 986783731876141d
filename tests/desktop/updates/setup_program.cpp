// A stand-in for the Viewer's setup program in the update tests: it writes its
// arguments, one per line, to the file named by VELMORA_TEST_SETUP_RECORD, then
// "NAME=value" for each variable named in VELMORA_TEST_SETUP_ENVIRONMENT
// (comma-separated) that it was given, and exits 0. The tests copy it, give the
// copy a product name and version, and sign it as the test publisher. With
// VELMORA_TEST_SETUP_HOLD it waits, after the record is written, until that
// file exists; VELMORA_TEST_SETUP_EXIT is its exit code then.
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
    const char* code = std::getenv("VELMORA_TEST_SETUP_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
