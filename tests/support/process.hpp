#pragma once
// Running an independent tool (openssl, python3, objcopy) from a test, and
// temporary folders that clean up after themselves.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when the program could not be started or was killed
    std::string out;
    std::string err;
    bool ok() const { return exit_code == 0; }
};

// Runs argv[0] (looked up on PATH unless it has a slash) with `input` on its
// standard input, and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input = {});

// Debian's interpreter, which has python3-cryptography: $VELMORA_PYTHON or /usr/bin/python3.
std::string python();

// A fresh folder below the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, std::string_view text);

// Runs `body` in a forked child (for what a process does once, or changes for itself): the
// child's exit code, -1 when it did not exit.
int run_in_child(const std::function<int()>& body);

// The same with the text the child's body leaves in `text` brought back to the parent.
struct ChildOutput {
    int exit_code = -1;
    std::string text;
};
ChildOutput output_in_child(const std::function<int(std::string& text)>& body);

}  // namespace velmora::test
