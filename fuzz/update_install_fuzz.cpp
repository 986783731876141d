// The update install on arbitrary PackageKit answers and install results: no crash, lists of at
// most 50 entries of bounded length, and a summary whose counts add up to the updates chosen.
//
// Input: a byte of flags, then package ids separated by newlines; each id's last byte also
// picks its install result.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/power_jobs/packagekit_agent.hpp"
#include "host/power_jobs/windows_updates.hpp"

namespace {

using namespace velmora;
using namespace velmora::power_jobs;

void require(bool ok) {
    if (!ok) std::abort();
}

struct FuzzAgent final : UpdateAgent {
    std::vector<AgentUpdate> offered;
    std::vector<UpdateResult> results;
    std::uint8_t flags = 0;
    void set_client_application_id(std::string_view) override {}
    Result<bool> busy() override { return (flags & 1) != 0; }
    Result<std::vector<AgentUpdate>> search() override {
        if (flags & 2) return fail("search failed");
        return offered;
    }
    Status accept_eula(const AgentUpdate&) override { return {}; }
    Result<bool> reboot_required_before_install() override { return (flags & 4) != 0; }
    Status download(std::span<const AgentUpdate>) override {
        if (flags & 8) return fail("download failed");
        return {};
    }
    Result<InstallResults> install(std::span<const AgentUpdate> u) override {
        if (flags & 16) return fail("install failed");
        InstallResults r{(flags & 32) != 0, results};
        if (flags & 64) r.updates.resize(u.size() / 2);
        return r;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FuzzAgent agent;
    agent.flags = data[0];
    inventory::UpdatesAnswer answer;
    answer.succeeded = true;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!rest.empty() && answer.packages.size() < 200) {
        const auto end = rest.find('\n');
        const std::string_view id = rest.substr(0, end);
        answer.packages.push_back(inventory::OfferedPackage{2, std::string(id), {}});
        const int code = id.empty() ? 2 : static_cast<unsigned char>(id.back()) % 6;
        agent.results.push_back(UpdateResult{code, static_cast<std::uint32_t>(id.size()) * 0x01010101u});
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    agent.offered = offered_updates(answer);
    require(agent.offered.size() == answer.packages.size());
    std::atomic<bool> stop{(agent.flags & 128) != 0};
    InstallServices services;
    auto out = install_with_agent(agent, stop, services);
    if (!out) return 0;
    require(out->installed.size() <= kMaxListed && out->failed.size() <= kMaxListed);
    // Each title is at most 300 UTF-16 units, so at most 900 bytes of UTF-8, plus the suffix.
    for (const std::string& t : out->installed) require(t.size() <= 900);
    for (const std::string& t : out->failed) require(t.size() <= 900 + 20);
    if (!out->installed.empty() || !out->failed.empty()) {
        const std::size_t chosen = agent.offered.size();
        const std::string counts = out->summary.substr(0, out->summary.find(" failed"));
        std::size_t installed = 0, failed = 0;
        require(std::sscanf(counts.c_str(), "%zu update(s) installed, %zu", &installed, &failed) == 2);
        require(installed + failed == chosen);
    }
    return 0;
}
