// Rename orders: the verification table, one change per row from a valid signed baseline in the
// order the checks run; the name rules; the Host actions; and the rename itself against a fake
// hostnamed on a private bus, which the audit record must precede.

#include "host/manage/rename.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/recording_log.hpp"
#include "support/signed_requests.hpp"
#include "support/text.hpp"
#include "tests/platform/support/fake_naming.hpp"

namespace velmora::manage {
namespace {

using test::kNow;
using test::Mutation;
using test::set;
using testing_support::repeat;

json::Object order() {
    return json::object({{"version", 1},
                         {"purpose", "olvenar-rename"},
                         {"id", repeat("5c", 16)},
                         {"tenantId", "tenant-1"},
                         {"clientId", "client-1"},
                         {"hostId", "host-1"},
                         {"hostKey", "host-key"},
                         {"platform", "windows"},
                         {"name", "FRONT-DESK-2"},
                         {"policyVersion", 7},
                         {"expiresAt", kNow + 60},
                         {"requestedBy", "Ana Example"}});
}

auto verify(security::Policy policy = test::host_policy()) {
    return [policy](const std::string& envelope) {
        return verify_rename_order(envelope, test::host_identity(), policy, kNow);
    };
}

TEST(RenameOrder, EachCheckInOrder) {
    const std::string unsupported = "Unsupported rename order";
    const std::string bad_id = "Invalid rename order ID";
    const std::string other = "Rename order is for another Host";
    const std::string expired = "Rename order expired";
    const std::string differs = "Rename order differs from this Host's policy";
    const std::string name = "Invalid computer name: ";
    const std::string invalid = "Invalid rename order";
    const std::vector<Mutation> rows = {
        {"version 2 and a bad id",
         [](auto& o) {
             set(o, "version", 2);
             set(o, "id", "x");
         },
         unsupported},
        {"the power purpose", [](auto& o) { set(o, "purpose", "olvenar-power"); }, unsupported},
        {"id of 31 and another host",
         [](auto& o) {
             set(o, "id", repeat("a", 31));
             set(o, "hostId", "host-2");
         },
         bad_id},
        {"id of 33", [](auto& o) { set(o, "id", repeat("a", 33)); }, bad_id},
        {"id with a dash", [](auto& o) { set(o, "id", repeat("a", 15) + "-" + repeat("a", 16)); }, bad_id},
        {"id in upper case", [](auto& o) { set(o, "id", repeat("5C", 16)); }, "ok"},
        {"another tenant and expired",
         [](auto& o) {
             set(o, "tenantId", "tenant-2");
             set(o, "expiresAt", kNow);
         },
         other},
        {"another client", [](auto& o) { set(o, "clientId", "client-2"); }, other},
        {"another host key", [](auto& o) { set(o, "hostKey", "host-key "); }, other},
        {"platform linux", [](auto& o) { set(o, "platform", "linux"); }, other},
        {"expires now and differs from the policy",
         [](auto& o) {
             set(o, "expiresAt", kNow);
             set(o, "policyVersion", 6);
         },
         expired},
        {"expires at +150", [](auto& o) { set(o, "expiresAt", kNow + 150); }, "ok"},
        {"expires at +151", [](auto& o) { set(o, "expiresAt", kNow + 151); }, expired},
        {"policy one revision back and an empty name",
         [](auto& o) {
             set(o, "policyVersion", 6);
             set(o, "name", "");
         },
         differs},
        {"empty name and blank requester",
         [](auto& o) {
             set(o, "name", "");
             set(o, "requestedBy", " ");
         },
         name + "Type the new computer name"},
        {"name of 16 letters", [](auto& o) { set(o, "name", repeat("A", 16)); },
         name + "A computer name has at most 15 characters"},
        {"name of 15 letters", [](auto& o) { set(o, "name", repeat("A", 15)); }, "ok"},
        {"name with an underscore", [](auto& o) { set(o, "name", "FRONT_DESK"); },
         name + "Use only letters A to Z, digits and hyphens"},
        {"name with an accented letter", [](auto& o) { set(o, "name", "CAF\u00c9"); },
         name + "Use only letters A to Z, digits and hyphens"},
        {"name of digits", [](auto& o) { set(o, "name", "12345"); }, name + "A computer name cannot be only digits"},
        {"name starting with a hyphen", [](auto& o) { set(o, "name", "-DESK"); },
         name + "A computer name cannot start or end with a hyphen"},
        {"name ending with a hyphen", [](auto& o) { set(o, "name", "DESK-"); },
         name + "A computer name cannot start or end with a hyphen"},
        {"name of letters and digits with a hyphen", [](auto& o) { set(o, "name", "pc-42a"); }, "ok"},
        {"requester of 120 characters", [](auto& o) { set(o, "requestedBy", repeat("é", 120)); }, "ok"},
        {"requester of 121 characters", [](auto& o) { set(o, "requestedBy", repeat("é", 121)); }, invalid},
        {"requester of white space", [](auto& o) { set(o, "requestedBy", " \t\u2003"); }, invalid},
        {"missing platform", [](auto& o) { o.erase("platform"); }, "missing field `platform`", true},
    };
    test::run_mutations(order(), rows, verify());
    test::run_frame_refusals(order(), 16384, verify());
}

TEST(RenameOrder, PolicyChecks) {
    const struct {
        const char* name;
        std::function<void(security::Policy&)> change;
        const char* expected;
    } rows[] = {
        {"another host's policy", [](auto& p) { p.host_id = "host-2"; }, "Rename order differs from this Host's policy"},
        {"stopped", [](auto& p) { p.stopped = true; }, "Remote access to this client is stopped"},
        {"mode Off, not stopped", [](auto& p) { p.mode = "Off"; }, "Remote access to this client is stopped"},
        {"mode AskFirst", [](auto& p) { p.mode = "AskFirst"; }, "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        security::Policy policy = test::host_policy();
        row.change(policy);
        EXPECT_EQ(test::outcome(verify(policy)(test::sign(json::Value(order())))), row.expected);
    }
}

TEST(RenameOrder, Description) {
    Offer o;
    o.id = repeat("5c", 16);
    o.name = "DESK";
    o.requested_by = "Ana";
    EXPECT_EQ(describe_rename(o), "Computer rename to DESK, requested by Ana; request " + o.id);
    o.requested_by = repeat("x", 130);
    EXPECT_EQ(describe_rename(o), "Computer rename to DESK, requested by " + repeat("x", 119) + "…; request " + o.id);
}

// A membership answer of the test's choosing, and the names it was given.
struct ScriptedNaming final : os::ComputerNaming {
    Result<bool> joined = false;
    std::vector<std::string> names;
    Result<bool> domain_joined() override { return joined; }
    Status set_computer_name(std::string_view name) override {
        names.emplace_back(name);
        return {};
    }
};

TEST(RenameOrder, HostActions) {
    ScriptedNaming naming;
    EXPECT_EQ(host_actions(false, naming), std::vector<std::string>{"rename"});
    EXPECT_TRUE(host_actions(true, naming).empty());
    naming.joined = true;
    EXPECT_EQ(host_actions(false, naming), (std::vector<std::string>{"rename", "domainJoined"}));
    EXPECT_TRUE(host_actions(true, naming).empty());
    naming.joined = fail(Error::platform("Could not read /etc/sssd/sssd.conf", 13));
    EXPECT_EQ(host_actions(false, naming), (std::vector<std::string>{"rename", "domainJoined"}));
    auto joined = is_domain_joined(naming);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), "Could not read the PC's domain membership (error 13)");
}

Offer verified() { return *verify()(test::sign(json::Value(order()))); }

TEST(RenameComputer, JoinedOrUnknownRefusesAndAuditFailureKeepsTheName) {
    testing::RecordingLog log;
    ScriptedNaming naming;
    for (Result<bool> joined : {Result<bool>(true), Result<bool>(fail(Error::platform("unreadable", 5)))}) {
        naming.joined = joined;
        auto out = rename_computer(naming, log, "host-1", verified());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), "This PC is joined to a domain: rename it in Active Directory");
    }
    naming.joined = false;
    log.refuse = true;
    auto out = rename_computer(naming, log, "host-1", verified());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "the event log is full");
    EXPECT_TRUE(naming.names.empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST(RenameComputer, ReachesHostnamedAfterItsAuditRecord) {
    test::TempDir dir;
    auto fake = testing::FakeNaming::start(dir.path(), testing::FakeRealmd::listing, "");
    ASSERT_TRUE(fake) << fake.error().chain();
    os::RealmNaming naming((*fake)->bus_address(), dir.path() / "sssd.conf");
    testing::RecordingLog log;
    ASSERT_TRUE(rename_computer(naming, log, "host-1", verified()));
    EXPECT_EQ((*fake)->static_names(), std::vector<std::string>{"FRONT-DESK-2"});
    EXPECT_EQ(log.lines, std::vector<std::string>{"host=host-1 rename=" + repeat("5c", 16) +
                                                  " event=host.rename Computer rename to FRONT-DESK-2, requested by "
                                                  "Ana Example; request " + repeat("5c", 16)});

    auto joined_fake = testing::FakeNaming::start(dir.path() / "joined", testing::FakeRealmd::listing,
                                                  "kerberos-member");
    ASSERT_TRUE(joined_fake) << joined_fake.error().chain();
    os::RealmNaming joined((*joined_fake)->bus_address(), dir.path() / "sssd.conf");
    EXPECT_FALSE(rename_computer(joined, log, "host-1", verified()));
    EXPECT_TRUE((*joined_fake)->static_names().empty());
}

}  // namespace
}  // namespace velmora::manage
