/*
 * Serves the remote support API of the development server to Hosts, Viewers and tests. A Host
 * holds a wait on a version number; a change to its sessions calls bump(), which raises the number
 * and wakes the wait, and the Host then reads its sessions and policy from the answer to a
 * heartbeat. A Viewer gets a session through grant_session(), redeems its ticket and later ends
 * it, while the Host's events move the same session record on. Shared records sit behind the lock
 * kept_, held for short blocks and released before bump(). waits_ is outside that lock, so the
 * calls that reach it must not run at the same time.
 */
#include "tools/devserver/remote_api.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <vector>
#include <charconv>
#include <cmath>
#include <utility>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/core/random.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "engine/security/grant.hpp"
#include "engine/transport/async.hpp"

namespace velmora::devserver {
namespace {

using transport::use_tuple;

constexpr std::size_t kMaxEventDetail = 16384;  // the longest audit line a Host writes

// The permissions a "consent.accepted" detail states in words: "Allowed permissions: 3" or
// "Approved permissions: 3" of a first consent, "… carries over (permissions 3)" of the desktop
// program's resume or hand-over. None for a text that states none (the installed Host's resume
// and hand-over name a session, whose hexadecimal id may end in digits, and no permissions).
std::optional<std::uint32_t> consented_permissions(std::string_view detail) {
    // Takes the whole text or nothing: "3" gives 3, while "", "3 ", "+3" and "4294967296" (one
    // more than 32 bits hold) give none.
    const auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc{} ||
            end != digits.data() + digits.size())
            return std::nullopt;
        return value;
    };
    // A matching opening settles the form: if its number is malformed the answer is none, and the
    // carried-over form is not tried.
    for (std::string_view opening : {"Allowed permissions: ", "Approved permissions: "})
        if (detail.starts_with(opening)) return number(detail.substr(opening.size()));
    constexpr std::string_view kCarried = " carries over (permissions ";
    // The last occurrence is used, so the same words earlier in the text do not mislead the
    // search.
    const std::size_t at = detail.rfind(kCarried);
    if (at == std::string_view::npos || !detail.ends_with(')')) return std::nullopt;
    const std::size_t from = at + kCarried.size();
    // For "Session carries over (permissions 3)" the phrase starts at 7 and is 27 long, so from is
    // 34; the text has 36 characters and 36 - 1 - 34 = 1 of them is taken, the "3". The phrase
    // itself does not end in ")", so the subtraction cannot go below zero; with nothing between
    // phrase and bracket, number() gets an empty text and gives none.
    return number(detail.substr(from, detail.size() - 1 - from));
}

// A missing dropped_seconds_ago stays distinct from 0, and event_value() then leaves the member
// out.
struct EventBody {
    std::string kind;
    std::string detail;
    std::optional<double> dropped_seconds_ago;
};
// The parser finds this function through the type in its argument. Members marked kDefault may be
// left out of the body.
constexpr auto json_schema(std::type_identity<EventBody>) {
    using namespace json;
    return strict_record<EventBody>("struct EventBody", field("kind", &EventBody::kind),
                                    field("detail", &EventBody::detail),
                                    field("droppedSecondsAgo", &EventBody::dropped_seconds_ago, kDefault));
}

// Each reading may be missing by itself; heartbeat() compares the two memory figures only when
// both are there.
struct Vitals {
    std::optional<std::uint8_t> cpu_percent;
    std::optional<std::uint64_t> memory_used_bytes;
    std::optional<std::uint64_t> memory_total_bytes;
};
constexpr auto json_schema(std::type_identity<Vitals>) {
    using namespace json;
    return strict_record<Vitals>("struct Vitals", field("cpuPercent", &Vitals::cpu_percent, kDefault),
                                 field("memoryUsedBytes", &Vitals::memory_used_bytes, kDefault),
                                 field("memoryTotalBytes", &Vitals::memory_total_bytes, kDefault));
}

// Parsed for its form alone: the heartbeat handler reads none of these fields, and what is kept
// for tests is the body as sent.
struct SessionEntry {
    std::uint32_t id = 0;
    std::string epoch;
    std::string name;
    bool screen = false;
};
constexpr auto json_schema(std::type_identity<SessionEntry>) {
    using namespace json;
    return strict_record<SessionEntry>("struct SessionEntry", field("id", &SessionEntry::id),
                                       field("epoch", &SessionEntry::epoch), field("name", &SessionEntry::name),
                                       field("screen", &SessionEntry::screen));
}

// The schema settles the types and heartbeat_fault() the rules between members. Of the parsed
// values heartbeat() itself goes on to use just the vitals.
struct HeartbeatBody {
    std::vector<std::string> screens;
    std::string encoder;
    std::optional<std::vector<SessionEntry>> windows_sessions;  // null while the Host is pending
    std::string host_version;
    std::string host_layout;
    std::optional<std::string> update_ring;
    std::vector<std::string> capabilities;
    Vitals vitals;
};
constexpr auto json_schema(std::type_identity<HeartbeatBody>) {
    using namespace json;
    return strict_record<HeartbeatBody>(
        "struct HeartbeatBody", field("screens", &HeartbeatBody::screens), field("encoder", &HeartbeatBody::encoder),
        field("windowsSessions", &HeartbeatBody::windows_sessions),
        field("hostVersion", &HeartbeatBody::host_version), field("hostLayout", &HeartbeatBody::host_layout),
        field("updateRing", &HeartbeatBody::update_ring), field("capabilities", &HeartbeatBody::capabilities),
        field("vitals", &HeartbeatBody::vitals));
}

// The heartbeat of the desktop program's in-process Host.
struct InProcessHeartbeat {
    std::vector<std::string> screens;
    std::string encoder;
    std::vector<std::string> capabilities;
    Vitals vitals;
};
// There is no hostVersion here, and its absence from a body is what makes heartbeat() choose this
// form.
constexpr auto json_schema(std::type_identity<InProcessHeartbeat>) {
    using namespace json;
    return strict_record<InProcessHeartbeat>("struct InProcessHeartbeat", field("screens", &InProcessHeartbeat::screens),
                                             field("encoder", &InProcessHeartbeat::encoder),
                                             field("capabilities", &InProcessHeartbeat::capabilities),
                                             field("vitals", &InProcessHeartbeat::vitals));
}

// The capabilities a Host may claim, in the order it lists them; the two sign-in screen
// forms share one place. A Mac's Host shows the person fix steps for its permissions.
constexpr std::string_view kCapabilityOrder[] = {
    "scriptJobs", "power", "powerJobs", "updates", "rename", "domainJoined", "signinScreen",
    "commands",   "tools", "shellHistory", "fixSteps", "pcPassword", "powerPassword", "resume",
};

// Why a heartbeat is refused, or nothing: every member present (null where it may be), the
// layout one of three, the capabilities known, each once, in their order and ending in "resume".
std::optional<std::string> heartbeat_fault(const HeartbeatBody& body, const json::Object& raw) {
    // Once parsed, a missing key and an explicit null can look the same in a std::optional, so the
    // raw object is asked whether the key was sent.
    for (const char* key : {"windowsSessions", "updateRing"})
        if (!raw.contains(key)) return "Missing heartbeat member \"" + std::string(key) + "\"";
    if (body.encoder.empty()) return std::string("Missing encoder");
    if (body.host_version.empty()) return std::string("Missing hostVersion");
    if (body.host_layout != "old" && body.host_layout != "new" && body.host_layout != "embedded")
        return std::string("Invalid hostLayout");
    // Null stands for no ring; an empty name would be a third state, and it is refused.
    if (body.update_ring && body.update_ring->empty()) return std::string("Invalid updateRing");
    // The lowest place the next capability may have. For "power", "updates", "resume" the places
    // are 1, 3 and 13, and next goes 0, 2, 4, 14. A second "power" has place 1, below 2, so one
    // comparison catches both repeats and wrong order.
    std::size_t next = 0;
    for (const std::string& c : body.capabilities) {
        // Both sign-in forms map to place 6, so a list that holds the two is refused at the second
        // one.
        const std::string_view name = c == "signinScreenOff" ? "signinScreen" : std::string_view(c);
        const auto* at = std::find(std::begin(kCapabilityOrder), std::end(kCapabilityOrder), name);
        // Tested before the place is worked out, since the end position is no place in the list.
        if (at == std::end(kCapabilityOrder)) return "Unknown capability \"" + c + "\"";
        const auto rank = static_cast<std::size_t>(at - std::begin(kCapabilityOrder));
        if (rank < next) return "Capability \"" + c + "\" out of order";
        next = rank + 1;
    }
    // The loop alone would accept a list without "resume", and an empty one. The empty test comes
    // first because back() needs an element.
    if (body.capabilities.empty() || body.capabilities.back() != "resume")
        return std::string("The capabilities end with \"resume\"");
    return std::nullopt;
}


// The `seen` of "...?seen=N": a decimal number from -1 up, and no other parameter.
std::optional<std::int64_t> seen_of(std::string_view target) {
    // Works on the raw request target: "...?seen=7" gives 7, and "...?seen=7&x=1" gives none
    // because the number does not reach the end of the text.
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    const std::string_view query = target.substr(question + 1);
    if (!query.starts_with("seen=")) return std::nullopt;
    const std::string_view text = query.substr(5);
    std::int64_t seen = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seen);
    // Each number has one spelling: "0", "7" and "-1" pass, while "07", "-0", "-01", "+7" and "-2"
    // do not. A number too large for 64 bits comes back as an error from from_chars and is refused
    // too.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || text.starts_with("-0") ||
        (text.size() > 1 && text.starts_with('0')) || seen < -1)
        return std::nullopt;
    return seen;
}

