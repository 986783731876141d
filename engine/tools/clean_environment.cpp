#include "engine/tools/clean_environment.hpp"

#include <cstdlib>
#include <string>

namespace velmora::tools {

void clean_environment(process::Child& child) {
    child.environment.clear();
    for (const std::string_view name : kCopiedVariables) {
        const std::string key(name);
        if (const char* value = std::getenv(key.c_str())) child.environment.emplace_back(key, value);
    }
    const char* system_root = std::getenv("SystemRoot");
    const std::string root = system_root != nullptr ? system_root : "C:\\Windows";
    const std::array<std::string, 4> folders = {root + "\\System32", root, root + "\\System32\\Wbem",
                                                root + "\\System32\\WindowsPowerShell\\v1.0"};
    // The Windows path-list rule: ";" inside a folder is quoted; a quote cannot be written at all.
    std::string path;
    for (const std::string& folder : folders) {
        if (folder.find('"') != std::string::npos) {
            path.clear();
            break;
        }
        if (!path.empty()) path += ';';
        path += folder.find(';') != std::string::npos ? "\"" + folder + "\"" : folder;
    }
    child.environment.emplace_back("Path", path);
}

}  // namespace velmora::tools
