/*
 * Carries out the UpdateAgent steps as PackageKit transactions over D-Bus. Queries and licence
 * acceptances go through run(), which turns both an unfinished and an unsuccessful transaction
 * into an error; download() and install() share update(), which sends UpdatePackages with
 * different flags. A package id leaves offered_updates() as an update's handle and comes back
 * through ids_of() as an argument of that call. The object keeps nothing but its options, so no
 * connection or transaction carries over from one method call to the next.
 */
#include "host/power_jobs/packagekit_agent.hpp"

#include <system_error>
#include <vector>

#include "host/inventory/updates.hpp"
#include "platform/logind/system_bus.hpp"

namespace velmora::power_jobs {
namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";
constexpr std::uint64_t kFilterNone = 1u << 1;
// Transaction flags: only trusted packages; download without installing.
constexpr std::uint64_t kOnlyTrusted = 1u << 1;
// The flags are bits of one 64-bit word: bit 1 is 2 and bit 3 is 8, so download() sends 2 | 8 = 10
// and install() sends 2.
constexpr std::uint64_t kOnlyDownload = 1u << 3;
// RequireRestart types that mean the whole PC.
constexpr std::uint32_t kRestartSystem = 4;
constexpr std::uint32_t kRestartSecuritySystem = 6;

// The pointers borrow the characters of the handles, so the updates must outlive the returned
// vector and stay unchanged meanwhile. The closing null is the end mark sd-bus expects of a string
// list; with no updates the vector holds just that null.
std::vector<const char*> ids_of(std::span<const AgentUpdate> updates) {
    std::vector<const char*> ids;
    for (const AgentUpdate& u : updates) ids.push_back(u.handle.c_str());
    ids.push_back(nullptr);
    return ids;
}

class PackageKitAgent final : public UpdateAgent {
public:
    explicit PackageKitAgent(PackageKitOptions options) : options_(std::move(options)) {}

    void set_client_application_id(std::string_view) override {}

    // A transaction of any kind counts as busy, since the listed entries are not looked into.
    Result<bool> busy() override {
        auto bus = platform::open_system_bus(options_.bus_address);
        if (!bus) return fail(std::move(bus.error()));
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus->get(), kService, kPath, kService, "GetTransactionList", &error, &reply, "");
        if (r < 0) {
            // sd-bus reports failures as negative errno values, hence -r. The message has to be
            // read before sd_bus_error_free releases it.
            Error e = Error::platform(error.message != nullptr ? error.message : "PackageKit cannot be asked", -r);
            sd_bus_error_free(&error);
            return fail(std::move(e));
        }
        char** paths = nullptr;
        r = sd_bus_message_read_strv(reply, &paths);
        sd_bus_message_unref(reply);
        if (r < 0) return fail(Error::platform("PackageKit's transaction list could not be read", -r));
        // The array and its strings belong to the caller, so the answer is taken before they are
        // freed. A null array and one that starts with null both mean that nothing is running.
        const bool running = paths != nullptr && paths[0] != nullptr;
        for (char** p = paths; p != nullptr && *p != nullptr; ++p) free(*p);
        free(paths);
        return running;
    }

    Result<std::vector<AgentUpdate>> search() override {
        // The call merely starts the work on the transaction object at path t, so its reply is not
        // asked for; the packages arrive in the transaction's answer.
        auto answer = run([](sd_bus* bus, const char* t, sd_bus_error* error) {
            return sd_bus_call_method(bus, kService, t, kTransaction, "GetUpdates", error, nullptr, "t", kFilterNone);
        });
        if (!answer) return fail(std::move(answer.error()));
        return offered_updates(answer->updates);
    }

    // Nothing is left to do, because offered_updates() marks the licences as accepted and update()
    // deals with those a transaction asks for.
    Status accept_eula(const AgentUpdate&) override { return {}; }

    Result<bool> reboot_required_before_install() override {
        // With an error code exists() does not throw and gives false on a failed lookup, so a
        // marker that cannot be checked counts as absent.
        std::error_code ec;
        return std::filesystem::exists(options_.reboot_marker, ec);
    }

    Status download(std::span<const AgentUpdate> updates) override {
        auto answer = update(updates, kOnlyTrusted | kOnlyDownload);
        if (!answer) return fail(std::move(answer.error()));
        return {};
    }

