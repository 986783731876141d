// A stand-in for the Viewer's setup program in the update tests: it writes its
// arguments, one per line, to the file named by VELMORA_TEST_SETUP_RECORD and
// exits 0. The tests copy it, give the copy a product name and version, and
// sign it as the test publisher.
//   velmora-test-setup [arguments...]

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* record = std::getenv("VELMORA_TEST_SETUP_RECORD");
    if (record == nullptr) return 2;
    // Written whole under another name first, so a reader never sees half of it.
    const std::string partial = std::string(record) + ".partial";
    {
        std::ofstream out(partial);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        if (!out) return 3;
    }
    return std::rename(partial.c_str(), record) == 0 ? 0 : 4;
}
