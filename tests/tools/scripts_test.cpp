// The scripts a new user runs first: each answers --help with its usage and
// refuses a wrong argument before it installs or builds anything (exit 2).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace velmora::test {
namespace {

std::string script(const std::string& name) { return std::string(VELMORA_SOURCE_DIR) + "/scripts/" + name; }

TEST(Scripts, AnswerHelpWithTheirUsage) {
    for (const char* name : {"run.sh", "test.sh", "bench.sh", "fuzz.sh"}) {
        const auto run = run_process({"bash", script(name), "--help"});
        EXPECT_EQ(run.exit_code, 0) << name;
        EXPECT_EQ(run.out.rfind(std::string("usage: ") + name, 0), 0u) << name << ": " << run.out;
    }
}

TEST(Scripts, RefuseWrongArgumentsBeforeBuilding) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {"run.sh", {"--listen"}, "run.sh: unknown option --listen"},
             {"test.sh", {"--sanitise"}, "test.sh: unknown option --sanitise"},
             {"bench.sh", {"--colour-off"}, "bench.sh: unknown option --colour-off"},
             {"bench.sh", {"--repetitions", "2.5"}, "bench.sh: --repetitions takes a whole number of at least 1"},
             {"bench.sh", {"no_such_bench"}, "bench.sh: no benchmark program no_such_bench"},
             {"fuzz.sh", {"--minutes"}, "fuzz.sh: unknown option --minutes"},
             {"fuzz.sh", {"1.5"}, "fuzz.sh: SECONDS must be a whole number of seconds, at least 1, not '1.5'"},
             {"fuzz.sh", {"0"}, "fuzz.sh: SECONDS must be a whole number of seconds, at least 1, not '0'"},
             {"fuzz.sh", {"-30"}, "fuzz.sh: SECONDS must be a whole number of seconds, at least 1, not '-30'"},
             {"fuzz.sh", {"30s"}, "fuzz.sh: SECONDS must be a whole number of seconds, at least 1, not '30s'"},
             {"fuzz.sh", {"30", "60"}, "fuzz.sh: at most one argument, SECONDS"},
         }) {
        std::vector<std::string> argv = {"bash", script(c.name)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = run_process(argv);
        EXPECT_EQ(run.exit_code, 2) << c.error;
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "") << c.error;  // nothing was installed or built
    }
}

}  // namespace
}  // namespace velmora::test
