// Reader tables for each family of stored records, with goldens written back
// byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "host/identity/config.hpp"
#include "host/identity/rotation.hpp"
#include "host/identity/set_aside.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/update_records.hpp"

namespace velmora::state {
namespace {

struct Case {
    std::string text;
    std::string want;  // "" : accepted; else a text the error contains
};

template <class Parse>
void check_table(const char* family, Parse parse, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        auto r = parse(c.text);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << family << ": " << c.text << " -> " << (r ? "" : r.error().message());
        } else {
            ASSERT_FALSE(r) << family << ": " << c.text;
            EXPECT_NE(r.error().message().find(c.want), std::string::npos)
                << family << ": " << c.text << " -> " << r.error().message();
        }
    }
}

template <class T>
std::string rewrite(const T& v) {
    return json::to_text(v);
}

const std::string kConfigGolden =
    R"({"server":"https://s.example","tenantId":"t1","clientId":"c1","hostId":"h1","credential":"cred",)"
    R"("issuer":"iss","privateKey":"priv","publicKey":"pub","pending":true,"code":"123456789",)"
    R"("codeExpires":18446744073709551615,"codeTarget":{"id":4294967295,"epoch":"e"},"revision":7,)"
    R"("consumed":[["cmd:1",5],["pw:2",6]],"grantWatermark":9,"locallyPaused":true,)"
    R"("pausedBy":{"target":{"id":1,"epoch":"x"},"sid":"S-1-5-21-1-2-3-1000"},)"
    R"("sealed":{"version":1,"protector":"tpm","key":"k","wrappedKey":"AA==","ciphertext":"AQ=="},)"
    R"("keyCreatedAt":100,"keyRotatedAt":null,"replaces":"old",)"
    R"("pcPassword":{"salt":"c2FsdA==","hash":"aGFzaA==","iterations":600000,"setAt":1,"setBy":"admin"}})";

const std::string kRequiredOnly =
    R"({"server":"s","tenantId":"t","clientId":"c","hostId":"h","credential":"","issuer":"i",)"
    R"("privateKey":"","publicKey":"p","pending":false,"codeExpires":0,"revision":0,"consumed":[]})";

TEST(ConfigRecord, GoldenIsWrittenBackByteForByte) {
    auto c = parse_config(kConfigGolden);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->credential.view(), "cred");
    EXPECT_EQ(c->consumed.size(), 2u);
    EXPECT_EQ(c->code_expires, 18446744073709551615u);
    EXPECT_EQ(rewrite(*c), kConfigGolden);
}

TEST(ConfigRecord, AbsentOptionalsAreWrittenAsTheirRulesSay) {
    auto c = parse_config(kRequiredOnly);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->code || c->code_target || c->paused_by || c->sealed || c->key_created_at || c->replaces ||
                 c->pc_password);
    EXPECT_EQ(c->grant_watermark, 0u);
    EXPECT_EQ(rewrite(*c),
              R"({"server":"s","tenantId":"t","clientId":"c","hostId":"h","credential":"","issuer":"i",)"
              R"("privateKey":"","publicKey":"p","pending":false,"code":null,"codeExpires":0,"codeTarget":null,)"
              R"("revision":0,"consumed":[],"grantWatermark":0,"locallyPaused":false,"pausedBy":null,)"
              R"("keyCreatedAt":null,"keyRotatedAt":null})");
    // Null where the writer leaves the key out reads as none and stays out.
    std::string with_nulls = kRequiredOnly;
    with_nulls.insert(with_nulls.size() - 1, R"(,"sealed":null,"replaces":null,"pcPassword":null,"later":[1,{"a":2}])");
    auto n = parse_config(with_nulls);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(rewrite(*n), rewrite(*c)) << "an unknown key is not carried into the next write";
}

