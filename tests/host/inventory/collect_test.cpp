#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/inventory/collect.hpp"

namespace velmora::inventory {
namespace {

namespace fs = std::filesystem;

class Fixture {
public:
    Fixture() {
        char pattern[] = "/tmp/velmora-inventory-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    ~Fixture() { fs::remove_all(root_); }
    void write(const std::string& path, const std::string& text) const {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path, std::ios::binary) << text;
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

constexpr const char* kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)  CPU E5\nphysical id\t: 0\n"
    "cpu cores\t: 2\n\nprocessor\t: 1\nmodel name\t: Intel(R) Xeon(R)  CPU E5\nphysical id\t: 0\ncpu cores\t: 2\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Xeon(R)  CPU E5\nphysical id\t: 1\ncpu cores\t: 2\n\n"
    "processor\t: 3\nmodel name\t: Intel(R) Xeon(R)  CPU E5\nphysical id\t: 1\ncpu cores\t: 2\n";

Sources fixture_sources(const Fixture& f, const ManualClock& clock) {
    Sources s;
    s.root = f.root();
    s.clock = &clock;
    s.uptime_seconds = [] { return std::optional<std::uint64_t>(3600); };
    s.host_name = [] { return std::optional<std::string>("pc-7"); };
    s.person = [] { return PersonFacts{"CORP\\jane", "Jane  Doe"}; };
    s.disks = [] { return std::vector<DiskInfo>{DiskInfo{"C:", 1000, 500, std::nullopt}}; };
    s.adapters = [] {
        Adapter eth{"eth0", true, kIfEthernet, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, {}};
        AdapterAddress a;
        a.bytes = {10, 0, 0, 5};
        a.prefix = 24;
        eth.unicast.push_back(a);
        return std::optional<AdapterTable>(AdapterTable{eth});
    };
    s.default_printer = [] { return std::optional<std::string>("Office_Laser"); };
    s.zone_bias = [](std::chrono::system_clock::time_point) { return std::optional<std::int64_t>(300); };
    return s;
}

TEST(InventoryCollect, FixtureRootGivesTheWholeRecord) {
    Fixture f;
    f.write("sys/class/dmi/id/sys_vendor", "Acme Corp\n");
    f.write("sys/class/dmi/id/product_name", "Model\tX\n");
    f.write("sys/class/dmi/id/product_serial", "To Be Filled By O.E.M.\n");
    f.write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                              "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n");
    f.write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    f.write("proc/cpuinfo", kCpuinfo);
    f.write("proc/meminfo", "MemTotal:       16384 kB\nMemFree:  1 kB\nMemAvailable:    4096 kB\n");
    f.write("proc/cmdline", "root=/dev/sda1 velmora.safeboot=network quiet\n");
    f.write("run/reboot-required", "");
    fs::create_directories(f.root() / "etc");
    fs::create_symlink("../usr/share/zoneinfo/America/New_York", f.root() / "etc/localtime");
    ManualClock clock;
    clock.set_unix_seconds(1'700'000'000);
    const UpdateStatus updates{kStatusOk, 1'699'000'000, 3, {"a 1"}};

    InventoryReport expected;
    expected.collected_at = 1'700'000'000;
    expected.machine_name = "pc-7";
    expected.user = "CORP\\jane";
    expected.user_display_name = "Jane Doe";
    expected.manufacturer = "Acme Corp";
    expected.model = "Model X";
    expected.os = OsInfo{"Debian GNU/Linux", "12", "6.1.0-18-amd64"};
    expected.cpu = CpuInfo{"Intel(R) Xeon(R) CPU E5", 4, 4};
    expected.memory = MemoryInfo{16384 * 1024, 12288 * 1024};
    expected.disks = {DiskInfo{"C:", 1000, 500, std::nullopt}};
    expected.uptime_seconds = 3600;
    expected.booted_at = 1'700'000'000 - 3600;
    expected.private_ips = {"10.0.0.5"};
    expected.default_printer = "Office_Laser";
    expected.updates = updates;
    expected.wake = {WakeTarget{"AA-BB-CC-DD-EE-FF", "10.0.0.5", 24}};
    expected.safe_mode = true;
    expected.reboot_pending = true;
    expected.time_zone = TimeZoneInfo{"America/New_York", -300};
    EXPECT_EQ(fingerprint(collect(updates, fixture_sources(f, clock))), fingerprint(expected));
    EXPECT_EQ(collect(updates, fixture_sources(f, clock)), expected);
}

TEST(InventoryCollect, MissingAndIllFormedSources) {
    Fixture f;
    f.write("sys/class/dmi/id/sys_vendor", "Acme\xff\n");                 // a WMI-like text: absent
    f.write("etc/os-release", "NAME=\"Debi\xff" "an\"\n");               // a registry-like text: U+FFFD
    f.write("proc/meminfo", "MemTotal: 100 kB\n");                       // no MemAvailable
    ManualClock clock;
    Sources s = fixture_sources(f, clock);
    s.person = [] { return PersonFacts{std::nullopt, "Jane"}; };
    s.adapters = [] { return std::optional<AdapterTable>(); };
    s.default_printer = [] { return std::optional<std::string>(); };
    s.uptime_seconds = [] { return std::optional<std::uint64_t>(); };
    const InventoryReport r = collect(UpdateStatus{}, s);
    EXPECT_EQ(r.manufacturer, std::nullopt);
    ASSERT_TRUE(r.os);
    EXPECT_EQ(r.os->edition, "Debi\xEF\xBF\xBD" "an");
    EXPECT_EQ(r.os->build, std::nullopt);
    EXPECT_EQ(r.memory, std::nullopt);
    EXPECT_EQ(r.cpu, std::nullopt);
    EXPECT_EQ(r.user, std::nullopt);
    EXPECT_EQ(r.user_display_name, std::nullopt);
    EXPECT_EQ(r.booted_at, std::nullopt);
    EXPECT_TRUE(r.private_ips.empty());
    EXPECT_FALSE(r.safe_mode);
    EXPECT_FALSE(r.reboot_pending);
    EXPECT_EQ(r.time_zone, std::nullopt);
    EXPECT_EQ(r.antivirus.status, kStatusUnavailable);
    EXPECT_EQ(r.firewall.status, kStatusUnavailable);
}

TEST(InventoryCollect, SourceReaders) {
    EXPECT_EQ(parse_os_release("NAME='Fedora Linux'\nVERSION=\"40 (Workstation)\"\n").version, "40 (Workstation)");
    EXPECT_EQ(parse_os_release("NAME=\"a \\\"b\\\"\"\n").name, "a \"b\"");
    const CpuFacts single = parse_cpuinfo("processor : 0\nmodel name : A\nprocessor : 1\n");
    ASSERT_EQ(single.packages.size(), 1u);
    EXPECT_EQ(single.packages[0].logical, 2u);
    EXPECT_EQ(single.packages[0].cores, std::nullopt);  // no "cpu cores": not reported
    EXPECT_EQ(parse_meminfo("MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB\n"), std::nullopt);
    EXPECT_EQ(parse_meminfo("MemTotal: 10 kB\nMemAvailable: 20 kB\n"), (MemoryInfo{10240, 0}));
    EXPECT_EQ(zone_name("/usr/share/zoneinfo/posix/Europe/Berlin"), "Europe/Berlin");
    EXPECT_EQ(zone_name("/etc/other"), std::nullopt);
    EXPECT_EQ(dmi_text("  \n", 10), std::nullopt);
}

// This machine, shape only.
TEST(InventoryCollect, SmokeRunOnThisMachine) {
    const InventoryReport r = collect(UpdateStatus{});
    EXPECT_EQ(r.version, 1u);
    EXPECT_GT(r.collected_at, 0u);
    ASSERT_TRUE(r.os);
    EXPECT_TRUE(r.uptime_seconds);
    EXPECT_LE(r.private_ips.size(), 16u);
    EXPECT_LE(r.wake.size(), 8u);
    for (const DiskInfo& d : r.disks) EXPECT_LE(d.free_bytes, d.total_bytes);
    EXPECT_TRUE(upload_object(r).is_object());
}

}  // namespace
}  // namespace velmora::inventory