// "session.started", "manage.process.end": lower-case words joined by single dots.
bool valid_event_kind(std::string_view kind) {
    // The tests at both ends and for ".." make sure that no word is empty, and at least one dot is
    // needed: "session" and "session..ended" fail, "session.ended" passes. The empty text is ruled
    // out first because front() and back() need a character.
    if (kind.empty() || kind.size() > 128 || kind.front() == '.' || kind.back() == '.' ||
        kind.find("..") != std::string_view::npos || kind.find('.') == std::string_view::npos)
        return false;
    // Digits and underscores are accepted beside the lower-case letters; capitals, spaces and
    // bytes beyond ASCII are not.
    return std::all_of(kind.begin(), kind.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'; });
}

// The inventory record's shape: every member of every object with what it may be, and the
// shape of the objects it holds (itself, or each element of a list).
enum Allowed : unsigned {
    // Bits to be combined: kText | kNull is 3, a text or null. kTrue accepts true but not false,
    // for a flag that is left out when it does not hold. kSigned allows nothing by itself; it
    // widens kInteger to negative numbers.
    kNull = 1, kText = 2, kInteger = 4, kObject = 8, kArray = 16, kTrue = 32, kBool = 64, kSigned = 128
};
// Declared ahead because a member points to a Shape while a Shape holds a list of members.
struct Shape;
// A row of the table that shape_fault() walks. `required` asks for the key to be present, which a
// null satisfies where kNull is allowed. The shape pointer refers to one of the constants below
// and owns nothing; when it is null the value is not looked into further.
struct InventoryMember {
    std::string_view key;
    unsigned allowed;
    bool required;
    const Shape* shape = nullptr;  // of the object, or of each element of the list
};
// The name doubles as the prefix of member names in fault texts, as in "os.build".
struct Shape {
    std::string_view name;
    std::vector<InventoryMember> members;
};

// A shape stands above the one that points to it, ending with kInventoryShape, so a new nested
// shape belongs above its holder.
const Shape kOsShape{"os", {{"edition", kText | kNull, true}, {"version", kText | kNull, true}, {"build", kText | kNull, true}}};
const Shape kCpuShape{"cpu", {{"model", kText | kNull, true}, {"cores", kInteger | kNull, true},
                              {"logicalProcessors", kInteger | kNull, true}}};
const Shape kMemoryShape{"memory", {{"totalBytes", kInteger, true}, {"usedBytes", kInteger, true}}};
// inventory() reads drive, totalBytes and freeBytes without further tests, so these three must
// stay required and must not allow null.
const Shape kDiskShape{"disks", {{"drive", kText, true}, {"totalBytes", kInteger, true}, {"freeBytes", kInteger, true},
                                 {"label", kText | kNull, true}}};
// A marker known by its address: a list with this shape holds plain strings. Its empty member list
// is not consulted.
const Shape kTextShape{"text", {}};
const Shape kUpdatesShape{"updates", {{"status", kText, true}, {"checkedAt", kInteger | kNull, true},
                                      {"missing", kInteger | kNull, true}, {"titles", kArray, true, &kTextShape}}};
const Shape kProductShape{"products", {{"name", kText, true}, {"enabled", kBool | kNull, true},
                                       {"upToDate", kBool | kNull, true}}};
const Shape kAntivirusShape{"antivirus", {{"status", kText, true}, {"products", kArray, true, &kProductShape}}};
const Shape kProfileShape{"profiles", {{"name", kText, true}, {"enabled", kBool, true}}};
const Shape kFirewallShape{"firewall", {{"status", kText, true}, {"profiles", kArray, true, &kProfileShape}}};
const Shape kWakeShape{"wake", {{"mac", kText, true}, {"ipv4", kText, true}, {"prefix", kInteger, true}}};
// An offset can be negative, such as -300, which kInteger alone would refuse.
const Shape kZoneShape{"timeZone", {{"id", kText, true}, {"offsetMinutes", kInteger | kSigned, true}}};
// A Mac's privacy permissions the Host needs for the screen and for input.
const Shape kPermissionsShape{"permissions", {{"accessibility", kText, true}, {"screenRecording", kText, true}}};
// Two ways to say "not known" live side by side. A required member that may be unknown is sent as
// null, while an optional one is left out: none of the optional rows allows null, so
// "serialNumber": null is refused although a record without it passes. The values of some texts
// are checked later, in inventory_fault().
const Shape kInventoryShape{"inventory", {
    {"version", kInteger, true},         {"collectedAt", kInteger, true},
    {"machineName", kText | kNull, true}, {"user", kText | kNull, true},
    {"userDisplayName", kText, false},   {"manufacturer", kText | kNull, true},
    {"model", kText | kNull, true},      {"os", kObject | kNull, true, &kOsShape},
    {"cpu", kObject | kNull, true, &kCpuShape}, {"memory", kObject | kNull, true, &kMemoryShape},
    {"disks", kArray, true, &kDiskShape}, {"uptimeSeconds", kInteger | kNull, true},
    {"bootedAt", kInteger, false},       {"privateIps", kArray, true, &kTextShape},
    {"defaultPrinter", kText | kNull, true}, {"updates", kObject, true, &kUpdatesShape},
    {"antivirus", kObject, true, &kAntivirusShape}, {"firewall", kObject, true, &kFirewallShape},
    {"wake", kArray, true, &kWakeShape}, {"safeMode", kTrue, false},
    {"rebootPending", kTrue, false},     {"serialNumber", kText, false},
    {"identityProtection", kText, false}, {"keyRotatedAt", kInteger, false},
    {"timeZone", kObject, false, &kZoneShape},
    {"platform", kText, false},          {"permissions", kObject, false, &kPermissionsShape},
}};

// Tests the kind of one value against the bits, without looking inside lists or objects;
// member_fault() does that afterwards.
bool is_allowed(const json::Value& v, unsigned allowed) {
    if (v.is_null()) return (allowed & kNull) != 0;
    if (v.is_string()) return (allowed & kText) != 0;
    // A number has to be readable as an unsigned 64-bit integer, or as a signed one where kSigned
    // is set: -300 passes for offsetMinutes and fails for uptimeSeconds.
    if (v.is_number())
        return (allowed & kInteger) != 0 && (v.as_u64().has_value() || ((allowed & kSigned) != 0 && v.as_i64()));
    if (v.is_object()) return (allowed & kObject) != 0;
    if (v.is_array()) return (allowed & kArray) != 0;
    const bool* b = v.as_bool();
    if (b == nullptr) return false;
    // With kBool both values pass; with kTrue alone false is refused, so "safeMode": false is a
    // fault.
    return (allowed & kBool) != 0 || (*b && (allowed & kTrue) != 0);
}

// Declared ahead because member_fault() and shape_fault() call each other, one round per nested
// object. The depth is bounded by the table and not by the input, since an unknown key stops the
// walk.
std::optional<std::string> shape_fault(const json::Object& object, const Shape& shape);

// One member's value, and what it holds.
std::optional<std::string> member_fault(const json::Value& value, const InventoryMember& m, std::string_view where) {
    const std::string name = std::string(where) + "\"" + std::string(m.key) + "\"";
    if (!is_allowed(value, m.allowed)) return "Invalid inventory member " + name;
    if (m.shape == nullptr) return std::nullopt;
    // An allowed null is neither object nor list, so it passes both branches and counts as
    // correct.
    if (const json::Object* o = value.as_object()) return shape_fault(*o, *m.shape);
    if (const json::Array* a = value.as_array()) {
        for (const json::Value& element : *a) {
            // Compared by address, so another shape with no members would not be taken for a list
            // of strings.
            if (m.shape == &kTextShape) {
                if (!element.is_string()) return "Invalid inventory member " + name;
            } else if (const json::Object* eo = element.as_object()) {
                // The first fault in any element ends the walk; the message names the member but
                // not the element's position.
                if (auto fault = shape_fault(*eo, *m.shape)) return fault;
            } else {
                return "Invalid inventory member " + name;
            }
        }
    }
    return std::nullopt;
}

// Two passes: what is there must be known and well formed, then what is required must be there. A
// wrong type is therefore reported before a missing member of the same object.
std::optional<std::string> shape_fault(const json::Object& object, const Shape& shape) {
    // The prefix is the nearest shape's name and not the full path: a member of a firewall profile
    // appears under "profiles.", and one at the top has no prefix.
    const std::string where = shape.name == "inventory" ? std::string() : std::string(shape.name) + ".";
    for (const auto& [key, value] : object) {
        const auto member = std::find_if(shape.members.begin(), shape.members.end(),
                                         [&](const InventoryMember& m) { return m.key == key; });
        if (member == shape.members.end()) return "Unknown inventory member \"" + where + key + "\"";
        if (auto fault = member_fault(value, *member, where)) return fault;
    }
    // Asks for the key, not for a value, so a null accepted above counts as present.
    for (const InventoryMember& m : shape.members)
        if (m.required && !object.contains(m.key))
            return "Missing inventory member \"" + where + std::string(m.key) + "\"";
    return std::nullopt;
}

// Whether the keys of every object in the JSON text `text` (known to be well-formed) are in
// ascending byte order, as the Host writes them.
bool keys_sorted(std::string_view text) {
    // One open object or list. Each level remembers its own last key, so in {"a":1,"b":{"a":2}}
    // the inner "a" is not compared with the outer "b".
    struct Level {
        bool object = false;
        bool expect_key = false;
        std::string last;
        bool has_last = false;
    };
    std::vector<Level> levels;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets and commas seen here are real structure, because the string branch below jumps
        // over everything between quotes.
        if (c == '{' || c == '[') {
            // An object begins by expecting a key; a list does not, so its strings are passed over
            // as values.
            levels.push_back(Level{c == '{', c == '{', {}, false});
        } else if (c == '}' || c == ']') {
            if (!levels.empty()) levels.pop_back();
        } else if (c == ',') {
            // After a comma inside an object the next string is a key. The string after a colon is
            // a value, since expect_key was cleared when the key was read.
            if (!levels.empty() && levels.back().object) levels.back().expect_key = true;
        } else if (c == '"') {
            // Finds the closing quote. A backslash moves on by two characters, so an escaped quote
            // as in "a\"b" does not end the string.
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            // The key exactly as written, with its escapes left in place; the order is judged on
            // these bytes.
            const std::string_view token = text.substr(i + 1, j - i - 1);
            if (!levels.empty() && levels.back().expect_key) {
                Level& level = levels.back();
                // The order is strict, so a repeated key is refused like a misplaced one: "a","b"
                // passes, "b","a" and "a","a" do not. std::string compares characters as unsigned
                // bytes, which puts UTF-8 bytes above 0x7F after ASCII.
                if (level.has_last && !(level.last < token)) return false;
                level.last = std::string(token);
                level.has_last = true;
                level.expect_key = false;
            }
            // Leaves i on the closing quote, and the loop's step moves past it; otherwise that
            // quote would open a new string.
            i = j;
        }
    }
    return true;
}

