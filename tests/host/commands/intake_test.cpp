// What the intake decides on its own: refusals in their order, the two report
// bodies, the run registry's cancellations, the kept offers and the audit line.

#include "host/commands/intake.hpp"

#include <gtest/gtest.h>

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "support/signed_requests.hpp"

namespace velmora::commands {
namespace {

using test::host_policy;

security::Policy policy(std::string mode, std::uint32_t permissions, bool stopped = false) {
    security::Policy p = host_policy(std::move(mode), permissions);
    p.stopped = stopped;
    return p;
}

TEST(CommandRefusal, FirstTestThatHolds) {
    struct Case {
        const char* name;
        CommandShell shell;
        security::Policy policy;
        bool paused, embedded;
        std::optional<Refusal> expected;
    };
    const auto refused = [](std::string_view reason, std::string code) {
        return std::optional<Refusal>(Refusal{std::string(reason), std::move(code)});
    };
    const Case cases[] = {
        {"embedded before everything", CommandShell::zsh, policy("Off", 0, true), true, true,
         refused(kRefusedEmbedded, "refused_policy")},
        {"paused", CommandShell::zsh, policy("Off", 0, true), true, false, refused(kRefusedPaused, "refused_policy")},
        {"stopped", CommandShell::powershell, policy("Unattended", 0x1FF, true), false, false,
         refused(kRefusedStopped, "refused_policy")},
        {"mode Off", CommandShell::powershell, policy("Off", 0x1FF), false, false,
         refused(kRefusedStopped, "refused_policy")},
        {"mode off in lower case is no match", CommandShell::powershell, policy("off", 0x1FF), false, false,
         std::nullopt},
        {"view and control without elevation", CommandShell::cmd, policy("Unattended", 0x03), false, false,
         refused(kRefusedPermissions, "refused_policy")},
        {"zsh only after the policy", CommandShell::zsh, policy("Unattended", 0x43), false, false,
         refused(kRefusedZsh, "other")},
        {"Command Prompt with 0x43", CommandShell::cmd, policy("AskFirst", 0x43), false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.shell, c.policy, c.paused, c.embedded), c.expected);
    }
}

TEST(CommandReports, Bodies) {
    CommandOffer offer;
    offer.id = "cmd-1";
    offer.expires_at = 1700000100;
    offer.policy_version = 7;
    offer.notice = true;
    const std::string envelope = R"({"payload":"e30=","signature":"AA=="})";
    EXPECT_EQ(json::to_text(start_report_body(offer, envelope)),
              R"({"expiresAt":1700000100,"id":"cmd-1","notice":true,"policyVersion":7,"sha256":")" +
                  hex::encode(crypto::sha256(envelope)) + R"("})");
    EXPECT_EQ(json::to_text(skipped_report_body(kRefusedZsh, "other")),
              R"({"reason":"This PC runs PowerShell or Command Prompt, not zsh","reasonCode":"other","state":"skipped"})");
}

TEST(RunRegistry, CancelsAsThePolicyAndThePauseSay) {
    RunRegistry registry;
    const RegisteredRun old_run = register_run(registry, 6);
    const RegisteredRun current = register_run(registry, 7);
    EXPECT_EQ(registry.active->load(), 2u);
    EXPECT_EQ(old_run.active, registry.active);

    // A revision-only change stops only the runs of other revisions.
    cancel_runs(registry, false, policy("Unattended", 0x1FF));
    EXPECT_TRUE(old_run.token.is_cancelled());
    EXPECT_FALSE(current.token.is_cancelled());
    // "off" is not "Off".
    cancel_runs(registry, false, policy("off", 0x1FF));
    EXPECT_FALSE(current.token.is_cancelled());

    for (const auto& [paused, p] : {std::pair{true, policy("Unattended", 0x1FF)},
                                    std::pair{false, policy("Unattended", 0x1FF, true)},
                                    std::pair{false, policy("Off", 0x1FF)}}) {
        RunRegistry r;
        const RegisteredRun run = register_run(r, 7);
        cancel_runs(r, paused, p);
        EXPECT_TRUE(run.token.is_cancelled());
    }

    // A finished run leaves the list at the next sweep; the others keep their order.
    old_run.finished->store(true);
    const RegisteredRun third = register_run(registry, 7);
    ASSERT_EQ(registry.runs.size(), 2u);
    EXPECT_EQ(registry.runs[0].finished, current.finished);
    EXPECT_EQ(registry.runs[1].finished, third.finished);
    cancel_every_run(registry);
    EXPECT_TRUE(current.token.is_cancelled() && third.token.is_cancelled());
}

TEST(KeptOffers, FirstEnvelopeAndSixteenAtMost) {
    KeptOffers kept;
    for (int i = 0; i < 17; ++i) defer_offer(kept, "id-" + std::to_string(i), "envelope-" + std::to_string(i));
    ASSERT_EQ(kept.size(), 16u);
    EXPECT_EQ(deferred_offer_or(kept, "id-16", "given"), "given");
    defer_offer(kept, "id-3", "newer");
    EXPECT_EQ(deferred_offer_or(kept, "id-3", "given"), "envelope-3");

    forget_deferred_offer(kept, "id-0");
    forget_offers_with_text(kept, "envelope-5");
    const std::vector<std::string> texts = deferred_offer_texts(kept);
    ASSERT_EQ(texts.size(), 14u);
    EXPECT_EQ(texts.front(), "envelope-1");
    EXPECT_EQ(texts[3], "envelope-4");
    EXPECT_EQ(texts[4], "envelope-6");
    defer_offer(kept, "id-16", "envelope-16");
    EXPECT_EQ(deferred_offer_texts(kept).back(), "envelope-16");
}

TEST(CommandAudit, QuotedValuesCannotForgeFields) {
    EXPECT_EQ(audit_quote(R"(a"b\c)", 120), R"("a\"b\\c")");
    // The display text cuts first, so the escapes never count against the limit.
    std::string escaped_quotes;
    for (int i = 0; i < 63; ++i) escaped_quotes += "\\\"";
    EXPECT_EQ(audit_quote(std::string(70, '"'), 64), "\"" + escaped_quotes + "…\"");

    CommandOffer offer;
    offer.id = "cmd-1";
    offer.kind = CommandKind::command;
    offer.requested_by = "Ana \"Admin\" \\ Example\nevent=forged";
    offer.technician_id = "tech-1";
    offer.sha256 = std::string(64, 'f');
    offer.run_as = RunAs::user;
    offer.target_count = 3;
    EXPECT_EQ(audit_text("host-1", offer),
              R"(host=host-1 command=cmd-1 event=manage.command technician="Ana \"Admin\" \\ Example event=forged" )"
              R"(technicianId="tech-1" grant=none sha256=ffffffffffffffff runAs=user targets=3)");

    offer.kind = CommandKind::tool;
    offer.tool = CommandTool::service_restart;
    offer.grant_id = "grant-1";
    offer.run_as = RunAs::system;
    offer.requested_by = "Ana";
    EXPECT_EQ(audit_text("host-1", offer),
              R"(host=host-1 command=cmd-1 event=manage.service_restart technician="Ana" technicianId="tech-1" )"
              R"(grant="grant-1" sha256=ffffffffffffffff runAs=system targets=3)");
}

}  // namespace
}  // namespace velmora::commands
