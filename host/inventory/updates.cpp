/*
 * Asks PackageKit over the system bus for the pending updates and turns its answer into an
 * `UpdateStatus`. `run_packagekit_transaction` creates a transaction, subscribes to its signals,
 * lets the caller's `start` launch the work, and then pumps the bus on the calling thread until
 * Finished arrives or the time limit passes. The signal handlers run inside that pump and gather
 * everything in one `Transaction` on its stack, so they need no lock. `read_updates_answer` and
 * `update_title` do the conversion without touching the bus.
 */
#include "host/inventory/updates.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <memory>

#include "host/inventory/text.hpp"
#include "platform/logind/system_bus.hpp"

namespace velmora::inventory {
namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";
// PackageKit's filter bit of "none": every package, installed or not.
constexpr std::uint64_t kFilterNone = 1u << 1;
// The first argument of Finished when the transaction succeeded.
constexpr std::uint32_t kExitSuccess = 1;

struct MessageUnref {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
// Releasing the slot removes its signal match, so the handler is not called afterwards.
struct SlotUnref {
    void operator()(sd_bus_slot* s) const noexcept { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// What the handlers fill in through their `data` pointer; `done` ends the pump.
struct Transaction {
    TransactionAnswer answer;
    bool done = false;
};

// A signal that cannot be read is skipped and the transaction goes on. The strings belong to the
// message, so `OfferedPackage` must hold what it needs before the handler returns.
int on_package(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* t = static_cast<Transaction*>(data);
    std::uint32_t info = 0;
    const char* id = nullptr;
    const char* summary = nullptr;
    if (sd_bus_message_read(m, "uss", &info, &id, &summary) < 0) return 0;
    // Only the first titles are kept; the rest are counted.
    if (t->answer.updates.packages.size() < kMaxMissingUpdates)
        t->answer.updates.packages.push_back(OfferedPackage{info, id, summary});
    return 0;
}

int on_finished(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* t = static_cast<Transaction*>(data);
    std::uint32_t exit = 0;
    std::uint32_t runtime = 0;
    // Success needs a readable exit code and no ErrorCode before it, and a repeated Finished
    // cannot turn an earlier failure into success.
    if (sd_bus_message_read(m, "uu", &exit, &runtime) >= 0 && exit == kExitSuccess && !t->done &&
        !t->answer.error)
        t->answer.updates.succeeded = true;
    // Set even when the message was unreadable; otherwise the pump would wait for the limit
    // although the transaction is over.
    t->done = true;
    return 0;
}

int on_error(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* t = static_cast<Transaction*>(data);
    std::uint32_t code = 0;
    const char* details = nullptr;
    // Takes back any success noted so far, and falls back to a fixed text so that `error` is set
    // even when the details cannot be read.
    const bool read = sd_bus_message_read(m, "us", &code, &details) >= 0 && details != nullptr;
    t->answer.error = read ? std::string(details) : std::string("PackageKit reported an error");
    t->answer.updates.succeeded = false;
    return 0;
}

// Keeps only the restart type; entries beyond the cap are dropped.
int on_restart(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* t = static_cast<Transaction*>(data);
    std::uint32_t type = 0;
    const char* id = nullptr;
    if (sd_bus_message_read(m, "us", &type, &id) >= 0 && t->answer.restarts.size() < kMaxMissingUpdates)
        t->answer.restarts.push_back(type);
    return 0;
}

int on_eula(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* t = static_cast<Transaction*>(data);
    const char* id = nullptr;
    if (sd_bus_message_read(m, "s", &id) >= 0 && id != nullptr && t->answer.eulas.size() < kMaxMissingUpdates)
        t->answer.eulas.emplace_back(id);
    return 0;
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_seconds(const Clock& clock) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

std::optional<TransactionAnswer> run_packagekit_transaction(const std::string& bus_address,
                                                            const TransactionStart& start, const Clock& clock,
                                                            std::chrono::seconds limit) {
    auto bus = platform::open_system_bus(bus_address);
    if (!bus) return std::nullopt;
    sd_bus* b = bus->get();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(b, kService, "/org/freedesktop/PackageKit", kService, "CreateTransaction", &error, &raw,
                               "");
    // Done before the result is checked, so both outcomes release the error; it is also left
    // empty, ready for `start` to use.
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    Message reply(raw);
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0) return std::nullopt;
    // Copied because `path` points into the reply message.
    const std::string transaction = path;

    Transaction t;
    struct Watched {
        const char* member;
        sd_bus_message_handler_t handler;
    };
    constexpr Watched kSignals[] = {{"Package", on_package},
                                    {"Finished", on_finished},
                                    {"ErrorCode", on_error},
                                    {"RequireRestart", on_restart},
                                    {"EulaRequired", on_eula}};
    // Declared after `t` and `bus`, so it is destroyed before them on every return: no match
    // outlives the `Transaction` its handler writes to.
    std::vector<Slot> slots;
    // The matches must be in place before `start`: a quick transaction could otherwise send its
    // packages, or even Finished, before anyone listens, and the loop below would wait in vain.
    for (const Watched& w : kSignals) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_match_signal(b, &slot, kService, transaction.c_str(), kTransaction, w.member, w.handler, &t) < 0)
            return std::nullopt;
        slots.emplace_back(slot);
    }