// Why an inventory record is refused, or nothing: its shape at every depth, its version, the
// status texts, and its keys in byte order in the text as sent.
std::optional<std::string> inventory_fault(const json::Object& record, std::string_view text) {
    // Has to run first: the lines below call at() and follow the pointers from find() without
    // tests, relying on the required members being present and of the right kind.
    if (auto fault = shape_fault(record, kInventoryShape)) return fault;
    if (record.at("version").as_u64() != 1u) return std::string("Unsupported inventory version");
    // The shape says only that status is a text; the accepted words are listed here.
    if (const json::Value* s = record.at("updates").find("status");
        *s != json::Value("pending") && *s != json::Value("ok") && *s != json::Value("unavailable"))
        return std::string("Invalid inventory member \"updates.status\"");
    // The member may be left out, but if it is sent it has one accepted value.
    if (record.contains("platform") && record.at("platform") != json::Value("mac"))
        return std::string("Invalid inventory member \"platform\"");
    // The object is optional, yet when present its two members are required by kPermissionsShape,
    // so find() gives a value for both.
    if (record.contains("permissions")) {
        for (const char* key : {"accessibility", "screenRecording"}) {
            const json::Value* s = record.at("permissions").find(key);
            if (*s != json::Value("granted") && *s != json::Value("denied") && *s != json::Value("unknown"))
                return "Invalid inventory member \"permissions." + std::string(key) + "\"";
        }
    }
    for (const char* key : {"antivirus", "firewall"}) {
        const json::Value* s = record.at(key).find("status");
        if (*s != json::Value("ok") && *s != json::Value("unavailable"))
            return "Invalid inventory member \"" + std::string(key) + ".status\"";
    }
    // Reads the text as sent. It can skip syntax checks because that text was parsed before this
    // function was called.
    if (!keys_sorted(text)) return std::string("Inventory members are not in name order");
    return std::nullopt;
}

// `enabled` has no default in the schema, so an empty object is refused and not taken as false.
struct CollectionRecord {
    bool enabled = false;
};
constexpr auto json_schema(std::type_identity<CollectionRecord>) {
    using namespace json;
    return strict_record<CollectionRecord>("struct CollectionRecord", field("enabled", &CollectionRecord::enabled));
}

// A connect as the console asks for it; the other members of its body (code, pcPassword,
// windowsTarget) are the console's and the development server grants without them.
struct PermissionsRecord {
    // The handler requires bit 0 and accepts bits 0 to 8.
    std::uint32_t permissions = 0;
};
constexpr auto json_schema(std::type_identity<PermissionsRecord>) {
    using namespace json;
    return strict_record<PermissionsRecord>("struct PermissionsRecord", field("permissions", &PermissionsRecord::permissions));
}

// A technician's ask for a session: a Host by its id, or (hostId null) a run-once support Host
// by the code the person at the PC read out.
struct ConnectBody {
    // A missing hostId and a null one mean the same, an ask by code. When both members are given
    // the id wins.
    std::optional<std::string> host_id;
    std::optional<std::string> code;
    std::string viewer_key;
    // When absent, create_session() takes policy_permissions_, which a test can change.
    std::optional<std::uint32_t> permissions;
    std::optional<std::string> reason;
};
// Declared with record, unlike the strict_record schemas beside it, because the console sends
// further members that are not listed here.
constexpr auto json_schema(std::type_identity<ConnectBody>) {
    using namespace json;
    return record<ConnectBody>("struct ConnectBody", field("hostId", &ConnectBody::host_id, kDefault),
                               field("code", &ConnectBody::code, kDefault), field("viewerKey", &ConnectBody::viewer_key),
                               field("permissions", &ConnectBody::permissions, kDefault),
                               field("reason", &ConnectBody::reason, kDefault));
}

// The code stays a text, so leading zeros count: "000123456" has nine digits and passes, "123456"
// does not.
bool nine_digits(std::string_view code) {
    return code.size() == 9 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A test's ask for a session of a registered Host.
struct TestSessionBody {
    // Unlike a Viewer, a test names the tenant and the technician itself and can set the consent,
    // resume, hand-over and observer members, which are carried into the grant.
    std::string tenant_id;
    std::string host_id;
    std::string user;
    std::string viewer_key;
    std::uint32_t permissions = 0;
    bool consent_required = false;
    std::optional<std::string> reason;
    std::optional<std::string> resume_of;
    std::optional<std::string> handoff_of;
    std::optional<std::string> handed_over_by;
    std::optional<std::string> observer_of;
    bool code_consent = false;
    std::optional<security::WindowsTarget> windows_target;
    bool password_consent = false;
    std::optional<std::string> password;  // sealed by the Viewer
    // When absent, the choice is left to what is kept for the Host.
    std::optional<bool> direct;
};
// The first five members must be sent; the others fall back to the defaults in the struct.
constexpr auto json_schema(std::type_identity<TestSessionBody>) {
    using namespace json;
    return strict_record<TestSessionBody>(
        "struct TestSessionBody", field("tenantId", &TestSessionBody::tenant_id),
        field("hostId", &TestSessionBody::host_id), field("user", &TestSessionBody::user),
        field("viewerKey", &TestSessionBody::viewer_key), field("permissions", &TestSessionBody::permissions),
        field("consentRequired", &TestSessionBody::consent_required, kDefault),
        field("reason", &TestSessionBody::reason, kDefault), field("resumeOf", &TestSessionBody::resume_of, kDefault),
        field("handoffOf", &TestSessionBody::handoff_of, kDefault),
        field("handedOverBy", &TestSessionBody::handed_over_by, kDefault),
        field("observerOf", &TestSessionBody::observer_of, kDefault),
        field("codeConsent", &TestSessionBody::code_consent, kDefault),
        field("windowsTarget", &TestSessionBody::windows_target, kDefault),
        field("passwordConsent", &TestSessionBody::password_consent, kDefault),
        field("password", &TestSessionBody::password, kDefault), field("direct", &TestSessionBody::direct, kDefault));
}

struct RedeemBody {
    std::string ticket;
};
constexpr auto json_schema(std::type_identity<RedeemBody>) {
    using namespace json;
    return strict_record<RedeemBody>("struct RedeemBody", field("ticket", &RedeemBody::ticket));
}

// Required here, whereas an event may leave it out.
struct DisconnectedBody {
    double dropped_seconds_ago = 0;
};
constexpr auto json_schema(std::type_identity<DisconnectedBody>) {
    using namespace json;
    return strict_record<DisconnectedBody>("struct DisconnectedBody",
                                           field("droppedSecondsAgo", &DisconnectedBody::dropped_seconds_ago));
}

// Hashes what follows "Bearer ", or the whole text when it does not start so. accept() keeps this
// digest and not the token, which still lets a test tell whether two calls used the same one.
std::string bearer_digest(std::string_view authorization) {
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.starts_with(kBearer)) authorization.remove_prefix(kBearer.size());
    const auto digest = crypto::sha256(authorization);
    return hex::encode(digest);
}

// Wall-clock time and not a steady clock, because the values go into grants and policies that
// another machine compares with its own time. Fractions of a second are dropped.
std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The optional member is left out when there is no value, so a test can tell "not reported" from
// 0.
json::Value event_value(const HostEvent& e) {
    json::Object o{{"session", e.session}, {"kind", e.kind}, {"detail", e.detail}};
    if (e.dropped_seconds_ago) o["droppedSecondsAgo"] = *e.dropped_seconds_ago;
    return o;
}

}  // namespace

