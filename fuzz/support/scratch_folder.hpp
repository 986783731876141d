#pragma once
// A folder of the fuzz program's own under the temporary folder, made on its first use and kept
// for the program's life (each fuzz target is a program of its own).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::fuzzing {

inline const std::filesystem::path& scratch_folder(std::string_view stem) {
    static const std::filesystem::path made = [stem] {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return made;
}

}  // namespace velmora::fuzzing
