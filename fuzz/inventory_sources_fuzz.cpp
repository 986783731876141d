// The inventory's source readers and its record writer on arbitrary bytes:
// os-release, cpuinfo, meminfo, DMI strings, the zone name, the PackageKit
// answer and the text rule. Every text that reaches the record is UTF-8
// within its limit, and the record written in either form reads back as a
// JSON object.
//
// Input: one selector byte, then the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/utf8.hpp"
#include "engine/json/codec.hpp"
#include "host/inventory/collect.hpp"
#include "host/inventory/text.hpp"
#include "host/inventory/updates.hpp"

namespace {

using namespace velmora;
using namespace velmora::inventory;

void require(bool ok) {
    if (!ok) std::abort();
}

void require_text(const std::optional<std::string>& text, std::size_t max_units) {
    if (!text) return;
    std::size_t scalars = 0;
    require(utf8::count(*text, scalars));
    require(!text->empty() && scalars <= max_units);
}

void require_record(const InventoryReport& r) {
    auto upload = json::read<json::Value>(json::to_text(upload_object(r)));
    require(upload.has_value() && upload->is_object());
    auto print = json::read<json::Value>(fingerprint(r));
    require(print.has_value() && print->is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    InventoryReport r;
    switch (data[0] % 7) {
    case 0: {
        const OsRelease release = parse_os_release(text);
        if (release.name) r.os = OsInfo{edition(std::nullopt, clean_text(*release.name, 160), std::nullopt), release.version, std::nullopt};
        break;
    }
    case 1: {
        const CpuFacts cpu = parse_cpuinfo(text);
        require(cpu.packages.size() <= 16);
        require_text(cpu.model, 160);
        r.cpu = CpuInfo{cpu.model, std::nullopt, std::nullopt};
        break;
    }
    case 2:
        r.memory = parse_meminfo(text);
        if (r.memory) require(r.memory->used_bytes <= r.memory->total_bytes);
        break;
    case 3:
        r.manufacturer = dmi_text(text, 120);
        require_text(r.manufacturer, 120);
        r.serial_number = serial_number(text);
        require_text(r.serial_number, 64);
        break;
    case 4:
        if (auto name = zone_name(text)) r.time_zone = time_zone(*name, static_cast<std::int64_t>(size) - 800);
        break;
    case 5: {
        UpdatesAnswer answer;
        answer.succeeded = true;
        answer.packages.push_back(OfferedPackage{0, std::string(text), std::string(text)});
        r.updates = read_updates_answer(answer, 1);
        for (const std::string& title : r.updates.titles) require_text(title, 300);
        break;
    }
    default:
        // The writer on texts that never passed the text rule.
        r.machine_name = std::string(text);
        r.private_ips = {std::string(text)};
        r.user = clean_text(text, 256);
        require_text(r.user, 256);
        break;
    }
    require_record(r);
    return 0;
}