// Encoding the bytes again and comparing leaves each key one accepted spelling: a text that
// decodes to the same 32 bytes but is written differently is refused.
bool valid_noise_key(std::string_view text) {
    auto bytes = base64::decode(text);
    return bytes && bytes->size() == 32 && base64::encode(*bytes) == text;
}

// Checks the form of the id, then that credentials were sent, then that they match, answering 400,
// 401 and 401. An unknown Host and a wrong secret get the same answer. The result has the tenant
// first and the Host second, and owns its texts, so it does not depend on the request's buffers.
std::expected<HostKey, Response> host_of(const Request& request, const RouteParams& params, Accounts& accounts) {
    const std::string_view host_id = params["host"];
    if (!valid_id(host_id)) return std::unexpected(json_error(request, http::status::bad_request, "Invalid Host id"));
    const std::string_view tenant = request["x-tenant-id"];
    const std::string_view secret = request["x-host-secret"];
    if (tenant.empty() || secret.empty())
        return std::unexpected(json_error(request, http::status::unauthorized, "Missing Host credentials"));
    if (!accounts.host_secret_matches(tenant, host_id, secret))
        return std::unexpected(json_error(request, http::status::unauthorized, "Unknown Host or wrong secret"));
    return HostKey{std::string(tenant), std::string(host_id)};
}

