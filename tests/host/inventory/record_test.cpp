#include <gtest/gtest.h>

#include <limits>

#include "engine/json/codec.hpp"
#include "host/inventory/record.hpp"

namespace velmora::inventory {
namespace {

InventoryReport empty_record() {
    InventoryReport r;
    r.os = OsInfo{};
    return r;
}

InventoryReport full_record() {
    InventoryReport r;
    r.collected_at = 1700000000;
    r.machine_name = "pc-1";
    r.user = "CORP\\jane";
    r.user_display_name = "Jane Doe";
    r.manufacturer = "Acme";
    r.model = "X1";
    r.os = OsInfo{"Debian GNU/Linux", "12", "6.1.0"};
    r.cpu = CpuInfo{"CPU", 8, 16};
    r.memory = MemoryInfo{1000, 400};
    r.disks = {DiskInfo{"C:", 1000, 99, "root"}};
    r.uptime_seconds = 100;
    r.booted_at = 1699999900;
    r.private_ips = {"10.0.0.5"};
    r.default_printer = "Office";
    r.updates = UpdateStatus{kStatusOk, 1699990000, 2, {"a 1", "b 2"}};
    r.antivirus = AntivirusStatus{kStatusOk, {AntivirusProduct{"AV", true, std::nullopt}}};
    r.firewall = FirewallStatus{kStatusOk, {{"Domain", true}, {"Private", false}, {"Public", true}}};
    r.wake = {WakeTarget{"AA-BB-CC-DD-EE-FF", "10.0.0.5", 24}};
    r.safe_mode = true;
    r.reboot_pending = true;
    r.serial_number = "SN1";
    r.identity_protection = "tpm";
    r.key_rotated_at = 1690000000;
    r.time_zone = TimeZoneInfo{"America/New_York", -300};
    return r;
}

TEST(InventoryRecord, EmptyRecordInBothForms) {
    EXPECT_EQ(json::to_text(upload_object(empty_record())),
              R"({"antivirus":{"products":[],"status":"unavailable"},"collectedAt":0,"cpu":null,"defaultPrinter":null,)"
              R"("disks":[],"firewall":{"profiles":[],"status":"unavailable"},"machineName":null,"manufacturer":null,)"
              R"("memory":null,"model":null,"os":{"build":null,"edition":null,"version":null},"privateIps":[],)"
              R"("updates":{"checkedAt":null,"missing":null,"status":"pending","titles":[]},"uptimeSeconds":null,)"
              R"("user":null,"version":1,"wake":[]})");
    EXPECT_EQ(fingerprint(empty_record()),
              R"({"version":1,"collectedAt":0,"machineName":null,"user":null,"manufacturer":null,"model":null,)"
              R"("os":{"edition":null,"version":null,"build":null},"cpu":null,"memory":null,"disks":[],)"
              R"("uptimeSeconds":null,"privateIps":[],"defaultPrinter":null,)"
              R"("updates":{"status":"pending","checkedAt":null,"missing":null,"titles":[]},)"
              R"("antivirus":{"status":"unavailable","products":[]},"firewall":{"status":"unavailable","profiles":[]},)"
              R"("wake":[]})");
}

TEST(InventoryRecord, FullRecordInBothForms) {
    EXPECT_EQ(json::to_text(upload_object(full_record())),
              R"({"antivirus":{"products":[{"enabled":true,"name":"AV","upToDate":null}],"status":"ok"},)"
              R"("bootedAt":1699999900,"collectedAt":1700000000,"cpu":{"cores":8,"logicalProcessors":16,"model":"CPU"},)"
              R"("defaultPrinter":"Office","disks":[{"drive":"C:","freeBytes":99,"label":"root","totalBytes":1000}],)"
              R"("firewall":{"profiles":[{"enabled":true,"name":"Domain"},{"enabled":false,"name":"Private"},)"
              R"({"enabled":true,"name":"Public"}],"status":"ok"},"identityProtection":"tpm","keyRotatedAt":1690000000,)"
              R"("machineName":"pc-1","manufacturer":"Acme","memory":{"totalBytes":1000,"usedBytes":400},"model":"X1",)"
              R"("os":{"build":"6.1.0","edition":"Debian GNU/Linux","version":"12"},"privateIps":["10.0.0.5"],)"
              R"("rebootPending":true,"safeMode":true,"serialNumber":"SN1",)"
              R"("timeZone":{"id":"America/New_York","offsetMinutes":-300},)"
              R"("updates":{"checkedAt":1699990000,"missing":2,"status":"ok","titles":["a 1","b 2"]},)"
              R"("uptimeSeconds":100,"user":"CORP\\jane","userDisplayName":"Jane Doe","version":1,)"
              R"("wake":[{"ipv4":"10.0.0.5","mac":"AA-BB-CC-DD-EE-FF","prefix":24}]})");
    EXPECT_EQ(fingerprint(full_record()),
              R"({"version":1,"collectedAt":0,"machineName":"pc-1","user":"CORP\\jane","userDisplayName":"Jane Doe",)"
              R"("manufacturer":"Acme","model":"X1","os":{"edition":"Debian GNU/Linux","version":"12","build":"6.1.0"},)"
              R"("cpu":{"model":"CPU","cores":8,"logicalProcessors":16},"memory":{"totalBytes":1000,"usedBytes":0},)"
              R"("disks":[{"drive":"C:","totalBytes":1000,"freeBytes":1,"label":"root"}],"uptimeSeconds":null,)"
              R"("privateIps":["10.0.0.5"],"defaultPrinter":"Office",)"
              R"("updates":{"status":"ok","checkedAt":1699990000,"missing":2,"titles":["a 1","b 2"]},)"
              R"("antivirus":{"status":"ok","products":[{"name":"AV","enabled":true,"upToDate":null}]},)"
              R"("firewall":{"status":"ok","profiles":[{"name":"Domain","enabled":true},{"name":"Private","enabled":false},)"
              R"({"name":"Public","enabled":true}]},"wake":[{"mac":"AA-BB-CC-DD-EE-FF","ipv4":"10.0.0.5","prefix":24}],)"
              R"("safeMode":true,"rebootPending":true,"serialNumber":"SN1","identityProtection":"tpm",)"
              R"("keyRotatedAt":1690000000,"timeZone":{"id":"America/New_York","offsetMinutes":-300}})");
}

TEST(InventoryRecord, LowSpaceFlag) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t total, free, flag;
    };
    for (const Case c : {Case{1000, 99, 1}, Case{1000, 100, 0}, Case{1001, 100, 1}, Case{0, 0, 0}, Case{10, 0, 1},
                         Case{kMax, kMax / 10, 1}, Case{kMax, kMax / 10 + 1, 0}, Case{kMax, kMax, 0}})
        EXPECT_EQ(low_space_flag(c.total, c.free), c.flag) << c.total << " " << c.free;
}

TEST(InventoryRecord, FingerprintIgnoresWhatDriftsAndSeesWhatMatters) {
    InventoryReport a = full_record();
    InventoryReport b = a;
    b.collected_at += 60;
    b.uptime_seconds = 160;
    b.booted_at = 1;
    b.memory->used_bytes = 900;
    b.disks[0].free_bytes = 10;
    EXPECT_EQ(fingerprint(a), fingerprint(b));
    b.disks[0].free_bytes = 100;  // crosses a tenth
    EXPECT_NE(fingerprint(a), fingerprint(b));
    b = a;
    b.key_rotated_at = 1690000001;
    EXPECT_NE(fingerprint(a), fingerprint(b));
}

TEST(InventoryRecord, HostileTextsStillWriteTheRecordsShape) {
    InventoryReport r = full_record();
    r.machine_name = std::string("\"\\\x01\xff</script>", 13);
    r.private_ips = {"\"]", "\\"};
    const std::string text = json::to_text(upload_object(r));
    auto back = json::read<json::Value>(text);
    ASSERT_TRUE(back) << text;
    ASSERT_TRUE(back->is_object());
    EXPECT_EQ(json::to_text(*back), text);
}

}  // namespace
}  // namespace velmora::inventory
