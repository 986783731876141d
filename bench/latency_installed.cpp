// The latency bench's installed Host, set up by the installed session tests' fixture run outside
// any test: its assertions land in gtest's record of what happened outside tests, which this
// reads back as the reason the column did not start.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "bench/latency_installed.hpp"

#include <algorithm>
#include <exception>

// Last: the fixture brings in Xlib, whose macros would clash with the headers above.
#include "tests/host/installed_e2e/installed_session.hpp"

namespace velmora::bench::latency {

namespace {

const ::testing::TestResult& outside_tests() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result(); }

// What the fixture recorded from part `first` on, on one line: each failure where it happened.
std::string recorded_since(int first) {
    std::string out;
    const ::testing::TestResult& record = outside_tests();
    for (int i = first; i < record.total_part_count(); ++i) {
        const ::testing::TestPartResult& part = record.GetTestPartResult(i);
        if (part.passed()) continue;
        std::string message = part.message();
        std::replace(message.begin(), message.end(), '\n', ' ');
        if (!out.empty()) out += "; ";
        if (part.skipped()) out += "skipped: ";
        else if (part.file_name() != nullptr)
            out += std::string(part.file_name()) + ":" + std::to_string(part.line_number()) + ": ";
        out += message;
    }
    return out;
}

}  // namespace

struct InstalledHost::World : main::installed_e2e::InstalledSession {
    // The fixture uses a display it is given instead of starting one.
    explicit World(const std::string& display) { display_ = display; }
    void TestBody() override {}

    // The fixture's set-up, the Host started and enrolled, a session made for it and the person's
    // Yes to it; false once the fixture has recorded why not.
    bool open() {
        SetUp();
        if (stopped()) return false;
        start_host();
        if (stopped()) return false;
        session = ask_for_session();
        if (stopped() || session.empty()) return false;
        if (!answer_prompt(true)) ADD_FAILURE() << "the support request box never appeared; " << unit_state();
        return !stopped();
    }
    static bool stopped() { return IsSkipped() || HasFailure(); }
    void close() { TearDown(); }

    std::string origin() const { return server_->origin(); }
    const transport::StaticKeyPair& viewer_keys() const { return viewer_keys_; }
    const std::string& host_key() const { return host_key_; }

    std::string session;
};

InstalledHost::InstalledHost(std::unique_ptr<World> world, int width, int height)
    : world_(std::move(world)), viewer_(width, height) {}

InstalledHost::~InstalledHost() {
    viewer_.viewer.reset();
    world_->close();
}

std::unique_ptr<InstalledHost> InstalledHost::start(const std::string& display, int width, int height,
                                                    std::string& why) {
    // The record keeps a failure for the rest of the run, and the fixture's next set-up would stop
    // at it at once: after one failed start, every later one answers its reason.
    static std::string failed;
    if (!failed.empty()) {
        why = failed;
        return nullptr;
    }
    // The reason goes into the bench's table; gtest's own lines would land amid it.
    static const bool quiet = [] {
        ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
        return true;
    }();
    (void)quiet;
    const int first = outside_tests().total_part_count();
    auto world = std::make_unique<World>(display);
    bool opened = false;
    try {
        opened = world->open();
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (!opened) {
        if (failed.empty()) failed = recorded_since(first);
        if (failed.empty()) failed = "the fixture stopped without a reason";
        why = failed;
        world->close();
        return nullptr;
    }
    const World& opened_world = *world;
    std::unique_ptr<InstalledHost> host(new InstalledHost(std::move(world), width, height));
    // The Host joins the relay once its session worker is up, which takes a few seconds.
    const transport::Environment env;
    try {
        why = host->viewer_.join(opened_world.origin(), opened_world.session, opened_world.viewer_keys(),
                                 opened_world.host_key(), env, std::chrono::seconds(60));
        if (why.empty()) why = host->viewer_.ask_for_h264();
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) return nullptr;
    return host;
}

}  // namespace velmora::bench::latency
