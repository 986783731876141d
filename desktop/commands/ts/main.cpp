// velmora-command-types: prints the front-end's TypeScript view of the command table.

#include <cstdio>

#include "desktop/commands/typescript.hpp"

int main() {
    const std::string text = velmora::desktop::typescript_bindings();
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
