// Enrolment offers, assignments and receipts: one change per row from a valid
// signed baseline, in the order the checks run.

#include "host/enrollment/enrollment.hpp"

#include <gtest/gtest.h>

#include "support/signed_requests.hpp"
#include "support/text.hpp"

namespace velmora::enrollment {
namespace {

using test::kNow;
using test::Mutation;
using test::set;
using testing_support::repeat;

const ExpectedHost kHost{"tenant-1", "host-1", "host-key"};

json::Object offer() {
    return json::object({{"version", 1},
                         {"purpose", "host-enrollment"},
                         {"id", "enrol-1"},
                         {"tenantId", "tenant-1"},
                         {"hostId", "host-1"},
                         {"hostKey", "host-key"},
                         {"sessionId", "session-1"},
                         {"technicianName", "Ana Example"},
                         {"clientId", "client-9"},
                         {"clientName", "Example Ltd"},
                         {"mode", "AskFirst"},
                         {"permissions", 3},
                         {"policyVersion", 4},
                         {"expiresAt", kNow + 300}});
}

json::Object assignment() {
    json::Object o = offer();
    o.erase("sessionId");
    o.erase("technicianName");
    set(o, "purpose", "host-assignment");
    set(o, "administratorName", "Admin Example");
    set(o, "expiresAt", kNow + 86400);
    return o;
}

auto verify_offer_now = [](const std::string& envelope) {
    return verify_offer(envelope, test::issuer().issuer_key(), kHost, "session-1", kNow);
};
auto verify_assignment_now = [](const std::string& envelope) {
    return verify_assignment(envelope, test::issuer().issuer_key(), kHost, kNow);
};

TEST(EnrollmentOffer, EachCheckInOrder) {
    const std::string connection = "Enrollment offer belongs to another connection";
    const std::string lifetime = "Enrollment offer expired or has an invalid lifetime";
    const std::string policy = "Unsupported enrollment policy";
    const std::string description = "Invalid enrollment description";
    const std::vector<Mutation> rows = {
        {"an assignment's label", [](auto& o) { set(o, "purpose", "host-assignment"); }, "Unsupported enrollment offer"},
        {"version 2", [](auto& o) { set(o, "version", 2); }, "Unsupported enrollment offer"},
        {"another tenant", [](auto& o) { set(o, "tenantId", "tenant-2"); }, connection},
        {"another host", [](auto& o) { set(o, "hostId", "host-2"); }, connection},
        {"another host key", [](auto& o) { set(o, "hostKey", "old"); }, connection},
        {"session in another case", [](auto& o) { set(o, "sessionId", "Session-1"); }, connection},
        {"another connection and expired",
         [](auto& o) {
             set(o, "sessionId", "session-2");
             set(o, "expiresAt", kNow);
         },
         connection},
        {"expires now", [](auto& o) { set(o, "expiresAt", kNow); }, lifetime},
        {"expires next second", [](auto& o) { set(o, "expiresAt", kNow + 1); }, "ok"},
        {"expires at the longest", [](auto& o) { set(o, "expiresAt", kNow + 330); }, "ok"},
        {"expires too late", [](auto& o) { set(o, "expiresAt", kNow + 331); }, lifetime},
        {"expired with a bad mode",
         [](auto& o) {
             set(o, "mode", "Off");
             set(o, "expiresAt", kNow);
         },
         lifetime},
        {"mode in lower case", [](auto& o) { set(o, "mode", "askfirst"); }, policy},
        {"unattended", [](auto& o) { set(o, "mode", "Unattended"); }, "ok"},
        {"permissions 0", [](auto& o) { set(o, "permissions", 0); }, policy},
        {"permissions 2", [](auto& o) { set(o, "permissions", 2); }, policy},
        {"permissions 513", [](auto& o) { set(o, "permissions", 513); }, policy},
        {"permissions 1", [](auto& o) { set(o, "permissions", 1); }, "ok"},
        {"permissions 511", [](auto& o) { set(o, "permissions", 511); }, "ok"},
        {"empty client", [](auto& o) { set(o, "clientId", ""); }, description},
        {"technician name of 480 bytes", [](auto& o) { set(o, "technicianName", repeat("é", 160) + repeat("a", 160)); },
         "ok"},
        {"technician name of 481 bytes", [](auto& o) { set(o, "technicianName", repeat("a", 481)); }, description},
        {"161 three-byte characters", [](auto& o) { set(o, "technicianName", repeat("名", 161)); }, description},
        {"client name of 481 bytes", [](auto& o) { set(o, "clientName", repeat("a", 481)); }, description},
        {"empty id", [](auto& o) { set(o, "id", ""); }, "ok"},
        {"an extra member", [](auto& o) { set(o, "note", "x"); }, "ok"},
        {"no session", [](auto& o) { o.erase("sessionId"); }, "missing field `sessionId`", true},
        {"a null member", [](auto& o) { set(o, "clientName", nullptr); }, "invalid type: null", true},
    };
    test::run_mutations(offer(), rows, verify_offer_now);
    test::run_frame_refusals(offer(), 16384, verify_offer_now);
}

TEST(Assignment, EachCheckInOrder) {
    const std::string other = "Assignment belongs to another PC";
    const std::string lifetime = "Assignment expired or has an invalid lifetime";
    const std::string description = "Invalid assignment description";
    const std::vector<Mutation> rows = {
        {"an offer's label", [](auto& o) { set(o, "purpose", "host-enrollment"); }, "Unsupported assignment"},
        {"an earlier host key", [](auto& o) { set(o, "hostKey", "old"); }, other},
        {"another PC and expired",
         [](auto& o) {
             set(o, "hostId", "host-2");
             set(o, "expiresAt", kNow);
         },
         other},
        {"expires now", [](auto& o) { set(o, "expiresAt", kNow); }, lifetime},
        {"expires at the longest", [](auto& o) { set(o, "expiresAt", kNow + 604830); }, "ok"},
        {"expires too late", [](auto& o) { set(o, "expiresAt", kNow + 604831); }, lifetime},
        {"mode off", [](auto& o) { set(o, "mode", "Off"); }, "Unsupported assignment policy"},
        {"empty id", [](auto& o) { set(o, "id", ""); }, description},
        {"empty client", [](auto& o) { set(o, "clientId", ""); }, description},
        {"administrator name of 481 bytes", [](auto& o) { set(o, "administratorName", repeat("a", 481)); },
         description},
    };
    test::run_mutations(assignment(), rows, verify_assignment_now);
    test::run_frame_refusals(assignment(), 16384, verify_assignment_now);
    // An offer is not an assignment: it lacks `administratorName`.
    EXPECT_TRUE(test::outcome(verify_assignment_now(test::sign(json::Value(offer()))))
                    .starts_with("missing field `administratorName`"));
}

TEST(Assignment, StoredAsAnOffer) {
    auto stored = verify_assignment_now(test::sign(json::Value(assignment())));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->purpose, "host-assignment");
    EXPECT_EQ(stored->session_id, "");
    EXPECT_EQ(stored->technician_name, "Admin Example");
    EXPECT_EQ(stored->client_id, "client-9");
    EXPECT_EQ(stored->expires_at, kNow + 86400);
    // Written in declaration order, it reads back as the same record.
    EXPECT_EQ(*json::read<EnrollmentOffer>(json::to_text(*stored)), *stored);
}

EnrollmentOffer approved(std::string purpose, std::uint64_t expires_at) {
    EnrollmentOffer o;
    o.version = 1;
    o.purpose = std::move(purpose);
    o.id = "enrol-1";
    o.tenant_id = "tenant-1";
    o.host_id = "host-1";
    o.client_id = "client-9";
    o.policy_version = 4;
    o.expires_at = expires_at;
    return o;
}

json::Object receipt(std::uint64_t accepted_at) {
    return json::object({{"version", 1},
                         {"purpose", "host-enrollment-accepted"},
                         {"id", "enrol-1"},
                         {"tenantId", "tenant-1"},
                         {"hostId", "host-1"},
                         {"clientId", "client-9"},
                         {"policyVersion", 4},
                         {"acceptedAt", accepted_at}});
}

auto receipt_for(EnrollmentOffer stored) {
    return [stored](const std::string& envelope) {
        return verify_receipt(stored, envelope, test::issuer().issuer_key());
    };
}

TEST(EnrollmentReceipt, EachCheckInOrder) {
    const std::string differs = "Enrollment receipt differs from the locally approved request";
    const std::vector<Mutation> rows = {
        {"an offer's label", [](auto& o) { set(o, "purpose", "host-enrollment"); }, differs},
        {"version 2", [](auto& o) { set(o, "version", 2); }, differs},
        {"another id", [](auto& o) { set(o, "id", "enrol-2"); }, differs},
        {"another tenant", [](auto& o) { set(o, "tenantId", "tenant-2"); }, differs},
        {"another host", [](auto& o) { set(o, "hostId", "host-2"); }, differs},
        {"another client", [](auto& o) { set(o, "clientId", "client-1"); }, differs},
        {"another policy version", [](auto& o) { set(o, "policyVersion", 5); }, differs},
        {"accepted at the window's start", [](auto& o) { set(o, "acceptedAt", 4700); }, "ok"},
        {"accepted before the window", [](auto& o) { set(o, "acceptedAt", 4699); }, differs},
        {"accepted at expiry", [](auto& o) { set(o, "acceptedAt", 5000); }, differs},
    };
    // The stored offer expired long ago by any clock: a receipt is held only to its window.
    test::run_mutations(receipt(4999), rows, receipt_for(approved("host-enrollment", 5000)));
    test::run_frame_refusals(receipt(4999), 16384, receipt_for(approved("host-enrollment", 5000)));
}

TEST(EnrollmentReceipt, AssignmentWindow) {
    struct Row {
        std::uint64_t expires_at;
        std::uint64_t accepted_at;
        bool passes;
    };
    for (const Row& r : std::vector<Row>{{700000, 95200, true}, {700000, 95199, false}, {700000, 699999, true},
                                         {1000, 0, true}, {1000, 999, true}, {1000, 1000, false}}) {
        SCOPED_TRACE(std::to_string(r.expires_at) + " " + std::to_string(r.accepted_at));
        auto verify = receipt_for(approved("host-assignment", r.expires_at));
        EXPECT_EQ(verify(test::sign(json::Value(receipt(r.accepted_at)))).has_value(), r.passes);
    }
}

}  // namespace
}  // namespace velmora::enrollment