    Result<InstallResults> install(std::span<const AgentUpdate> updates) override {
        auto answer = update(updates, kOnlyTrusted);
        if (!answer) return fail(std::move(answer.error()));
        // Either source is enough for a restart: type 4 or 6 from this transaction, or the marker
        // file, even when the transaction named no restart.
        InstallResults out;
        for (std::uint32_t type : answer->restarts)
            if (type == kRestartSystem || type == kRestartSecuritySystem) out.reboot_required = true;
        std::error_code ec;
        if (std::filesystem::exists(options_.reboot_marker, ec)) out.reboot_required = true;
        // PackageKit's transaction is whole: every update installed.
        out.updates.assign(updates.size(), UpdateResult{kResultSucceeded, 0});
        return out;
    }

private:
    Result<inventory::TransactionAnswer> run(const inventory::TransactionStart& start) {
        auto answer = inventory::run_packagekit_transaction(options_.bus_address, start, system_clock(),
                                                            options_.transaction_limit);
        if (!answer) return fail("PackageKit did not finish the transaction");
        if (!answer->updates.succeeded)
            return fail(answer->error ? *answer->error : std::string("PackageKit's transaction failed"));
        return std::move(*answer);
    }

    // UpdatePackages; licences PackageKit asked for are accepted and the call made once more.
    Result<inventory::TransactionAnswer> update(std::span<const AgentUpdate> updates, std::uint64_t flags) {
        // The lambda refers to ids and flags in this frame, so it must not outlive update(). Both
        // attempts send the same ids and flags through it.
        const std::vector<const char*> ids = ids_of(updates);
        const auto start = [&](sd_bus* bus, const char* t, sd_bus_error* error) {
            sd_bus_message* call = nullptr;
            int r = sd_bus_message_new_method_call(bus, &call, kService, t, kTransaction, "UpdatePackages");
            if (r < 0) return r;
            // A step is skipped once an earlier one has failed, so the first error is the one
            // returned, and the message is released either way.
            r = sd_bus_message_append(call, "t", flags);
            if (r >= 0) r = sd_bus_message_append_strv(call, const_cast<char**>(ids.data()));
            if (r >= 0) r = sd_bus_call(bus, call, 0, error, nullptr);
            sd_bus_message_unref(call);
            return r;
        };
        // Called directly and not through run(), which would turn a failed first attempt into an
        // error and lose the list of licences to accept.
        auto first = inventory::run_packagekit_transaction(options_.bus_address, start, system_clock(),
                                                           options_.transaction_limit);
        if (!first) return fail("PackageKit did not finish the transaction");
        if (first->updates.succeeded || first->eulas.empty()) {
            if (!first->updates.succeeded)
                return fail(first->error ? *first->error : std::string("PackageKit's transaction failed"));
            return std::move(*first);
        }
        for (const std::string& eula : first->eulas) {
            auto accepted = run([&eula](sd_bus* bus, const char* t, sd_bus_error* error) {
                return sd_bus_call_method(bus, kService, t, kTransaction, "AcceptEula", error, nullptr, "s",
                                          eula.c_str());
            });
            if (!accepted) return fail(std::move(accepted.error()));
        }
        // The second attempt is the last: run() makes a further request for a licence a plain
        // failure, so this cannot loop.
        return run(start);
    }

    PackageKitOptions options_;
};

}  // namespace

// A package whose id yields no title is still offered, with an empty one.
std::vector<AgentUpdate> offered_updates(const inventory::UpdatesAnswer& answer) {
    std::vector<AgentUpdate> out;
    for (const inventory::OfferedPackage& p : answer.packages)
        out.push_back(AgentUpdate{.handle = p.package_id,
                                  .title = inventory::update_title(p.package_id).value_or(std::string()),
                                  .can_request_user_input = false,
                                  .categories = {},
                                  .browse_only = false,
                                  // PackageKit asks for a licence during the install itself.
                                  .eula_accepted = true});
    return out;
}

std::unique_ptr<UpdateAgent> packagekit_agent(PackageKitOptions options) {
    return std::make_unique<PackageKitAgent>(std::move(options));
}

}  // namespace velmora::power_jobs
