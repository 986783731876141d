// The session handshake and channel against an independent Noise
// implementation: Debian's python3-dissononce (tests/support/noise_peer.py) as
// the Host for our Viewer and as the Viewer for our Host, over a socket pair
// in the peer's framing. Before the handshake the two swap their static public
// keys in clear, so each can pin the other's; the peer sends non-empty
// handshake payloads (which ours ignore), its handshake hash in clear, and
// answers each channel message with the reversed plaintext.
//
// The interpreter is /usr/bin/python3 (where Debian installs dissononce), or
// $VELMORA_PYTHON. A missing interpreter or module fails these tests.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/core/base64.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/transport/handshake.hpp"
#include "framed_stream.hpp"
#include "static_keys.hpp"
#include "support/async.hpp"
#include "support/process.hpp"

extern char** environ;

namespace velmora::transport::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSession = "interop-session-7";

// The peer as a child process on one end of a socket pair; ours is a FramedStream.
class Dissononce {
public:
    Dissononce(asio::io_context& io, const std::string& mode) : stream_(FramedStream::Socket(io)) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
        stream_.socket().assign(asio::local::stream_protocol(), fds[0]);
        const std::string interpreter = velmora::test::python();
        std::vector<std::string> args = {interpreter, std::string(VELMORA_SOURCE_DIR) + "/tests/support/noise_peer.py",
                                         mode, std::string(kSession)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const int rc = ::posix_spawn(&pid_, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + interpreter + " (" + std::strerror(rc) +
                                     "); these tests need Debian's python3 with python3-dissononce");
        }
    }
    ~Dissononce() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Dissononce(const Dissononce&) = delete;
    Dissononce& operator=(const Dissononce&) = delete;

    FramedStream& stream() { return stream_; }

    // Its exit status once our end is closed (-1 when it had to be killed).
    int finish() {
        boost::system::error_code ignored;
        stream_.socket().shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    FramedStream stream_;
    pid_t pid_ = -1;
};

Packet raw_key(const StaticKeyPair& keys) { return *base64::decode(keys.public_key); }

// Session packets of each size class, the largest at the limit.
std::vector<Packet> session_packets() {
    std::vector<Packet> out;
    out.push_back(*session::json_packet(session::host_message("ready")));
    Packet frame(2 * session::kVideoChunk, 0);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31);
    auto chunks = session::video_frame_packets(std::nullopt, 1, frame);
    out.insert(out.end(), chunks->begin(), chunks->end());
    out.push_back({});
    return out;
}

class DissononceSession : public ::testing::Test {
protected:
    // The peer's static key, after giving it ours.
    Packet swap_keys(Dissononce& peer, const StaticKeyPair& ours) {
        auto theirs = runtime.run(read_packet(peer.stream()));
        EXPECT_TRUE(theirs) << theirs.error().chain();
        EXPECT_TRUE(runtime.run(write_packet(peer.stream(), raw_key(ours))));
        return theirs ? *theirs : Packet{};
    }

    Packet read_clear(Dissononce& peer) {
        auto p = runtime.run(read_packet(peer.stream()));
        EXPECT_TRUE(p) << p.error().chain();
        return p ? *p : Packet{};
    }

    // Each packet through the channel; the peer answers with it reversed.
    void exchange(Dissononce& peer, NoiseChannel& channel) {
        for (const Packet& p : session_packets()) {
            SCOPED_TRACE(p.size());
            auto sealed = channel.encrypt(p);
            ASSERT_TRUE(sealed);
            ASSERT_TRUE(runtime.run(write_packet(peer.stream(), *sealed)));
            auto reply = channel.decrypt(read_clear(peer));
            ASSERT_TRUE(reply) << reply.error().chain();
            EXPECT_TRUE(std::equal(p.rbegin(), p.rend(), reply->begin(), reply->end()));
        }
        ASSERT_TRUE(runtime.run(write_packet(peer.stream(), Packet{})));  // the peer's end
    }

    testing::Runtime runtime;
    StaticKeyPair ours = new_keys();
};

TEST_F(DissononceSession, OurViewerWithTheirHost) {
    Dissononce peer(runtime.io(), "xx-responder");
    const Packet theirs = swap_keys(peer, ours);
    ASSERT_EQ(theirs.size(), 32u);
    auto channel = runtime.run(noise_handshake(peer.stream(), true, ours, base64::encode(theirs), session_prologue(kSession)));
    ASSERT_TRUE(channel) << channel.error().chain();
    EXPECT_EQ(sizes(peer.stream()), (std::vector<std::size_t>{32, 32, 64})) << "key, message 1, message 3";

    EXPECT_EQ(read_clear(peer).size(), 32u);  // its handshake hash
    // It read our empty payload of message 3 and says so through the channel.
    auto said = channel->decrypt(read_clear(peer));
    ASSERT_TRUE(said) << said.error().chain();
    EXPECT_EQ(std::string(said->begin(), said->end()), "dissononce saw: ");
    exchange(peer, *channel);
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(DissononceSession, OurHostWithTheirViewer) {
    Dissononce peer(runtime.io(), "xx-initiator");
    const Packet theirs = swap_keys(peer, ours);
    ASSERT_EQ(theirs.size(), 32u);
    // Its messages 1 and 3 carry payloads; ours ignores them.
    auto channel = runtime.run(noise_handshake(peer.stream(), false, ours, base64::encode(theirs), session_prologue(kSession)));
    ASSERT_TRUE(channel) << channel.error().chain();
    EXPECT_EQ(sizes(peer.stream()), (std::vector<std::size_t>{32, 96}));
    EXPECT_EQ(read_clear(peer).size(), 32u);
    exchange(peer, *channel);
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(DissononceSession, OurViewerRefusesAnotherHostBeforeMessage3) {
    Dissononce peer(runtime.io(), "xx-responder");
    swap_keys(peer, ours);
    auto channel = runtime.run(noise_handshake(peer.stream(), true, ours, new_keys().public_key, session_prologue(kSession)));
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().message(), kHostKeyMismatch);
    EXPECT_EQ(sizes(peer.stream()), (std::vector<std::size_t>{32, 32}));
    EXPECT_EQ(peer.finish(), 1) << "the peer waited for a message 3 that never came";
}

TEST_F(DissononceSession, OurHostRefusesAnotherViewer) {
    Dissononce peer(runtime.io(), "xx-initiator");
    swap_keys(peer, ours);
    auto channel = runtime.run(noise_handshake(peer.stream(), false, ours, new_keys().public_key, session_prologue(kSession)));
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().message(), kViewerKeyMismatch);
    EXPECT_EQ(sizes(peer.stream()), (std::vector<std::size_t>{32, 96}));
}

}  // namespace
}  // namespace velmora::transport::test
