// The System folder's msiexec.exe on this PC, where no Windows Installer product can be
// installed: removing one ("/x {product code}") answers 1605, "This action is only valid for
// products that are currently installed", which uninstallers take as already gone (the status
// the program leaves with is that code's low byte; see msi_exit_codes.hpp).

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/msi_exit_codes.hpp"
#include "host/system/usage.hpp"
#include "platform/os/known_folders.hpp"

namespace {

using velmora::system_folder::kMsiInvalidCommandLine;
using velmora::system_folder::kMsiUnknownProduct;

// What exit() keeps of a code.
constexpr int status_of(std::uint32_t code) { return static_cast<int>(code & 0xFF); }

constexpr const char* kUsage =
    "usage: msiexec.exe /x {PRODUCT-CODE} [/qn] [/norestart]\n"
    "A stand-in for Windows' msiexec.exe: no Windows Installer product is installed on this PC, so removing one\n"
    "exits 1605 (the product is not installed; the exit status is its low byte, 69). Nothing else is done.\n";

bool is_product_code(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const char c = text[i];
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using velmora::os::equal_ascii_case;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (velmora::system_folder::shown_usage(args, kUsage)) return 0;
    std::string_view product;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if ((equal_ascii_case(a, "/x") || equal_ascii_case(a, "/uninstall")) && i + 1 < args.size() && product.empty()) {
            product = args[++i];
        } else if (!(equal_ascii_case(a, "/qn") || equal_ascii_case(a, "/q") || equal_ascii_case(a, "/quiet") ||
                     equal_ascii_case(a, "/norestart"))) {
            std::fprintf(stderr, "msiexec.exe: unknown option %.*s\n%s", static_cast<int>(a.size()), a.data(), kUsage);
            return status_of(kMsiInvalidCommandLine);
        }
    }
    if (!is_product_code(product)) {
        std::fprintf(stderr, "msiexec.exe: /x needs a product code in braces\n%s", kUsage);
        return status_of(kMsiInvalidCommandLine);
    }
    std::fprintf(stderr, "msiexec.exe: This action is only valid for products that are currently installed.\n");
    return status_of(kMsiUnknownProduct);
}
