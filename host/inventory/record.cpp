#include "host/inventory/record.hpp"

#include <utility>

#include "engine/core/utf8.hpp"
#include "engine/json/writer.hpp"

namespace velmora::inventory {
namespace {

// Texts reach the record cleaned; one that did not is still written as well-formed JSON.
std::string well_formed(std::string_view s) {
    std::size_t scalars = 0;
    return utf8::count(s, scalars) ? std::string(s) : utf8::sanitized(s);
}

// Both forms are written by one walk over the record; the sinks differ only in where the
// members go (a generic value, whose objects sort their keys, or text in walk order).
class TextSink {
public:
    void begin_object() { w_.begin_object(); }
    void end_object() { w_.end_object(); }
    void begin_array() { w_.begin_array(); }
    void end_array() { w_.end_array(); }
    void key(std::string_view k) { w_.key(k); }
    void null() { w_.null(); }
    void boolean(bool b) { w_.boolean(b); }
    void number(std::uint64_t v) { w_.unsigned_integer(v); }
    void signed_number(std::int64_t v) { w_.signed_integer(v); }
    void text(std::string_view s) { w_.string(well_formed(s)); }
    std::string take() { return w_.take(); }

private:
    json::Writer w_{1024};
};

class ValueSink {
public:
    void begin_object() { open(json::Value(json::Object{})); }
    void begin_array() { open(json::Value(json::Array{})); }
    void end_object() { close(); }
    void end_array() { close(); }
    void key(std::string_view k) { key_ = std::string(k); }
    void null() { put(json::Value(nullptr)); }
    void boolean(bool b) { put(json::Value(b)); }
    void number(std::uint64_t v) { put(json::Value(static_cast<unsigned long long>(v))); }
    void signed_number(std::int64_t v) { put(json::Value(static_cast<long long>(v))); }
    void text(std::string_view s) { put(json::Value(well_formed(s))); }
    json::Value take() { return std::move(root_); }

private:
    struct Open {
        json::Value value;
        std::string key;  // its key in the enclosing object
    };
    void put(json::Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (json::Array* a = stack_.back().value.as_array()) {
            a->push_back(std::move(v));
        } else {
            stack_.back().value.as_object()->insert_or_assign(std::move(key_), std::move(v));
        }
    }
    void open(json::Value v) { stack_.push_back(Open{std::move(v), std::move(key_)}); }
    void close() {
        Open done = std::move(stack_.back());
        stack_.pop_back();
        key_ = std::move(done.key);
        put(std::move(done.value));
    }
    std::vector<Open> stack_;
    std::string key_;
    json::Value root_;
};

template <class Sink>
void optional_text(Sink& s, std::string_view key, const std::optional<std::string>& v) {
    s.key(key);
    if (v) s.text(*v); else s.null();
}
template <class Sink, class N>
void optional_number(Sink& s, std::string_view key, const std::optional<N>& v) {
    s.key(key);
    if (v) s.number(*v); else s.null();
}
template <class Sink>
void optional_flag(Sink& s, std::string_view key, const std::optional<bool>& v) {
    s.key(key);
    if (v) s.boolean(*v); else s.null();
}
template <class Sink>
void text_list(Sink& s, std::string_view key, const std::vector<std::string>& list) {
    s.key(key);
    s.begin_array();
    for (const std::string& t : list) s.text(t);
    s.end_array();
}

template <class Sink>
void write_report(Sink& s, const InventoryReport& r, bool normalised) {
    s.begin_object();
    s.key("version");
    s.number(r.version);
    s.key("collectedAt");
    s.number(normalised ? 0 : r.collected_at);
    optional_text(s, "machineName", r.machine_name);
    optional_text(s, "user", r.user);
    if (r.user_display_name) optional_text(s, "userDisplayName", r.user_display_name);
    optional_text(s, "manufacturer", r.manufacturer);
    optional_text(s, "model", r.model);
    s.key("os");
    if (r.os) {
        s.begin_object();
        optional_text(s, "edition", r.os->edition);
        optional_text(s, "version", r.os->version);
        optional_text(s, "build", r.os->build);
        s.end_object();
    } else {
        s.null();
    }
    s.key("cpu");
    if (r.cpu) {
        s.begin_object();
        optional_text(s, "model", r.cpu->model);
        optional_number(s, "cores", r.cpu->cores);
        optional_number(s, "logicalProcessors", r.cpu->logical_processors);
        s.end_object();
    } else {
        s.null();
    }
    s.key("memory");
    if (r.memory) {
        s.begin_object();
        s.key("totalBytes");
        s.number(r.memory->total_bytes);
        s.key("usedBytes");
        s.number(normalised ? 0 : r.memory->used_bytes);
        s.end_object();
    } else {
        s.null();
    }
    s.key("disks");
    s.begin_array();
    for (const DiskInfo& d : r.disks) {
        s.begin_object();
        s.key("drive");
        s.text(d.drive);
        s.key("totalBytes");
        s.number(d.total_bytes);
        s.key("freeBytes");
        s.number(normalised ? low_space_flag(d.total_bytes, d.free_bytes) : d.free_bytes);
        optional_text(s, "label", d.label);
        s.end_object();
    }
    s.end_array();
    if (normalised) {
        s.key("uptimeSeconds");
        s.null();
    } else {
        optional_number(s, "uptimeSeconds", r.uptime_seconds);
        if (r.booted_at) optional_number(s, "bootedAt", r.booted_at);
    }
    text_list(s, "privateIps", r.private_ips);
    optional_text(s, "defaultPrinter", r.default_printer);
    s.key("updates");
    s.begin_object();
    s.key("status");
    s.text(r.updates.status);
    optional_number(s, "checkedAt", r.updates.checked_at);
    optional_number(s, "missing", r.updates.missing);
    text_list(s, "titles", r.updates.titles);
    s.end_object();
    s.key("antivirus");
    s.begin_object();
    s.key("status");
    s.text(r.antivirus.status);
    s.key("products");
    s.begin_array();
    for (const AntivirusProduct& p : r.antivirus.products) {
        s.begin_object();
        s.key("name");
        s.text(p.name);
        optional_flag(s, "enabled", p.enabled);
        optional_flag(s, "upToDate", p.up_to_date);
        s.end_object();
    }
    s.end_array();
    s.end_object();
    s.key("firewall");
    s.begin_object();
    s.key("status");
    s.text(r.firewall.status);
    s.key("profiles");
    s.begin_array();
    for (const FirewallProfile& p : r.firewall.profiles) {
        s.begin_object();
        s.key("name");
        s.text(p.name);
        s.key("enabled");
        s.boolean(p.enabled);
        s.end_object();
    }
    s.end_array();
    s.end_object();
    s.key("wake");
    s.begin_array();
    for (const WakeTarget& t : r.wake) {
        s.begin_object();
        s.key("mac");
        s.text(t.mac);
        s.key("ipv4");
        s.text(t.ipv4);
        s.key("prefix");
        s.number(t.prefix);
        s.end_object();
    }
    s.end_array();
    if (r.safe_mode) {
        s.key("safeMode");
        s.boolean(true);
    }
    if (r.reboot_pending) {
        s.key("rebootPending");
        s.boolean(true);
    }
    if (r.serial_number) optional_text(s, "serialNumber", r.serial_number);
    if (r.identity_protection) optional_text(s, "identityProtection", r.identity_protection);
    if (r.key_rotated_at) optional_number(s, "keyRotatedAt", r.key_rotated_at);
    if (r.time_zone) {
        s.key("timeZone");
        s.begin_object();
        s.key("id");
        s.text(r.time_zone->id);
        s.key("offsetMinutes");
        s.signed_number(r.time_zone->offset_minutes);
        s.end_object();
    }
    s.end_object();
}

}  // namespace

std::uint64_t low_space_flag(std::uint64_t total_bytes, std::uint64_t free_bytes) {
    if (total_bytes == 0) return 0;
    // free * 10 < total without the product: free < ceil(total / 10).
    const std::uint64_t tenth_up = total_bytes / 10 + (total_bytes % 10 != 0 ? 1 : 0);
    return free_bytes < tenth_up ? 1 : 0;
}

json::Value upload_object(const InventoryReport& report) {
    ValueSink sink;
    write_report(sink, report, false);
    return sink.take();
}

std::string fingerprint(const InventoryReport& report) {
    TextSink sink;
    write_report(sink, report, true);
    return sink.take();
}

}  // namespace velmora::inventory