TEST(ConfigRecord, ReaderTable) {
    const std::string fourteen = R"(["s","t","c","h","","i","","p",false,null,0,null,0,[]])";
    check_table("Config", parse_config,
                {
                    {"{}", "missing field `server`"},
                    {kRequiredOnly, ""},
                    {kRequiredOnly + " \n\t", ""},
                    {kRequiredOnly + "x", "trailing"},
                    {R"({"server":"a","server":"a"})", "duplicate field `server`"},
                    {R"({"Server":"x"})", "missing field `server`"},
                    {fourteen, ""},
                    {R"(["s","t","c","h","","i","","p",false,null,0,null,0])", "struct Config with 22 elements"},
                    {fourteen.substr(0, fourteen.size() - 1) + ",0,false,null,null,null,null,null,null]", ""},
                    {fourteen.substr(0, fourteen.size() - 1) + ",0,false,null,null,null,null,null,null,1]", "trailing"},
                    {"5", "struct Config"},
                    {"", "EOF"},
                });
    const auto with = [](std::string member) {
        std::string t = kRequiredOnly;
        const auto at = t.find(member.substr(0, member.find(':') + 1));
        if (at != std::string::npos) {
            const auto end = t.find_first_of(",}", t.find(':', at) + (member.starts_with("\"consumed\"") ? 2 : 1));
            t.erase(at, end - at);
            t.insert(at, member);
        }
        return t;
    };
    check_table("Config members", parse_config,
                {
                    {with(R"("codeExpires":-1)"), "invalid"},
                    {with(R"("codeExpires":1.0)"), "invalid type"},
                    {with(R"("codeExpires":1e3)"), "invalid type"},
                    {with(R"("codeExpires":18446744073709551616)"), "invalid"},
                    {with(R"("consumed":null)"), "invalid type"},
                    {with(R"("consumed":[["a",1,2]])"), "trailing"},
                    {with(R"("consumed":[[1,"a"]])"), "invalid type"},
                    {with(R"("consumed":[["a",1]])"), ""},
                    {with(R"("pending":1)"), "invalid type"},
                });
    std::string paused = kRequiredOnly;
    paused.insert(paused.size() - 1, R"(,"pausedBy":{"target":{"id":1,"epoch":"e"}})");
    check_table("PausedBy", parse_config, {{paused, "missing field `sid`"}});
}

TEST(SealedAndVerifierRecords, ReaderTable) {
    check_table("Sealed", json::read<identity::Sealed>,
                {
                    {R"({"version":1,"protector":"tpm","key":"k","wrappedKey":"w","ciphertext":"c","x":1})", ""},
                    {R"([1,"tpm","k","w","c"])", ""},
                    {R"([1,"tpm","k","w"])", "invalid length"},
                    {R"({"version":1,"protector":"tpm","key":"k","wrappedKey":"w"})", "missing field `ciphertext`"},
                    {R"({"version":4294967296,"protector":"tpm","key":"k","wrappedKey":"w","ciphertext":"c"})",
                     "invalid value"},
                });
    check_table("Verifier", json::read<pc_password::Verifier>,
                {
                    {R"({"setBy":"a","setAt":1,"iterations":2,"hash":"h","salt":"s"})", ""},
                    {R"(["s","h",2,1,"a"])", ""},
                    {R"({"salt":"s","hash":"h","iterations":-1,"setAt":1,"setBy":"a"})", "invalid value"},
                    {R"({"salt":"s","hash":"h","iterations":4294967296,"setAt":1,"setBy":"a"})", "invalid value"},
                    {R"({"salt":"s","hash":"h","iterations":1,"setAt":1})", "missing field `setBy`"},
                });
}

TEST(PendingAndReplacedRecords, ReaderTableAndGoldens) {
    const std::string pending = R"({"publicKey":"P","privateKey":"k","credential":"c","previousKey":"O","settleAfter":5})";
    auto p = deserialize_pending(pending);
    ASSERT_TRUE(p);
    EXPECT_EQ(rewrite(*p), pending) << "no sealed part: the key is left out";
    check_table("Pending", deserialize_pending,
                {
                    {R"({"publicKey":"P","privateKey":"","credential":"","sealed":null,"previousKey":"O","settleAfter":5})", ""},
                    {R"(["P","k","c",null,"O",5])", ""},
                    {R"(["P","k","c",null,"O"])", "struct Pending with 6 elements"},
                    {R"({"publicKey":"P","privateKey":"k","credential":"c","previousKey":"O"})",
                     "missing field `settleAfter`"},
                    {R"({"publicKey":"P","privateKey":"k","credential":"c","previousKey":"O","settleAfter":-5})", "invalid"},
                    {R"({"publicKey":"P","publicKey":"P"})", "duplicate field `publicKey`"},
                    {"\"x\"", "struct Pending"},
                });
    auto r = deserialize_replaced(R"(["h","tpm",7])");
    ASSERT_TRUE(r);
    EXPECT_EQ(rewrite(*r), R"({"replaces":"h","reason":"tpm","at":7})");
    check_table("Replaced", deserialize_replaced,
                {
                    {R"({"replaces":"h","reason":"tpm","at":1,"more":{"x":[1]}})", ""},
                    {R"({"replaces":"h","reason":"tpm"})", "missing field `at`"},
                    {R"({"replaces":"h","reason":"tpm","at":-1})", "invalid"},
                    {R"({"replaces":"h","reason":"tpm","at":1.5})", "invalid type"},
                    {R"(["h","tpm"])", "struct Replaced with 3 elements"},
                });
}

