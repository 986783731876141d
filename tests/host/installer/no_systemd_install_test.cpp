// The README's installation on a machine whose first process is not systemd (a container): the
// installed program's --install-service says why it cannot install, in terms of what it needs.
// The machine's folders are copy-on-write overlays of a mount namespace of the test's own, with
// a /run of its own, so nothing outside the test changes and no systemd is seen either way.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/services/systemd_manager.hpp"
#include "support/process.hpp"

namespace velmora::installer {
namespace {

TEST(NoSystemdInstall, InstallServiceSaysTheHostNeedsSystemd) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installation's folders are overlays of a mount namespace, which needs root";
    const test::TempDir layers;
    const std::string build(VELMORA_BINARY_DIR);
    std::string script = "set -e\n";
    for (const char* d : {"opt", "var/lib", "etc"}) {
        std::string name(d);
        for (char& c : name) c = c == '/' ? '-' : c;
        const std::string upper = layers.path().string() + "/" + name + "-upper", work = layers.path().string() + "/" + name + "-work";
        script += "mkdir -p '" + upper + "' '" + work + "'\nmount -t overlay overlay -o 'lowerdir=/" + d + ",upperdir=" + upper +
                  ",workdir=" + work + "' /" + d + "\n";
    }
    script += "mount -t tmpfs tmpfs /run\n"
              "mkdir -p /opt/velmora /var/lib/velmora /etc/velmora /opt/velmora-setup\n"
              "cp '" + build + "/host/Velmora-Service' /opt/velmora-setup/\n"
              "/opt/velmora-setup/Velmora-Service --prepare-install\n"
              "cp '" + build + "/host/Velmora-Service' '" + build + "/platform/velmora-message-box' '/opt/velmora/Velmora Host/'\n"
              "exec '/opt/velmora/Velmora Host/Velmora-Service' --install-service\n";
    const auto run = test::run_process({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("Error: " + std::string(platform::kNoSystemd) + "\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace velmora::installer