bool valid_id(std::string_view id) {
    // Refuses the empty id and control characters. The cast matters where char is signed: a UTF-8
    // byte such as 0xC3 would be negative, hence below 0x20, and be taken for a control character.
    return !id.empty() && id.size() <= kMaxId &&
           std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The handlers keep a plain pointer to this object, so it has to outlive the router. The routes
// under /hosts/ are answered to a Host with its secret, those under /sessions to a signed-in
// Viewer.
void RemoteApi::add_routes(Router& router) {
    router.add(http::verb::get, "/v1/remote/hosts/{host}/wait",
               [this](const Request& r, const RouteParams& p) { return wait(r, p); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/sessions/{session}/events",
               [this](const Request& r, const RouteParams& p) { return event(r, p); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/heartbeat",
               [this](const Request& r, const RouteParams& p) { return heartbeat(r, p); });
    router.add(http::verb::post, "/v1/remote/hosts/{host}/inventory",
               [this](const Request& r, const RouteParams& p) { return inventory(r, p); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/end",
               [this](const Request& r, const RouteParams& p) { return end_session(r, p); });
    router.add(http::verb::post, "/v1/remote/sessions",
               [this](const Request& r, const RouteParams&) { return create_session(r); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/redeem",
               [this](const Request& r, const RouteParams& p) { return redeem(r, p); });
    router.add(http::verb::post, "/v1/remote/sessions/{session}/disconnected",
               [this](const Request& r, const RouteParams& p) { return disconnected(r, p); });
}

// Registered by a call of its own, so a server can run with the API and without these routes.
void RemoteApi::add_test_routes(Router& router) {
    // The handlers from here on are coroutines themselves. A captured `this` lives in the closure
    // and not in the coroutine's frame, so the router has to keep the closure for as long as a
    // call is under way.
    router.add(http::verb::post, "/v1/test/vitals-collection",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_body<CollectionRecord>(request);
                   if (!body) co_return std::move(body.error());
                   vitals_.set_collection(body->enabled);
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::post, "/v1/test/session-permissions",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_body<PermissionsRecord>(request);
                   if (!body) co_return std::move(body.error());
                   // Bit 0 has to be set and nothing above bit 8 may be: 3 and 511 pass, 2 fails
                   // for the missing bit and 513 for being too large.
                   if ((body->permissions & 1u) == 0 || body->permissions > 0x1FF)
                       co_return json_error(request, http::status::bad_request, "Invalid permissions");
                   // Takes effect for later asks that name no permissions; sessions already
                   // granted keep theirs.
                   policy_permissions_.store(body->permissions);
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::post, "/v1/test/sessions",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto body = json_body<TestSessionBody>(request);
                   if (!body) co_return std::move(body.error());
                   if (!valid_id(body->host_id)) co_return json_error(request, http::status::bad_request, "Invalid Host id");
                   if (!valid_noise_key(body->viewer_key))
                       co_return json_error(request, http::status::bad_request, "Invalid viewerKey");
                   if ((body->permissions & 1u) == 0 || body->permissions > 0x1FF)
                       co_return json_error(request, http::status::bad_request, "Invalid permissions");
                   // The Host is given a sealed password only for a grant that says it comes with one.
                   if (body->password && !body->password_consent)
                       co_return json_error(request, http::status::bad_request, "A password needs passwordConsent");
                   // The first six members are filled by position, so this list depends on the
                   // order in which SessionAsk declares them; the rest are set by name.
                   SessionAsk ask{body->tenant_id, body->host_id, body->user, body->viewer_key, body->permissions,
                                  body->reason.value_or("Remote support")};
                   ask.consent_required = body->consent_required;
                   ask.resume_of = std::move(body->resume_of);
                   ask.handoff_of = std::move(body->handoff_of);
                   ask.handed_over_by = std::move(body->handed_over_by);
                   ask.observer_of = std::move(body->observer_of);
                   ask.code_consent = body->code_consent;
                   ask.windows_target = std::move(body->windows_target);
                   ask.password_consent = body->password_consent;
                   ask.sealed_password = std::move(body->password);
                   ask.direct = body->direct;
                   // The same grant path as a Viewer's ask, but without a support code and without
                   // the may_ask_by_id() check.
                   auto granted = grant_session(ask);
                   if (!granted) co_return json_error(request, granted.error().status, granted.error().message);
                   co_return json_response(request, http::status::ok,
                                           json::to_text(json::Value(session_answer(*granted))));
               });
    router.add(http::verb::post, "/v1/test/hosts/wake",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto host = json_body<HostRecord>(request);
                   if (!host) co_return std::move(host.error());
                   // Wakes the Host though nothing about its sessions changed, and reports the
                   // number its wait will answer with.
                   const std::int64_t version = bump({std::move(host->tenant_id), std::move(host->host_id)});
                   co_return json_response(request, http::status::ok,
                                           json::to_text(json::Value(json::Object{{"version", version}})));
               });
    router.add(http::verb::post, "/v1/test/hosts/records",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto host = json_body<HostRecord>(request);
                   if (!host) co_return std::move(host.error());
                   // A copy of what is kept, so its lists can be moved into the answer and a
                   // second call still finds them.
                   HostRecords got = records({std::move(host->tenant_id), std::move(host->host_id)});
                   json::Array events;
                   for (const HostEvent& e : got.events) events.push_back(event_value(e));
                   json::Object answer{{"events", std::move(events)},
                                       {"heartbeats", json::Array(std::move(got.heartbeats))},
                                       {"inventories", json::Array(std::move(got.inventories))}};
                   co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
               });
    router.add(http::verb::post, "/v1/test/sessions/end",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   auto record = json_body<SessionRecord>(request);
                   if (!record) co_return std::move(record.error());
                   // True also for a session that was over already; 404 is for one the server does
                   // not know.
                   if (!end_by_server(record->session))
                       co_return json_error(request, http::status::not_found, "No such session");
                   co_return json_response(request, http::status::ok, "{}");
               });
    router.add(http::verb::get, "/v1/test/ended-sessions",
               [this](const Request& request, const RouteParams&) -> asio::awaitable<Response> {
                   // Lists what end_session() noted, in the order it happened. An end that came
                   // from the Host or from end_by_server() alone does not appear here.
                   json::Array sessions;
                   for (const EndedSession& e : ended_sessions())
                       sessions.push_back(json::Object{{"session", e.session}, {"user", e.user}});
                   co_return json_response(request, http::status::ok,
                                           json::to_text(json::Value(json::Object{{"sessions", std::move(sessions)}})));
               });
}

// A Host not heard of counts as version 0, and asking does not create an entry for it.
std::int64_t RemoteApi::version(const HostKey& host) const {
    const auto it = waits_.find(host);
    return it == waits_.end() ? 0 : it->second.version;
}

// Creates the entry if needed, so a change made while no wait is held still shows in the number.
// The version is raised before the timers are cancelled, so a woken wait reads the new one.
// cancel() does not resume the coroutines on the spot, so they leave the list later and not during
// this loop.
std::int64_t RemoteApi::bump(const HostKey& host) {
    Waits& w = waits_[host];
    ++w.version;
    for (asio::steady_timer* held : w.held) held->cancel();
    return w.version;
}

// Counts waits still on the list: right after bump() a cancelled one is included until its
// coroutine has run.
std::size_t RemoteApi::held(const HostKey& host) const {
    const auto it = waits_.find(host);
    return it == waits_.end() ? 0 : it->second.held.size();
}

// Copied while the lock is held, so the caller's copy is not touched by later requests. An unknown
// Host gives an empty record.
HostRecords RemoteApi::records(const HostKey& host) const {
    auto kept = kept_.lock();
    const auto it = kept->hosts.find(host);
    return it == kept->hosts.end() ? HostRecords{} : it->second;
}

// The temporary lock lasts to the end of the statement, so the copy is finished before it is
// released.
std::vector<EndedSession> RemoteApi::ended_sessions() const { return kept_.lock()->ended; }

// An unknown session and one without a final word both give nothing.
std::optional<std::string> RemoteApi::final_word(const std::string& session) const {
    auto kept = kept_.lock();
    const auto it = kept->sessions.find(session);
    return it == kept->sessions.end() ? std::nullopt : it->second.final_word;
}

// Tells whether the session is known, not whether this call ended it. Repeating the call returns
// true again, but the ledger entry and the wake-up happen once.
bool RemoteApi::end_by_server(const std::string& session) {
    std::optional<HostKey> host;
    {
        auto kept = kept_.lock();
        const auto it = kept->sessions.find(session);
        if (it == kept->sessions.end()) return false;
        // Set even when the session had ended before, so one that was merely interrupted is closed
        // from here on.
        it->second.closed = true;
        // exchange() returns the old value, so host is filled only by the call that really ends
        // the session.
        if (!std::exchange(it->second.ended, true)) host = it->second.host;
    }
    if (host) ledger_.record("session.ended", "server", session, session, "Ended by the organisation's administrator");
    // The relay stays: the Host's own end is what reaches the Viewer.
    if (host) bump(*host);
    return true;
}

// Builds summaries under the lock and returns copies; nothing in the result points back into the
// kept sessions.
std::vector<SessionSummary> RemoteApi::sessions() const {
    auto kept = kept_.lock();
    std::vector<SessionSummary> out;
    for (const auto& [id, s] : kept->sessions) {
        // Over when its Viewer ended it, or its Host or the server said so.
        const bool ended = s.ended || std::any_of(kept->ended.begin(), kept->ended.end(),
                                                  [&](const EndedSession& e) { return e.session == id; });
        out.push_back(SessionSummary{id, s.host, s.user, s.created, ended, s.reason, s.permissions, s.started, s.by_code,
                                     s.end_reason});
    }
    // Oldest first; the same second keeps the map's order (clang refuses libstdc++'s stable_sort).
    std::sort(out.begin(), out.end(), [](const SessionSummary& a, const SessionSummary& b) {
        // Equal times fall back to the id, so the order is fully determined: (10, "b"), (5, "z"),
        // (10, "a") comes out as z, a, b.
        return a.created != b.created ? a.created < b.created : a.id < b.id;
    });
    return out;
}

std::optional<HostNoise> RemoteApi::host_noise(const HostKey& host) const {
    auto kept = kept_.lock();
    const auto it = kept->noise.find(host);
    if (it == kept->noise.end()) return std::nullopt;
    return it->second;
}

// Replaces the whole record, with client id, policy version and direct setting; set_session_key()
// changes the key alone.
void RemoteApi::set_host_noise(const HostKey& host, HostNoise noise) {
    kept_.lock()->noise.insert_or_assign(host, std::move(noise));
}

void RemoteApi::set_session_key(const HostKey& host, std::string key) {
    // A Host that registered is granted with its account's key, which the caller has moved on.
    const auto registration = accounts_.registration(host.first, host.second);
    // Being registered here also takes a client id; a registration without one is treated like
    // none.
    const bool registered = registration && !registration->client_id.empty();
    auto kept = kept_.lock();
    // Three cases: a kept record has its key swapped and its other members stay; an unregistered
    // Host without a record gets a new one; a registered Host without a record gets none, because
    // a stored copy would take precedence over registered_host() in grant_session().
    if (auto it = kept->noise.find(host); it != kept->noise.end()) it->second.key = std::move(key);
    else if (!registered) kept->noise.emplace(host, HostNoise{std::move(key)});
}

std::optional<std::string> RemoteApi::session_grant(const std::string& session) const {
    auto kept = kept_.lock();
    const auto it = kept->sessions.find(session);
    if (it == kept->sessions.end()) return std::nullopt;
    return it->second.grant;
}

// Makes a session redeemable again. The new ticket replaces the old one, which stops matching;
// grant and expiry stay as they were.
std::optional<std::string> RemoteApi::reissue_ticket(const std::string& session) {
    // Drawn before the session is touched, so a failure here leaves the old ticket in force.
    auto ticket = random_hex(32);
    if (!ticket) return std::nullopt;
    auto kept = kept_.lock();
    const auto it = kept->sessions.find(session);
    if (it == kept->sessions.end()) return std::nullopt;
    it->second.ticket = *ticket;
    it->second.redeemed = false;
    return *ticket;
}

// Routes are known by short names, here "end", "sessions", "redeem" and "disconnected". A new
// script replaces the old one together with its remaining failures.
void RemoteApi::script_route(const std::string& route, RouteScript script) {
    kept_.lock()->scripts.insert_or_assign(route, std::move(script));
}

std::vector<Accepted> RemoteApi::accepted(const std::string& route) const {
    auto kept = kept_.lock();
    const auto it = kept->accepted.find(route);
    return it == kept->accepted.end() ? std::vector<Accepted>{} : it->second;
}

// The sessions part of a heartbeat's answer. It takes kept_ itself, so a caller must not be
// holding that lock.
json::Array RemoteApi::host_sessions(const HostKey& host) const {
    const std::uint64_t now = unix_seconds();
    json::Array listed;
    auto kept = kept_.lock();
    for (const auto& [id, s] : kept->sessions) {
        // A session not yet started drops out when its grant runs out: granted at 1000 it expires
        // at 1120, so it is listed at 1119 and not at 1120. Once started it stays until it ends,
        // whatever the grant's time.
        if (s.host != host || s.ended || (!s.started && now >= s.expires_at)) continue;
        json::Object entry{{"id", id},
                           {"state", s.started ? "active" : "pending"},
                           {"observerOf", s.observer_of ? json::Value(*s.observer_of) : json::Value(nullptr)},
                           {"grant", s.grant}};
        // Left out, not sent as null, when the session came without a password.
        if (s.password) entry.emplace("password", *s.password);
        listed.push_back(std::move(entry));
    }
    return listed;
}

// Counts down per route: with fail_next at 2, two requests fail and the third goes through.
// Handlers call it after their checks and before they change anything, so a malformed request uses
// up no failure and a failed one leaves the session as it was.
std::optional<Response> RemoteApi::scripted_failure(const Request& request, const std::string& route) {
    auto kept = kept_.lock();
    const auto it = kept->scripts.find(route);
    if (it == kept->scripts.end() || it->second.fail_next == 0) return std::nullopt;
    --it->second.fail_next;
    return json_error(request, static_cast<http::status>(it->second.fail_status), "Failed as the test asked");
}

// The last step of a Viewer's call: it notes what was received and answers 200. A scripted answer
// replaces the fallback text only; the work the handler has done stands.
Response RemoteApi::accept(const Request& request, const std::string& route, json::Value body,
                           const std::string& user, std::string fallback) {
    auto kept = kept_.lock();
    kept->accepted[route].push_back(
        Accepted{std::move(body), user, bearer_digest(request[http::field::authorization])});
    const auto it = kept->scripts.find(route);
    if (it != kept->scripts.end() && it->second.answer) fallback = *it->second.answer;
    return json_response(request, http::status::ok, std::move(fallback));
}

// Does not wake the Host: the policy goes out with the next heartbeat's answer. For a Host found
// by registered_host(), its revision also goes into later grants.
void RemoteApi::set_policy(const HostKey& host, security::Policy policy) {
    kept_.lock()->policies.insert_or_assign(host, std::move(policy));
}

std::optional<security::Policy> RemoteApi::policy(const HostKey& host) const {
    auto kept = kept_.lock();
    const auto it = kept->policies.find(host);
    return it == kept->policies.end() ? std::nullopt : std::optional<security::Policy>(it->second);
}

// First in, first out, one object per heartbeat. The members replace those of the same name in
// that answer.
void RemoteApi::queue_answer_members(const HostKey& host, json::Object members) {
    kept_.lock()->queued[host].push_back(std::move(members));
}

// A long poll. It answers at once when the Host's number differs from the current version, and
// otherwise holds the request until bump() or until hold_ has passed.
asio::awaitable<Response> RemoteApi::wait(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    const auto seen = seen_of(request.target());
    if (!seen) co_return json_error(request, http::status::bad_request, "Expected ?seen= and a version");
    if (!request.body().empty()) co_return json_error(request, http::status::bad_request, "A wait has no body");

    Waits& w = waits_[*host];  // map nodes stay put while others are added
    // Compares for equality, not for less: a Host that saw 12 and meets a server that counts from
    // 0 again is answered at once and can catch up.
    if (*seen == w.version) {
        // The timer lives in this coroutine's frame while the list keeps a bare pointer to it, so
        // it must be unlisted before the frame goes.
        asio::steady_timer timer(co_await asio::this_coro::executor, hold_);
        // Unlisted however the wait ends, also when the server stops with the wait still held.
        struct Held {
            // A std::list keeps the other iterators valid when one entry is erased, so waits can
            // leave in any order. held is declared after the timer and so destroyed first, which
            // takes the pointer off the list while the timer still exists.
            std::list<asio::steady_timer*>& list;
            std::list<asio::steady_timer*>::iterator it;
            ~Held() { list.erase(it); }
        } held{w.held, w.held.insert(w.held.end(), &timer)};
        // The result is not looked at, because running out and being cancelled lead to the same
        // answer.
        co_await timer.async_wait(use_tuple);
    }
    // Read after the wait: a woken Host gets the raised number, one whose time ran out gets the
    // number it sent and asks again.
    co_return json_response(request, http::status::ok, json::to_text(json::Value(json::Object{{"version", w.version}})));
}

// Applies what a Host reports to the session record. State changes happen in one block under
// kept_; what they call for, dropping relays and waking the Host, is noted in local variables and
// done after the lock is released.
asio::awaitable<Response> RemoteApi::event(const Request& request, const RouteParams& params) {
    const std::string_view session = params["session"];
    if (!valid_id(session)) co_return json_error(request, http::status::bad_request, "Invalid session id");
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    auto body = json_body<EventBody>(request);
    if (!body) co_return std::move(body.error());
    if (!valid_event_kind(body->kind)) co_return json_error(request, http::status::bad_request, "Invalid event kind");
    if (body->detail.size() > kMaxEventDetail)
        co_return json_error(request, http::status::bad_request, "Event detail too long");
    // Written as the negation of what is allowed, so that NaN, for which comparisons are false, is
    // refused along with infinities and negative numbers.
    if (body->dropped_seconds_ago && !(std::isfinite(*body->dropped_seconds_ago) && *body->dropped_seconds_ago >= 0))
        co_return json_error(request, http::status::bad_request, "Invalid droppedSecondsAgo");
    // changed means the Host's list of sessions will look different and a wake-up is due; refused
    // means the Viewer's side must be cut off.
    bool changed = false;
    bool refused = false;
    std::vector<std::string> void_resumes;
    // A run-once PC's end of a session is its end of support: it takes no resume, and asking it
    // again cannot reach it.
    const auto registration = accounts_.registration(host->first, host->second);
    const bool run_once = registration && registration->pellwin;
    {
        auto kept = kept_.lock();
        // The Host's own word moves its session on in the heartbeat's list.
        if (auto it = kept->sessions.find(std::string(session)); it != kept->sessions.end() && it->second.host == *host) {
            // Reached when the session exists and belongs to this Host, so one Host cannot move
            // another's session on.
            Session& s = it->second;
            // A repeated report changes nothing: the second "session.started" finds the flag
            // already set, changed stays false and no wait is woken.
            if (body->kind == "session.started") changed = !std::exchange(s.started, true);
            if (body->kind == "session.ended" || body->kind == "session.interrupted")
                changed = !std::exchange(s.ended, true);
            // Both kinds take the session off the list, but an interrupted one is not closed by
            // this.
            if (body->kind == "session.ended") s.closed = true;
            // The first final word stands, so a later event does not overwrite what the Viewer was
            // or will be told.
            if (body->kind == "session.ended" && run_once && !s.final_word) {
                s.final_word = std::string(kSupportEndedAtPc);
                s.needs_new_code = true;
            }
            // A text that states no permissions leaves them as they were: a resume's are then
            // what it was granted, which is what the session it resumes was allowed.
            if (body->kind == "consent.accepted")
                if (auto stated = consented_permissions(body->detail)) s.consented = stated;
            // A refusal ends the session there and then: its Viewer, waiting for the PC, hears it.
            if (body->kind == "consent.denied") {
                // `|| changed` keeps an earlier true: without it, a session that had already ended
                // would reset the flag.
                changed = !std::exchange(s.ended, true) || changed;
                s.closed = true;
                // The text is the fixed opening followed by the Host's detail. For a run-once PC
                // the advice to get a new code is added only when the detail does not already
                // contain "new code", so it is not given twice.
                if (!s.final_word) {
                    s.final_word = std::string(kRefusedAtPc) + body->detail;
                    // A run-once PC that refused takes nothing more but a new code.
                    if (run_once && s.final_word->find("new code") == std::string::npos) *s.final_word += kNewCodeNeeded;
                }
                // Set once, it stays set: a later refusal cannot clear it.
                s.needs_new_code = s.needs_new_code || run_once;
                s.end_reason = "Consent denied";
                refused = true;
            }
        }
        // A Viewer that saw the channel close asks to resume at once, and may have been given a
        // resume before the Host's word that the session ended for good came in: that resume,
        // not yet taken up by the Host, ends too, so the Viewer hears the end instead of waiting
        // for a Host that is gone.
        if (body->kind == "session.ended")
            for (auto& [id, other] : kept->sessions)
                if (other.resumes == session && other.host == *host && !other.started && !other.ended) {
                    other.ended = other.closed = true;
                    if (run_once) {
                        other.final_word = std::string(kSupportEndedAtPc);
                        other.needs_new_code = true;
                    }
                    // Only the id is kept here; the ledger entry and the relay drops for it follow
                    // below.
                    void_resumes.push_back(id);
                    changed = true;
                }
        // Outside the test for a known session, so the ledger and the test records keep each
        // accepted event. The ledger comes first, because the next statement moves kind and detail
        // away.
        ledger_.record(body->kind, "Host " + host->second, std::string(session), std::string(session), body->detail);
        kept->hosts[*host].events.push_back(HostEvent{std::string(session), std::move(body->kind),
                                                      std::move(body->detail), body->dropped_seconds_ago});
    }
    // These sessions were not started by the Host, so both sides of the relay are dropped; there
    // is no farewell to pass on.
    for (const std::string& id : void_resumes) {
        ledger_.record("session.ended", "Host " + host->second, id, id, "The session it resumed had ended at the PC");
        hub_.drop(id, Side::viewer);
        hub_.drop(id, Side::host);
    }
    // The refusal came from the Host, so it is the waiting Viewer that is cut off and learns of
    // it.
    if (refused) hub_.drop(session, Side::viewer);
    // Last, and once however many sessions changed: the heartbeat it brings on then finds the
    // finished state.
    if (changed) bump(*host);
    co_return json_response(request, http::status::ok, "{}");
}

// Checks the body in one of two forms, stores it with its load figures, and answers with the
// signed policy, the Host's sessions and what tests or other sources add. The Host learns of new
// and ended sessions through this answer; a wait tells it only that something changed.
asio::awaitable<Response> RemoteApi::heartbeat(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    // The desktop program's own Host sends four members; the installed Host its full form.
    const auto raw = json::from_text<json::Value>(request.body());
    // A body that is not JSON, or not an object, counts as not in-process and is refused by
    // json_body() in the second branch.
    const bool in_process = raw && raw->is_object() && !raw->as_object()->contains("hostVersion");
    Vitals vitals;
    if (in_process) {
        auto body = json_body<InProcessHeartbeat>(request);
        if (!body) co_return std::move(body.error());
        if (body->encoder.empty()) co_return json_error(request, http::status::bad_request, "Missing encoder");
        // Exactly this one-element list; a longer list that includes "resume" is refused as well.
        if (body->capabilities != std::vector<std::string>{"resume"})
            co_return json_error(request, http::status::bad_request, "The capabilities are [\"resume\"]");
        vitals = body->vitals;
    } else {
        auto body = json_body<HeartbeatBody>(request);
        if (!body) co_return std::move(body.error());
        // raw can be followed without a test: the same body has just been read as a HeartbeatBody,
        // so it is a valid object.
        if (auto fault = heartbeat_fault(*body, *raw->as_object())) co_return json_error(request, http::status::bad_request, *fault);
        vitals = body->vitals;
    }
    // Equal figures pass, and with either one missing there is nothing to compare.
    if (vitals.memory_used_bytes && vitals.memory_total_bytes && *vitals.memory_used_bytes > *vitals.memory_total_bytes)
        co_return json_error(request, http::status::bad_request, "More memory used than the PC has");
    // After the checks, so a refused heartbeat leaves no reading behind.
    vitals_.record_load(*host, unix_seconds(),
                        LoadReading{vitals.cpu_percent, vitals.memory_used_bytes, vitals.memory_total_bytes});

    std::optional<security::Policy> policy;
    json::Object extra;
    {
        auto kept = kept_.lock();
        // Kept as the Host sent it, not as rebuilt from the parsed struct, so tests see its own
        // members.
        kept->hosts[*host].heartbeats.push_back(*json::from_text<json::Value>(request.body()));
        kept->hosts[*host].last_heartbeat_at = unix_seconds();
        if (auto it = kept->policies.find(*host); it != kept->policies.end()) policy = it->second;
        // Taken out under the lock, so one queued object goes into one answer. The rest wait for
        // the next heartbeats.
        if (auto q = kept->queued.find(*host); q != kept->queued.end() && !q->second.empty()) {
            extra = std::move(q->second.front());
            q->second.erase(q->second.begin());
        }
    }
    // 0 stands for "set it when sending". Only the local copy is filled in, so each heartbeat gets
    // a fresh minute: at 1000 it says 1060, at 1030 it says 1090. A test that sets its own time
    // keeps it, even one already past.
    if (policy && policy->expires_at == 0) policy->expires_at = unix_seconds() + 60;
    // Stays null in the answer when no policy was set for the Host.
    json::Value signed_policy(nullptr);
    if (policy) {
        auto envelope = signer_.envelope(json::to_text(*policy));
        if (!envelope) co_return json_error(request, http::status::internal_server_error, envelope.error().message());
        signed_policy = std::move(*envelope);
    }
    // host_sessions() takes kept_ itself, which is why the block above has ended before this call.
    json::Object answer{{"policy", std::move(signed_policy)}, {"sessions", host_sessions(*host)}};
    // Queued members replace, so a test can override even "policy" or "sessions".
    for (auto& [key, value] : extra) answer.insert_or_assign(key, std::move(value));
    for (const AnswerSource& source : answer_sources_) {
        for (auto& [key, value] : source(*host)) {
            // Lists are joined and everything else is replaced: if the answer holds [a] and a
            // source gives [b] under the same name, the result is [a, b]. Sources run in order, so
            // the last one wins for a member that is no list.
            json::Value* held = answer.contains(key) ? &answer[key] : nullptr;
            if (held != nullptr && held->is_array() && value.is_array())
                for (json::Value& v : *value.as_array()) held->as_array()->push_back(std::move(v));
            else answer.insert_or_assign(key, std::move(value));
        }
    }
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(answer))));
}