const std::string kManifest =
    R"({"product":"p","schema":1,"stateSchema":2,"version":"1.2.3","files":[{"sha256":"aa","length":1},{"sha256":"bb","length":2}]})";
const std::string kTransaction = R"({"phase":"Applying","nonce":"1","previous_version":"1.0.0","manifest":)" +
                                 kManifest + R"(,"previous":[{"sha256":"cc","length":3},{"sha256":"dd","length":4}],"retry_after_unlock":false})";

TEST(UpdateRecords, ReaderTablesAndGoldens) {
    using namespace update;
    auto t = json::read<Transaction>(kTransaction);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(rewrite(*t), kTransaction);
    auto h = json::read<Health>(R"({"version":"1","pid":4294967295,"checked":3})");
    ASSERT_TRUE(h);
    EXPECT_EQ(rewrite(*h), R"({"version":"1","pid":4294967295,"checked":3,"hold":null})");
    auto l = json::read<Ledger>(R"({"high_water":"","message":"","deferred":null})");
    ASSERT_TRUE(l);
    EXPECT_EQ(rewrite(*l), R"({"high_water":"","message":""})");

    check_table("Hold", json::read<Hold>,
                {{R"({"nonce":"123"})", ""},
                 {R"({"nonce":"123","later":[[1],{"a":{}}]})", ""},
                 {R"(["123"])", ""},
                 {"[]", "invalid length"},
                 {R"(["1","2"])", "trailing"},
                 {R"({"nonce":null})", "invalid type"},
                 {"{}", "missing field `nonce`"},
                 {R"({"nonce":"1","nonce":"1"})", "duplicate field `nonce`"},
                 {R"({"nonce":"1"} x)", "trailing"}});
    std::string extra_top = kTransaction;
    extra_top.insert(1, R"("later":1,)");
    std::string extra_manifest = kTransaction;
    extra_manifest.insert(extra_manifest.find("\"product\""), R"("later":1,)");
    std::string extra_artifact = kTransaction;
    extra_artifact.insert(extra_artifact.find("\"sha256\":\"cc\""), R"("later":1,)");
    check_table("Transaction", json::read<Transaction>,
                {{extra_top, ""},
                 {extra_manifest, "unknown field `later`, expected one of `product`, `schema`"},
                 {extra_artifact, "unknown field `later`, expected `sha256` or `length`"},
                 {R"(["Committed","1","1.0.0",)" + kManifest + R"(,[{"sha256":"c","length":1},["d",2]]])", ""},
                 {R"(["Committed","1","1.0.0",)" + kManifest + "]", "invalid length"},
                 {R"(["Committed","1","1.0.0",)" + kManifest + R"(,[{"sha256":"c","length":1}]])",
                  "invalid length 1, expected an array of length 2"},
                 {R"(["committed","1","1.0.0",)" + kManifest + R"(,[["c",1],["d",2]]])", "unknown variant `committed`"},
                 {R"([{"Committed":null},"1","1.0.0",)" + kManifest + R"(,[["c",1],["d",2]]])", ""},
                 {R"([{"Committed":1},"1","1.0.0",)" + kManifest + R"(,[["c",1],["d",2]]])", "invalid type"},
                 {R"(["Committed","1","1.0.0",)" + kManifest + R"(,[["c",1],["d",2]],null])", "invalid type"}});
    check_table("Health", json::read<Health>,
                {{R"({"version":"1","pid":1,"checked":3,"hold":"n"})", ""},
                 {R"({"version":"1","pid":4294967296,"checked":3})", "invalid value"},
                 {R"({"version":"1","pid":-1,"checked":3})", "invalid value"},
                 {R"({"version":"1","pid":1,"checked":1.5})", "invalid type"},
                 {R"({"version":"1","pid":1,"checked":1e3})", "invalid type"},
                 {R"({"version":"1","pid":1})", "missing field `checked`"},
                 {R"(["1",1,3])", "invalid length"},
                 {R"(["1",1,3,null])", ""}});
    check_table("Ledger", json::read<Ledger>,
                {{R"(["1.0.0","m"])", ""},
                 {R"({"high_water":"","message":"","deferred":{"version":"2","since":-1}})", "invalid value"},
                 {R"({"high_water":"","message":"","deferred":{"since":1}})", "missing field `version`"}});
    EXPECT_EQ(match_transaction_phase("RolledBack"), TransactionPhase::RolledBack);
    EXPECT_NE(match_transaction_phase("rolledback").error().message().find("`Prepared`, `Applying`"),
              std::string::npos);
}

