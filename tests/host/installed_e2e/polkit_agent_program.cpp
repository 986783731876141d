// The person at the PC answering polkit's administrator prompts, for the installed Host tests: a
// polkit authentication agent of the login session SESSION on the system bus, which it must run
// in (polkitd takes an agent only for its own session). Each prompt that polkitd asks of it waits
// for the next answer read from the FIFO ANSWERS, one a line, kept until a prompt comes:
// "allow" (an administrator authenticated: the first identity polkitd offered, answered for as
// root answers, which is what polkit's own helper does after PAM), "dismiss" (the prompt closed)
// or "refuse" (it ended without an authentication).
//
// usage: velmora-test-polkit-agent SESSION ANSWERS
// Lines on standard output: "registered", then for each prompt "prompt ACTION<TAB>MESSAGE" and
// what answered it ("allowed", "dismissed", "refused"), or "cancelled" when polkitd withdrew it.

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace {

constexpr const char* kPath = "/com/velmora/test/PolkitAgent";
constexpr const char* kAuthority = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";

struct Prompt {
    sd_bus_message* call = nullptr;  // the BeginAuthentication still to be answered
    std::string cookie;
    std::string identity_kind;
    std::uint32_t identity_uid = 0;
};

struct Agent {
    sd_bus* bus = nullptr;
    std::optional<Prompt> prompt;
    std::deque<std::string> answers;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The first identity of the a(sa{sv}) at the message's read position: its kind and "uid".
int read_first_identity(sd_bus_message* m, Prompt& p) {
    int r = sd_bus_message_enter_container(m, 'a', "(sa{sv})");
    if (r < 0) return r;
    r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
    if (r <= 0) return r < 0 ? r : -EINVAL;
    const char* kind = nullptr;
    if ((r = sd_bus_message_read(m, "s", &kind)) < 0) return r;
    p.identity_kind = kind;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        if (std::strcmp(key, "uid") == 0) {
            if ((r = sd_bus_message_read(m, "v", "u", &p.identity_uid)) < 0) return r;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    return r;
}

int begin_authentication(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* agent = static_cast<Agent*>(data);
    const char* action = nullptr;
    const char* message = nullptr;
    const char* icon = nullptr;
    int r = sd_bus_message_read(m, "sss", &action, &message, &icon);
    if (r >= 0) r = sd_bus_message_skip(m, "a{ss}");
    const char* cookie = nullptr;
    if (r >= 0) r = sd_bus_message_read(m, "s", &cookie);
    Prompt p;
    if (r >= 0) r = read_first_identity(m, p);
    if (r < 0) return sd_bus_error_set_errno(error, r);
    if (agent->prompt) return sd_bus_error_set(error, "org.freedesktop.PolicyKit1.Error.Failed", "a prompt is open");
    p.cookie = cookie;
    p.call = sd_bus_message_ref(m);
    agent->prompt = std::move(p);
    say(std::string("prompt ") + action + "\t" + message);
    return 1;  // answered later
}

int cancel_authentication(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* agent = static_cast<Agent*>(data);
    const char* cookie = nullptr;
    if (int r = sd_bus_message_read(m, "s", &cookie); r < 0) return r;
    if (agent->prompt && agent->prompt->cookie == cookie) {
        sd_bus_reply_method_errorf(agent->prompt->call, "org.freedesktop.PolicyKit1.Error.Cancelled", "withdrawn");
        sd_bus_message_unref(agent->prompt->call);
        agent->prompt.reset();
        say("cancelled");
    }
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("BeginAuthentication", "sssa{ss}sa(sa{sv})", "", begin_authentication, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CancelAuthentication", "s", "", cancel_authentication, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The open prompt answered with the first queued answer, when both are there.
int answer(Agent& agent) {
    if (!agent.prompt || agent.answers.empty()) return 0;
    const std::string how = agent.answers.front();
    agent.answers.pop_front();
    Prompt p = std::move(*agent.prompt);
    agent.prompt.reset();
    int r = 0;
    if (how == "allow") {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        r = sd_bus_call_method(agent.bus, kAuthority, kAuthorityPath, "org.freedesktop.PolicyKit1.Authority",
                               "AuthenticationAgentResponse2", &error, nullptr, "us(sa{sv})", 0u, p.cookie.c_str(),
                               p.identity_kind.c_str(), 1, "uid", "u", p.identity_uid);
        if (r < 0) say(std::string("response failed: ") + (error.message != nullptr ? error.message : std::strerror(-r)));
        sd_bus_error_free(&error);
        if (r >= 0) r = sd_bus_reply_method_return(p.call, "");
        say("allowed");
    } else if (how == "dismiss") {
        r = sd_bus_reply_method_errorf(p.call, "org.freedesktop.PolicyKit1.Error.Cancelled", "dismissed");
        say("dismissed");
    } else {
        r = sd_bus_reply_method_return(p.call, "");
        say("refused");
    }
    sd_bus_message_unref(p.call);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora-test-polkit-agent SESSION ANSWERS\n");
        return 2;
    }
    const int answers = ::open(argv[2], O_RDWR | O_NONBLOCK | O_CLOEXEC);  // never at its end
    if (answers < 0) {
        std::perror(argv[2]);
        return 1;
    }
    Agent agent;
    int r = sd_bus_open_system(&agent.bus);
    if (r >= 0) r = sd_bus_add_object_vtable(agent.bus, nullptr, kPath, "org.freedesktop.PolicyKit1.AuthenticationAgent",
                                             kVtable, &agent);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0)
        r = sd_bus_call_method(agent.bus, kAuthority, kAuthorityPath, "org.freedesktop.PolicyKit1.Authority",
                               "RegisterAuthenticationAgent", &error, nullptr, "(sa{sv})ss", "unix-session", 1,
                               "session-id", "s", argv[1], "C", kPath);
    if (r < 0) {
        std::fprintf(stderr, "could not register: %s\n", error.message != nullptr ? error.message : std::strerror(-r));
        return 1;
    }
    say("registered");
    std::string pending;
    for (;;) {
        while ((r = sd_bus_process(agent.bus, nullptr)) > 0) {
        }
        if (r < 0) {
            std::fprintf(stderr, "bus: %s\n", std::strerror(-r));
            return 1;
        }
        if (answer(agent) < 0) return 1;
        pollfd fds[2] = {{sd_bus_get_fd(agent.bus), static_cast<short>(sd_bus_get_events(agent.bus)), 0},
                         {answers, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
        if ((fds[1].revents & POLLIN) != 0) {
            char buffer[256];
            for (ssize_t n; (n = ::read(answers, buffer, sizeof buffer)) > 0;) pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                agent.answers.push_back(pending.substr(0, end));
        }
    }
}