// Refuses the record as a whole or stores it as a whole: the disks are checked before either the
// drive readings or the record are kept.
asio::awaitable<Response> RemoteApi::inventory(const Request& request, const RouteParams& params) {
    auto host = host_of(request, params, accounts_);
    if (!host) co_return std::move(host.error());
    auto value = json_object_body(request);
    if (!value) co_return std::move(value.error());
    // The raw body goes along because the order of the keys is judged on the text.
    if (auto fault = inventory_fault(*value->as_object(), request.body()))
        co_return json_error(request, http::status::bad_request, *fault);
    // The shape is checked: every disk has its drive and two byte counts.
    std::vector<DriveReading> drives;
    for (const json::Value& d : *value->find("disks")->as_array()) {
        const std::uint64_t total = *d.find("totalBytes")->as_u64(), free = *d.find("freeBytes")->as_u64();
        // Equal counts are fine, as on an empty disk. One bad disk refuses the whole record.
        if (free > total) co_return json_error(request, http::status::bad_request, "A disk with more free bytes than it holds");
        drives.push_back(DriveReading{*d.find("drive")->as_string(), total, free});
    }
    // Passes on two times: when the Host says it collected the data, by its own clock, and when it
    // arrived here.
    vitals_.record_drives(*host, *value->find("collectedAt")->as_u64(), unix_seconds(), std::move(drives));
    {
        auto kept = kept_.lock();
        // Moved away only now, since the drives and the collection time were read from it above.
        kept->hosts[*host].inventories.push_back(std::move(*value));
        kept->hosts[*host].last_inventory_at = unix_seconds();
    }
    co_return json_response(request, http::status::ok, "{}");
}