TEST(MaintenanceRecords, StrictJournalsAndTolerantRecords) {
    using namespace relocation;
    auto r = deserialize_relocation(R"({"phase":"Moved","version":"1","nonce":"2","fromMaintenance":true,"maintenanceRunning":false})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->reason || r->retry_after);
    EXPECT_EQ(rewrite(*r),
              R"({"phase":"Moved","version":"1","nonce":"2","fromMaintenance":true,"maintenanceRunning":false,"reason":null,"retryAfter":null,"failedUndos":0})");
    check_table("Relocation", deserialize_relocation,
                {{R"(["Moved","1","2",true,false])", ""},
                 {R"(["Moved","1","2",true,false,null,null,4294967295])", ""},
                 {R"(["Moved","1","2",true,false,null,null,0,1])", "trailing"},
                 {R"(["Moved","1","2",true])", "struct Relocation with 8 elements"},
                 {R"({"phase":"Moved","version":"1","nonce":"2","fromMaintenance":true,"maintenanceRunning":false,"later":1})",
                  "unknown field `later`, expected one of `phase`"},
                 {R"({"phase":"moved"})", "unknown variant `moved`"},
                 {R"({"phase":"Replacing"})", "unknown variant `Replacing`"},
                 {R"({"phase":"Moved","phase":"Moved"})", "duplicate field `phase`"}});
    const std::string swap = R"({"phase":"Verifying","version":"1","next":{"sha256":"a","length":1},"previous":{"sha256":"b","length":2}})";
    auto s = deserialize_maintenance_swap(swap);
    ASSERT_TRUE(s);
    EXPECT_EQ(rewrite(*s), swap);
    check_table("MaintenanceSwap", deserialize_maintenance_swap,
                {{R"({"phase":"Moved"})", "unknown variant `Moved`"},
                 {R"({"phase":"Committed","version":"1","next":{"sha256":"a"},"previous":{"sha256":"b","length":2}})",
                  "missing field `length`"},
                 {R"({"phase":"Committed","version":"1","next":{"sha256":"a","length":1},"previous":{"sha256":"b","length":2,"x":1}})",
                  "unknown field `x`"},
                 {R"(["Committed","1",["a",1]])", "struct MaintenanceSwap with 4 elements"}});
    check_table("MaintenanceHealth", deserialize_maintenance_health,
                {{R"({"version":"1","pid":2,"checked":3,"x":[{}],"x":2})", ""},
                 {R"({"version":"1","pid":4294967296,"checked":3})", "invalid value"},
                 {R"({"version":"1","version":"1","pid":2,"checked":3})", "duplicate field `version`"},
                 {R"(["1",2])", "struct MaintenanceHealth with 3 elements"}});
    check_table("Marker", safemode::read_marker,
                {{R"({"requestedAt":1,"bootedAt":2,"sessionId":"s","technician":"t","x":null})", ""},
                 {R"({"requestedAt":1,"bootedAt":2,"sessionId":"s"})", "missing field `technician`"},
                 {R"({"requestedAt":1,"bootedAt":2})", "missing field `sessionId`"}});
    check_table("Running", deserialize_running,
                {{R"({"id":"j","until":18446744073709551615})", ""},
                 {R"(["j"])", "struct Running with 2 elements"}});
    std::string deep(129, '[');
    check_table("depth", deserialize_running, {{R"({"id":"j","until":1,"x":)" + deep, "recursion"}});
}

TEST(MaintenanceRecords, SettleDelayBacksOffToAWeek) {
    using relocation::settle_delay_seconds;
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {0, 21600}, {1, 21600}, {2, 43200}, {3, 86400}, {4, 172800}, {5, 345600}, {6, 604800}, {7, 604800},
        {4294967295u, 604800}};
    for (const auto& [n, want] : cases) EXPECT_EQ(settle_delay_seconds(n), want) << n;
}

TEST(MaintenanceRecords, ANewerJournalInAFinalPhaseIsNotAMoveInProgress) {
    const std::string newer =
        R"({"phase":"Finished","version":"9","nonce":"2","fromMaintenance":true,"maintenanceRunning":false,"addedLater":{"x":1}})";
    ASSERT_FALSE(deserialize_relocation(newer)) << "the strict reader still refuses it";
    EXPECT_FALSE(relocation_in_progress(newer));
    EXPECT_TRUE(relocation_in_progress(R"({"phase":"Moved","addedLater":1})"));
    EXPECT_TRUE(relocation_in_progress(R"({"phase":"NewPhase"})"));
    EXPECT_TRUE(relocation_in_progress("not json"));
    EXPECT_FALSE(update_in_progress(R"({"phase":"Committed","manifest":{"added":1}})"));
    EXPECT_TRUE(update_in_progress(R"({"phase":"Applying"})"));
}

}  // namespace
}  // namespace velmora::state