    r = start(b, transaction.c_str(), &error);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;

    // The limit starts here, so the calls above do not count towards it.
    const auto deadline = clock.steady_now() + limit;
    while (!t.done) {
        r = sd_bus_process(b, nullptr);
        if (r < 0) return std::nullopt;
        // Something was handled, so more may be queued; waiting is right only once the queue is
        // empty. `done` is checked again first.
        if (r > 0) continue;
        const auto now = clock.steady_now();
        if (now >= deadline) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // Waits at most one second at a time, so the clock is read again regularly: with 5 s left
        // it waits 1 s, with 300 ms left just those 300 ms.
        if (sd_bus_wait(b, static_cast<std::uint64_t>(std::min(left, std::chrono::microseconds(1'000'000)).count())) <
            0)
            return std::nullopt;
    }
    return std::move(t.answer);
}

// A package id is "name;version;arch;data": "bash;5.2;x86_64;updates" gives "bash 5.2",
// "bash;;x86_64;updates" gives "bash", and a text without a semicolon is used whole.
std::optional<std::string> update_title(std::string_view package_id) {
    const auto first = package_id.find(';');
    const std::string_view name = package_id.substr(0, first);
    std::string title(name);
    if (first != std::string_view::npos) {
        const std::string_view rest = package_id.substr(first + 1);
        const std::string_view version = rest.substr(0, rest.find(';'));
        if (!version.empty()) title += " " + std::string(version);
    }
    return clean_text(title, 300);
}

UpdateStatus read_updates_answer(const UpdatesAnswer& answer, std::uint64_t checked_at) {
    UpdateStatus out;
    // Stamped on failure too, so an unavailable status still tells when the check was made;
    // `missing` then stays absent rather than 0.
    out.checked_at = checked_at;
    if (!answer.succeeded) {
        out.status = kStatusUnavailable;
        return out;
    }
    out.status = kStatusOk;
    out.missing = static_cast<std::uint32_t>(std::min<std::size_t>(answer.packages.size(), kMaxMissingUpdates));
    // Limits the packages looked at, not the titles produced: one whose title cleans to nothing is
    // left out without a later one taking its place, so there can be fewer titles than `missing`
    // suggests.
    const std::size_t examined = std::min(answer.packages.size(), kMaxUpdateTitles);
    for (std::size_t i = 0; i < examined; ++i)
        if (auto title = update_title(answer.packages[i].package_id)) out.titles.push_back(std::move(*title));
    return out;
}

UpdateStatus windows_updates(const std::string& bus_address, const Clock& clock, std::chrono::seconds limit) {
    const auto answer = run_packagekit_transaction(
        bus_address,
        [](sd_bus* bus, const char* transaction, sd_bus_error* error) {
            return sd_bus_call_method(bus, kService, transaction, kTransaction, "GetUpdates", error, nullptr, "t",
                                      kFilterNone);
        },
        clock, limit);
    // Without an answer a default `UpdatesAnswer` is read instead, so the caller gets a status in
    // every case. The time is taken after the transaction has ended, not when it began.
    return read_updates_answer(answer ? answer->updates : UpdatesAnswer{}, unix_seconds(clock));
}

UpdateStatus windows_updates() { return windows_updates(std::string()); }

}  // namespace velmora::inventory