// The common entry check of the calls on an existing session. It tests the id, the product header,
// the sign-in, that the session exists and that it belongs to the caller, in that order, and
// returns the user's name for the records.
std::expected<std::string, Response> RemoteApi::session_owner(const Request& request, const std::string& session) {
    if (!valid_id(session)) return std::unexpected(json_error(request, http::status::bad_request, "Invalid session id"));
    // The desktop program's calls always carry its product header.
    if (request["x-tarnis"] != "1")
        return std::unexpected(json_error(request, http::status::bad_request, "Missing product header"));
    auto user = accounts_.session_user(request[http::field::authorization], session);
    if (!user) return std::unexpected(json_error(request, user.error(), "Sign in first"));
    const auto owner = accounts_.session_viewer(session);
    if (!owner) return std::unexpected(json_error(request, http::status::not_found, "No such session"));
    // Being signed in is not enough: a session answers to the one Viewer it was bound to in
    // grant_session().
    if (*owner != *user)
        return std::unexpected(json_error(request, http::status::forbidden, "This session is another Viewer's"));
    return std::move(*user);
}

// Ends a session for its Viewer. It may be repeated: a second call is answered and noted like the
// first but does not write to the ledger or wake the Host again.
asio::awaitable<Response> RemoteApi::end_session(const Request& request, const RouteParams& params) {
    const std::string session(params["session"]);
    auto user = session_owner(request, session);
    if (!user) co_return std::move(user.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    // An object with any member is refused, so a misspelt or misplaced option does not pass
    // unnoticed.
    if (!body->as_object()->empty()) co_return json_error(request, http::status::bad_request, "Expected an empty JSON object");
    // Before any change, so a scripted failure leaves the session running and the Viewer can try
    // again.
    if (auto failed = scripted_failure(request, "end")) co_return std::move(*failed);

    bool first = false;
    {
        auto kept = kept_.lock();
        first = std::none_of(kept->ended.begin(), kept->ended.end(),
                             [&](const EndedSession& e) { return e.session == session; });
        if (first) kept->ended.push_back(EndedSession{session, *user});
    }
    // Separate from `first`: if the Host had already reported the end, this is the Viewer's first
    // end and goes into the ledger, but host stays empty and no wait is woken.
    std::optional<HostKey> host;
    {
        auto kept = kept_.lock();
        if (auto it = kept->sessions.find(session); it != kept->sessions.end()) {
            it->second.closed = true;
            if (!std::exchange(it->second.ended, true)) host = it->second.host;
        }
    }
    // Only the first end is recorded; ending it again changes nothing.
    if (first) ledger_.record("session.ended", *user, session, session, "Ended by the technician");
    // Its Host learns of the end from its next heartbeat, which the wait's answer brings on.
    if (host) bump(*host);
    // An ended session is relayed no more, but what the Viewer sent still reaches the Host: its
    // end among it, which makes the Host's side an end and not a drop.
    hub_.end(session);
    co_return accept(request, "end", std::move(*body), *user, "{}");
}

// What a Viewer needs to connect: the signed grant, the issuer's public key to check it with, and
// the ticket to redeem. The values of "observerOf" and "joined" are the same for every session.
json::Object RemoteApi::session_answer(const GrantedSession& granted) const {
    json::Object described{{"id", granted.id},
                           {"hostId", granted.host.second},
                           {"grant", granted.grant},
                           {"permissions", granted.permissions},
                           {"observerOf", nullptr}};
    return json::Object{{"session", std::move(described)},
                        {"issuerKey", signer_.issuer_key()},
                        {"ticket", granted.ticket},
                        {"joined", false}};
}

// Decides whether a technician may name this Host by id. It matches on the id alone, in whatever
// tenant, as an ask by id carries no tenant.
bool RemoteApi::may_ask_by_id(const std::string& host_id, const std::string& user) {
    // A run-once PC's id is listed to every technician (the audit), but the PC is support for
    // the technician who joined it with its code: a grant for anyone else is one it would refuse.
    std::vector<HostKey> named;
    {
        auto kept = kept_.lock();
        for (const auto& [key, noise] : kept->noise)
            if (key.second == host_id) named.push_back(key);
    }
    // Between two locked blocks, so accounts_ is asked without holding kept_. What remains are the
    // run-once PCs; other Hosts are not restricted here.
    std::erase_if(named, [&](const HostKey& key) {
        const auto registration = accounts_.registration(key.first, key.second);
        return !registration || !registration->pellwin;
    });
    auto kept = kept_.lock();
    // With no run-once PC left the list is empty and all_of is true, so an ordinary or unknown id
    // passes and grant_session() decides. Otherwise a session this user opened by code must exist
    // for the PC; one that has ended counts too.
    return std::all_of(named.begin(), named.end(), [&](const HostKey& key) {
        return std::any_of(kept->sessions.begin(), kept->sessions.end(), [&](const auto& entry) {
            return entry.second.host == key && entry.second.by_code && entry.second.user == user;
        });
    });
}

// A technician's ask for a session, by Host id or by support code. The checks of the body come
// first, then the lookup of the Host, then the grant; the code is not looked up until the rest of
// the request is known to be well formed.
asio::awaitable<Response> RemoteApi::create_session(const Request& request) {
    if (request["x-tarnis"] != "1") co_return json_error(request, http::status::bad_request, "Missing product header");
    auto user = accounts_.viewer_user(request[http::field::authorization]);
    if (!user) co_return json_error(request, user.error(), "Sign in first");
    auto body = json_body<ConnectBody>(request);
    if (!body) co_return std::move(body.error());
    // A Host named by its id is reached as before, whatever code comes with it.
    const bool by_code = !body->host_id;
    if (by_code && !body->code)
        co_return json_error(request, http::status::bad_request, "Give a Host id or a support code");
    if (body->host_id && !valid_id(*body->host_id))
        co_return json_error(request, http::status::bad_request, "Invalid Host id");
    // The code can be read here because an ask with neither id nor code was refused just above.
    if (by_code && !nine_digits(*body->code))
        co_return json_error(request, http::status::bad_request, "Invalid support code");
    if (!valid_noise_key(body->viewer_key)) co_return json_error(request, http::status::bad_request, "Invalid viewerKey");
    if (body->permissions && (*body->permissions & 1u) == 0)
        co_return json_error(request, http::status::bad_request, "Invalid permissions");
    // Before the support code is taken, so a scripted failure does not touch it.
    if (auto failed = scripted_failure(request, "sessions")) co_return std::move(*failed);

    std::optional<std::string> tenant;
    std::string host_id = body->host_id.value_or("");
    if (by_code) {
        // The code alone names both tenant and Host. An ask by id leaves the tenant empty, and
        // grant_session() then searches by the Host id only.
        auto shown = accounts_.take_support_code(*body->code, unix_seconds());
        if (!shown)
            co_return json_error(request, http::status::not_found,
                                 "No PC shows this support code; ask the client for the code shown now");
        tenant = std::move(shown->first);
        host_id = std::move(shown->second);
    } else if (!may_ask_by_id(host_id, *user)) {
        co_return json_error(request, http::status::forbidden,
                             "Only the technician who joined this PC with its support code may ask it for a session");
    }
    SessionAsk ask{std::move(tenant), std::move(host_id), *user, body->viewer_key,
                   body->permissions.value_or(policy_permissions_.load()), body->reason.value_or("Remote support")};
    // An installed Host not enrolled took its code for one Windows sign-in, and its policy asks the
    // person first: the person there gave the code, which is that consent, for that sign-in alone.
    if (by_code) {
        // The tenant is present on this path, since the code has just supplied it.
        const auto registration = accounts_.registration(*ask.tenant_id, ask.host_id);
        if (registration && !registration->pellwin && registration->code_target) {
            // The two flags go together: consent is asked for, and the code stands as the answer.
            ask.consent_required = true;
            ask.code_consent = true;
            if (auto target = json::from_text<security::WindowsTarget>(*registration->code_target))
                ask.windows_target = std::move(*target);
        }
    }
    auto granted = grant_session(ask);
    if (!granted) co_return json_error(request, granted.error().status, granted.error().message);
    // Marked after the grant, as the session has no id before it. This mark is what
    // may_ask_by_id() looks for when the same technician later asks for the PC by id. The lock
    // ends with the statement, before accept() takes it again.
    if (by_code)
        if (auto kept = kept_.lock(); kept->sessions.contains(granted->id)) kept->sessions[granted->id].by_code = true;
    json::Object answer = session_answer(*granted);
    // The body was parsed above, so reading it again gives a value.
    auto accepted_body = *json::from_text<json::Value>(request.body());
    co_return accept(request, "sessions", std::move(accepted_body), *user, json::to_text(json::Value(std::move(answer))));
}

// Stands in for a kept noise record with what the accounts know. A Host that is not registered, or
// has no public key listed, gives nothing. It calls policy(), which takes kept_, so the caller
// must not hold that lock.
std::optional<std::pair<HostKey, HostNoise>> RemoteApi::registered_host(const HostKey& host) const {
    const auto registration = accounts_.registration(host.first, host.second);
    if (!registration) return std::nullopt;
    std::string key;
    for (auto& [id, public_key] : accounts_.tenant_hosts(host.first))
        if (id == host.second) key = std::move(public_key);
    if (key.empty()) return std::nullopt;
    // Its grants name the policy revision its heartbeats carry.
    std::uint64_t revision = 1;
    // Without a policy the revision named is 1.
    if (auto held = policy(host)) revision = held->revision;
    return std::pair{host, HostNoise{std::move(key), registration->client_id, revision}};
}

// Finds the Host's key, builds and signs the grant, binds the session to the technician, stores it
// and wakes the Host. Everything that can be refused here comes before the binding, so a Refusal
// leaves no session behind.
std::expected<GrantedSession, Refusal> RemoteApi::grant_session(const SessionAsk& ask) {
    std::optional<std::pair<HostKey, HostNoise>> host;
    {
        auto kept = kept_.lock();
        for (const auto& [key, noise] : kept->noise)
            if (key.second == ask.host_id && (!ask.tenant_id || key.first == *ask.tenant_id)) host.emplace(key, noise);
    }
    // A kept record has precedence; the accounts are the second source and need the tenant, so an
    // ask without one finds only kept Hosts.
    if (!host && ask.tenant_id) host = registered_host({*ask.tenant_id, ask.host_id});
    if (!host) return std::unexpected(Refusal{http::status::not_found, "No such Host"});
    // Drawn before anything is stored. The session id and the ticket are separate values: the id
    // appears in paths and records, the ticket is shown once to redeem the grant.
    auto session = random_hex(16);
    auto ticket = random_hex(32);
    if (!session || !ticket) return std::unexpected(Refusal{http::status::internal_server_error, "No randomness"});

    const std::uint64_t now = unix_seconds();
    security::Grant g;
    g.version = 1;
    g.tenant_id = host->first.first;
    g.client_id = host->second.client_id;
    g.host_id = host->first.second;
    g.session_id = *session;
    g.technician_id = ask.user;
    // The first that exists is taken: the name in the ask, the name from the lookup function if
    // one is set, or the user id itself.
    g.technician_name = ask.technician_name ? *ask.technician_name
                        : technician_names_ ? technician_names_(ask.user)
                                            : ask.user;
    g.viewer_key = ask.viewer_key;
    g.host_key = host->second.key;
    g.permissions = ask.permissions;
    g.issued_at = now;
    g.expires_at = now + 120;  // within the Host's 180-second limit
    g.policy_version = host->second.policy_version;
    g.reason = ask.reason;
    // The ask decides if it says anything, even false; otherwise the Host's own setting holds.
    g.direct = ask.direct.value_or(host->second.direct);
    // A run-once support Host's policy asks the person at the PC first; its grants say so.
    g.consent_required = ask.consent_required;
    g.resume_of = ask.resume_of;
    g.handoff_of = ask.handoff_of;
    g.handed_over_by = ask.handed_over_by;
    g.observer_of = ask.observer_of;
    g.code_consent = ask.code_consent;
    g.windows_target = ask.windows_target;
    g.password_consent = ask.password_consent;
    // The Host takes the password only when it is the one this grant names.
    if (ask.sealed_password) g.password_seal = hex::encode(crypto::sha256(*ask.sealed_password));
    // Runs after the ask's own value was set and can only raise it to true, so an ask cannot
    // switch the question off for a run-once PC.
    if (auto registered = accounts_.registration(g.tenant_id, g.host_id); registered && registered->pellwin)
        g.consent_required = true;
    // The signature covers this text, so each member of the grant has to be set before this line.
    auto envelope = signer_.envelope(json::to_text(g));
    if (!envelope) return std::unexpected(Refusal{http::status::internal_server_error, envelope.error().message()});

    SecretBytes token;
    // The token is copied into SecretBytes and the plain text wiped at once, so no readable copy
    // stays in freed memory. Without own_token the result carries an empty one.
    if (ask.own_token) {
        auto text = random_hex(32);
        if (!text) return std::unexpected(Refusal{http::status::internal_server_error, "No randomness"});
        token = SecretBytes(std::string_view(*text));
        secure_wipe(text->data(), text->size());
    }
    // Bound before the session is stored and the Host woken: session_owner() refuses a session
    // that has no Viewer.
    accounts_.bind_session(*session, ask.user, host->first.first, host->first.second);
    if (ask.own_token) accounts_.set_session_token(*session, token);
    // Filled by position, so a member added or moved within Session shifts the values after it;
    // the password is set by name.
    Session made{host->first, ask.user, *envelope, *ticket, false, g.reason, {}, g.expires_at, false, false, now,
                 false, g.permissions, ask.observer_of};
    made.password = ask.sealed_password;
    // Stored before the wake-up below, or the heartbeat that follows could miss the session.
    kept_.lock()->sessions.insert_or_assign(*session, std::move(made));
    ledger_.record("session.created", ask.user, host->first.second, *session, g.reason);
    bump(host->first);  // the Host's wait answers, and its next heartbeat lists the session
    return GrantedSession{*session, host->first, *envelope, *ticket, g.permissions, g.reason, std::move(token)};
}

// Uses up a session's ticket. After this the same ticket is refused until reissue_ticket() sets a
// new one.
asio::awaitable<Response> RemoteApi::redeem(const Request& request, const RouteParams& params) {
    const std::string session(params["session"]);
    auto user = session_owner(request, session);
    if (!user) co_return std::move(user.error());
    auto body = json_body<RedeemBody>(request);
    if (!body) co_return std::move(body.error());
    // Before the ticket is looked at, so after a scripted failure it can still be used.
    if (auto failed = scripted_failure(request, "redeem")) co_return std::move(*failed);
    {
        auto kept = kept_.lock();
        auto it = kept->sessions.find(session);
        if (it == kept->sessions.end()) co_return json_error(request, http::status::not_found, "No such session");
        // One time only, and compared in constant time: the ticket stands in for the grant's holder.
        const bool same = it->second.ticket.size() == body->ticket.size() &&
                          constant_time_equal(it->second.ticket, body->ticket);
        // A wrong ticket and a used one get the same answer, 409.
        if (!same || it->second.redeemed)
            co_return json_error(request, http::status::conflict, "This ticket is not valid or was already used");
        // Test and mark happen under one lock, so of two requests with the same ticket one
        // succeeds.
        it->second.redeemed = true;
    }
    // The record gets a fixed word in place of the ticket, so the value does not show up among the
    // accepted bodies.
    json::Value accepted_body = json::Object{{"ticket", "(redeemed)"}};
    co_return accept(request, "redeem", std::move(accepted_body), *user, "{}");
}

// Notes a Viewer's report of a lost connection and nothing more: the session is not changed and
// the Host is not woken.
asio::awaitable<Response> RemoteApi::disconnected(const Request& request, const RouteParams& params) {
    const std::string session(params["session"]);
    auto user = session_owner(request, session);
    if (!user) co_return std::move(user.error());
    auto body = json_body<DisconnectedBody>(request);
    if (!body) co_return std::move(body.error());
    // The same test as for an event's value: NaN, infinities and negative numbers are refused, and
    // 0 passes.
    if (!(std::isfinite(body->dropped_seconds_ago) && body->dropped_seconds_ago >= 0))
        co_return json_error(request, http::status::bad_request, "Invalid droppedSecondsAgo");
    if (auto failed = scripted_failure(request, "disconnected")) co_return std::move(*failed);
    auto accepted_body = *json::from_text<json::Value>(request.body());
    co_return accept(request, "disconnected", std::move(accepted_body), *user, "{}");
}

}  // namespace velmora::devserver
