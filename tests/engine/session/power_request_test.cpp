#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/power_request.hpp"

namespace velmora::session {
namespace {

// Logs every step the engine takes on the platform's power requests, and fails the step it is told to.
class ScriptedPower final : public PowerRequests {
public:
    std::vector<std::string> log;
    std::optional<std::string> fail_at;  // "create", "set system" or "set display"

    Result<std::unique_ptr<PowerRequestHandle>> create(std::string_view reason) override {
        log.push_back("create " + std::string(reason));
        if (fail_at == "create") return fail(Error::platform("Could not connect to the system bus", ENOENT));
        return std::make_unique<Handle>(*this);
    }

private:
    static std::string name(PowerRequestType type) {
        return type == PowerRequestType::system_required ? "system" : "display";
    }
    class Handle final : public PowerRequestHandle {
    public:
        explicit Handle(ScriptedPower& owner) : owner_(owner) {}
        ~Handle() override { owner_.log.push_back("close"); }
        Status set(PowerRequestType type) override {
            const std::string step = "set " + name(type);
            owner_.log.push_back(step);
            if (owner_.fail_at == step) return fail(Error::platform("Could not take the inhibitor", EACCES));
            return {};
        }
        void clear(PowerRequestType type) noexcept override { owner_.log.push_back("clear " + name(type)); }

    private:
        ScriptedPower& owner_;
    };
};

using Log = std::vector<std::string>;

TEST(SupportPowerRequest, SetsSystemThenDisplayAndReleasesInReverse) {
    ScriptedPower power;
    {
        auto request = SupportPowerRequest::create(power);
        ASSERT_TRUE(request.has_value()) << request.error().chain();
        EXPECT_EQ(power.log, (Log{"create Velmora support session", "set system", "set display"}));
        EXPECT_EQ(std::vector(request->types().begin(), request->types().end()),
                  (std::vector{PowerRequestType::system_required, PowerRequestType::display_required}));
        // Moving the record hands the request on without releasing it.
        SupportPowerRequest moved = std::move(*request);
        EXPECT_EQ(power.log.size(), 3u);
    }
    EXPECT_EQ(power.log, (Log{"create Velmora support session", "set system", "set display", "clear display",
                              "clear system", "close"}));
}

TEST(SupportPowerRequest, AFailedStepLeavesNothingSet) {
    struct Case {
        const char* fail_at;
        Log steps;
    };
    const Case cases[] = {
        {"create", {"create Velmora support session"}},
        {"set system", {"create Velmora support session", "set system", "close"}},
        {"set display", {"create Velmora support session", "set system", "set display", "clear system", "close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_at);
        ScriptedPower power;
        power.fail_at = c.fail_at;
        const auto request = SupportPowerRequest::create(power);
        ASSERT_FALSE(request.has_value());
        EXPECT_TRUE(request.error().code().has_value()) << "the platform's error is handed back unchanged";
        EXPECT_EQ(power.log, c.steps);
    }
}

TEST(SupportPowerRequest, AssigningOverALiveRequestReleasesItFirst) {
    ScriptedPower first;
    ScriptedPower second;
    auto a = SupportPowerRequest::create(first);
    auto b = SupportPowerRequest::create(second);
    ASSERT_TRUE(a && b);
    *a = std::move(*b);
    EXPECT_EQ(first.log.back(), "close");
    EXPECT_EQ(second.log.back(), "set display");
}

}  // namespace
}  // namespace velmora::session
