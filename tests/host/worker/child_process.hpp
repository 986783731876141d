#pragma once
// Runs a check in a forked child of the test (optionally as another uid, or
// one generation further down) and brings back the text it ended with.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace velmora::worker::testing {

struct ChildRun {
    std::optional<uid_t> uid;  // setuid to it first
    bool grandchild = false;   // the check runs in the child's own child
};

inline std::string in_child(const std::function<std::string()>& body, ChildRun how = {}) {
    return velmora::test::output_in_child([&](std::string& text) {
               if (how.uid && (::setgid(*how.uid) != 0 || ::setuid(*how.uid) != 0)) return 3;
               pid_t inner = 0;
               if (how.grandchild && (inner = ::fork()) != 0) {
                   int status = 0;
                   ::waitpid(inner, &status, 0);
                   ::_exit(0);
               }
               text = body();
               return 0;
           })
        .text;
}

}  // namespace velmora::worker::testing
