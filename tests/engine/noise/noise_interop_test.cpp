// Interoperability with an independent Noise implementation: Debian's
// python3-dissononce, run as a child process (tests/support/noise_peer.py)
// over a socket pair. XX in both roles with payloads, pinning and transport
// messages both ways; N one-way in both roles.
//
// The interpreter is /usr/bin/python3 (where Debian installs dissononce), or
// $VELMORA_PYTHON. A missing interpreter or module fails these tests.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "noise_test_support.hpp"
#include "support/length_prefix.hpp"
#include "support/process.hpp"

// Each test starts a child process, swaps static keys as the pattern requires, then steps a
// HandshakeState while frames go to and from the child. Once the handshake ends, the two handshake
// hashes are compared, split() yields a Transport, and messages of several sizes are sealed by one
// implementation and opened by the other. Frames carry a length but no type, so sends and receives
// must keep the exact order the child expects. A call out of place leaves both ends waiting or
// reads the wrong frame. A failed assertion leaves the test early, and the peer object's
// destructor then kills the child.
extern char** environ;

namespace velmora::noise {
namespace {

using test::bytes;
using test::make;
using test::new_key_pair;

// Applies to each wait for data, not to a whole frame or test, so a peer that keeps sending bytes
// restarts it.
constexpr int kReadTimeoutMs = 60000;  // only so a stuck peer cannot hang the run
constexpr const char* kPrologue = "velmora interop";

// The pattern repeats every 251 bytes, so it does not line up with power-of-two blocks: byte 250
// is 250, byte 251 is 0 and byte 256 is 5. The peer must build the same sequence, because the N
// responder test compares its messages with this one.
std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

std::vector<std::uint8_t> reversed(std::vector<std::uint8_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
}

// The dissononce peer: a child process speaking length-prefixed frames.
class Peer {
public:
    // A constructor cannot use ASSERT macros, so a failure is stored in error_ and START_PEER
    // checks it afterwards.
    explicit Peer(const std::string& mode) {
        int fds[2];
        // Close-on-exec keeps the child from inheriting the parent's end of the pair. The dup2
        // actions below clear the flag on the copies, so those survive the exec.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            error_ = std::string("socketpair: ") + std::strerror(errno);
            return;
        }
        fd_ = fds[0];
        const std::string interpreter = velmora::test::python();
        const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/support/noise_peer.py";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // One socket serves as the child's stdin and stdout. Its stderr is left inherited, so
        // Python tracebacks land in the test output, where the RECV failure message points.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> args = {interpreter, script, mode, kPrologue};
        // argv holds raw pointers into the strings of args, so args must stay unchanged and alive
        // until posix_spawn returns.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // posix_spawn returns the error number instead of setting errno, and leaves the pid
        // unspecified on failure, hence the reset to -1. A missing Python module is not caught
        // here: the interpreter starts, then exits, and the first RECV fails.
        if (rc != 0) {
            pid_ = -1;
            error_ = "cannot start " + interpreter + " (" + std::strerror(rc) +
                     "); these tests need Debian's python3 with python3-dissononce";
        }
    }

    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
        // The guard matters because kill() with pid -1 would signal every process the user may
        // signal. It also skips a child that finish() has already reaped.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A copy would close the same descriptor and kill the same child twice.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& start_error() const { return error_; }

    ::testing::AssertionResult send(std::span<const std::uint8_t> data) {
        // Header and payload go into one buffer, so a single loop handles partial writes of
        // either. Empty data still produces a 4-byte frame.
        std::vector<std::uint8_t> frame(4 + data.size());
        const auto header = velmora::test::length_prefix(static_cast<std::uint32_t>(data.size()));
        std::copy(header.begin(), header.end(), frame.begin());
        std::copy(data.begin(), data.end(), frame.begin() + 4);
        std::size_t done = 0;
        while (done < frame.size()) {
            // MSG_NOSIGNAL turns a write to a dead peer into an EPIPE error, where SIGPIPE would
            // end the whole test program.
            const ssize_t w = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return ::testing::AssertionFailure() << "peer went away: " << std::strerror(errno);
            done += static_cast<std::size_t>(w);
        }
        return ::testing::AssertionSuccess();
    }

    // Empty on end of stream or timeout; `ok` tells them apart from an empty frame.
    std::vector<std::uint8_t> recv(bool& ok) {
        // Stays false on every early return and becomes true only after the full payload has
        // arrived.
        ok = false;
        std::array<std::uint8_t, 4> header{};
        if (!read_exact(header.data(), header.size())) return {};
        const std::size_t n = velmora::test::read_length_prefix(header);
        // Caps a garbled length at 1 MiB before memory is allocated for it. The largest Noise
        // message is 65535 bytes, far below the cap.
        if (n > 1 << 20) return {};
        std::vector<std::uint8_t> data(n);
        // With n == 0 this succeeds without polling, so an empty frame gives an empty vector and
        // ok == true.
        if (!read_exact(data.data(), n)) return {};
        ok = true;
        return data;
    }

    // The peer's exit status after we close our end (-1 if it died otherwise).
    int finish() {
        ::shutdown(fd_, SHUT_WR);
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        // The pid is reaped and the system may reuse it, so the destructor must no longer signal
        // it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool read_exact(std::uint8_t* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, kReadTimeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            // Zero means the timeout passed. A peer that hung up still makes poll() return a ready
            // descriptor, and the read below then returns 0 and ends the loop.
            if (ready <= 0) return false;
            const ssize_t r = ::read(fd_, out + done, n - done);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }

    int fd_ = -1;
    pid_t pid_ = -1;
    std::string error_;
};

// Declares var and var_ok in the caller's scope, so it cannot be wrapped in a block, and each name
// must be new in that scope. ASSERT_TRUE returns from the enclosing function, which must therefore
// return void.
#define RECV(peer, var)                                                               \
    bool var##_ok = false;                                                            \
    const std::vector<std::uint8_t> var = (peer).recv(var##_ok);                     \
    ASSERT_TRUE(var##_ok) << "no frame from the dissononce peer (see its stderr above)"

#define START_PEER(name, mode)                   \
    Peer name(mode);                             \
    ASSERT_EQ(name.start_error(), std::string{})

// The peer answers each message with the plaintext reversed and sealed under the other direction's
// key, which shows it really decrypted the bytes and did not echo them. For size 1000 the last
// byte is 999 % 251 = 246, so the reply must begin with 246. A fatal failure returns from this
// helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void exchange_transport_messages(Peer& peer, Transport& transport) {
    // 65519 is the largest plaintext: with the 16-byte tag it fills the 65535-byte Noise limit.
    // Size 0 is sent as a bare tag.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{65519}}) {
        SCOPED_TRACE(size);
        const auto plain = pattern_bytes(size);
        auto sealed = transport.encrypt(plain);
        ASSERT_TRUE(sealed) << sealed.error().chain();
        ASSERT_TRUE(peer.send(*sealed));
        RECV(peer, reply);
        EXPECT_EQ(transport.decrypt(reply), reversed(plain));
    }
}

TEST(NoiseInterop, OurXXInitiatorWithDissononceResponder) {
    START_PEER(peer, "xx-responder");
    const KeyPair own = new_key_pair();
    // The peer reports its static key outside the handshake, which gives an independent value to
    // compare with the one XX delivers. The size check keeps the later std::equal within 32 bytes.
    RECV(peer, their_key);
    ASSERT_EQ(their_key.size(), 32u);
    ASSERT_TRUE(peer.send(own.public_key));

    HandshakeState hs = make(test::xx_config(Role::initiator, own, kPrologue));
    auto m1 = hs.write_message(bytes("hello from velmora"));
    ASSERT_TRUE(m1);
    ASSERT_TRUE(peer.send(*m1));
    RECV(peer, m2);
    // The peer quotes the payload it read, so this one check covers both its reading of message 1
    // and our reading of message 2.
    EXPECT_EQ(hs.read_message(m2), bytes("dissononce saw: hello from velmora"));
    // Pinning: the key is known before message 3 commits to anything.
    ASSERT_TRUE(hs.remote_static());
    EXPECT_TRUE(std::equal(their_key.begin(), their_key.end(), hs.remote_static()->begin()));
    auto m3 = hs.write_message(bytes("velmora payload 3"));
    ASSERT_TRUE(m3);
    ASSERT_TRUE(peer.send(*m3));

    RECV(peer, their_hash);
    // The handshake hash covers the prologue, the keys and the messages, so equal values mean both
    // sides saw the same transcript.
    EXPECT_TRUE(std::equal(their_hash.begin(), their_hash.end(), hs.handshake_hash().begin()));
    auto transport = hs.split();
    ASSERT_TRUE(transport);
    // The peer speaks first after the handshake, at nonce 0 of its direction. This message must be
    // opened before the exchange, whose replies use nonces 1 to 4.
    RECV(peer, first);
    EXPECT_EQ(transport->decrypt(first), bytes("dissononce saw: velmora payload 3"));
    ASSERT_NO_FATAL_FAILURE(exchange_transport_messages(peer, *transport));
    // A sealed message has at least its 16-byte tag, so a zero-length frame cannot be mistaken for
    // one.
    ASSERT_TRUE(peer.send({}));
    EXPECT_EQ(peer.finish(), 0);
}

TEST(NoiseInterop, DissononceXXInitiatorWithOurResponder) {
    START_PEER(peer, "xx-initiator");
    const KeyPair own = new_key_pair();
    RECV(peer, their_key);
    ASSERT_EQ(their_key.size(), 32u);
    ASSERT_TRUE(peer.send(own.public_key));

    HandshakeState hs = make(test::xx_config(Role::responder, own, kPrologue));
    RECV(peer, m1);
    EXPECT_EQ(hs.read_message(m1), bytes("hello from dissononce"));
    auto m2 = hs.write_message(bytes("velmora saw: hello from dissononce"));
    ASSERT_TRUE(m2);
    ASSERT_TRUE(peer.send(*m2));
    RECV(peer, m3);
    // The nested quotes show that payloads 2 and 3 were both decrypted correctly along the way.
    EXPECT_EQ(hs.read_message(m3), bytes("dissononce saw: velmora saw: hello from dissononce"));
    // As responder we learn the initiator's static key from message 3, so this check can come no
    // earlier.
    ASSERT_TRUE(hs.remote_static());
    EXPECT_TRUE(std::equal(their_key.begin(), their_key.end(), hs.remote_static()->begin()));

    RECV(peer, their_hash);
    EXPECT_TRUE(std::equal(their_hash.begin(), their_hash.end(), hs.handshake_hash().begin()));
    auto transport = hs.split();
    ASSERT_TRUE(transport);
    ASSERT_NO_FATAL_FAILURE(exchange_transport_messages(peer, *transport));
    ASSERT_TRUE(peer.send({}));
    EXPECT_EQ(peer.finish(), 0);
}

TEST(NoiseInterop, OurNInitiatorWithDissononceResponder) {
    START_PEER(peer, "n-responder");
    RECV(peer, their_key);
    ASSERT_EQ(their_key.size(), 32u);
    // N needs the responder's static key before its single message can be written. The initiator
    // has no static key, so nothing is sent back to the peer.
    PublicKey responder{};
    std::copy(their_key.begin(), their_key.end(), responder.begin());

    HandshakeState hs = make(test::n_initiator_config(responder, kPrologue));
    auto m = hs.write_message(bytes("sealed password"));
    ASSERT_TRUE(m);
    ASSERT_TRUE(peer.send(*m));
    RECV(peer, payload);
    EXPECT_EQ(payload, bytes("sealed password"));
    RECV(peer, their_hash);
    EXPECT_TRUE(std::equal(their_hash.begin(), their_hash.end(), hs.handshake_hash().begin()));

    auto transport = hs.split();
    ASSERT_TRUE(transport);
    for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{65519}}) {
        SCOPED_TRACE(size);
        auto sealed = transport->encrypt(pattern_bytes(size));
        ASSERT_TRUE(sealed);
        ASSERT_TRUE(peer.send(*sealed));
        // N transport runs one way, so the peer returns the opened plaintext as an ordinary frame.
        // For size 0 that frame is empty, and only the ok flag tells it from a failure.
        RECV(peer, plain);
        EXPECT_EQ(plain, pattern_bytes(size));
    }
    ASSERT_TRUE(peer.send({}));
    EXPECT_EQ(peer.finish(), 0);
}

TEST(NoiseInterop, DissononceNInitiatorWithOurResponder) {
    START_PEER(peer, "n-initiator");
    const KeyPair own = new_key_pair();
    // The peer encrypts to this key, so it must arrive before the peer can write its message.
    ASSERT_TRUE(peer.send(own.public_key));

    HandshakeState hs = make(test::n_responder_config(own, kPrologue));
    RECV(peer, m);
    EXPECT_EQ(hs.read_message(m), bytes("sealed by dissononce"));
    RECV(peer, their_hash);
    EXPECT_TRUE(std::equal(their_hash.begin(), their_hash.end(), hs.handshake_hash().begin()));

    auto transport = hs.split();
    ASSERT_TRUE(transport);
    for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{65519}}) {
        SCOPED_TRACE(size);
        RECV(peer, sealed);
        EXPECT_EQ(transport->decrypt(sealed), pattern_bytes(size));
    }
    // The sender closes the sequence, so here the empty frame comes from the peer. RECV has
    // already ruled out a timeout or a closed stream.
    RECV(peer, end);
    EXPECT_TRUE(end.empty());
    EXPECT_EQ(peer.finish(), 0);
}

}  // namespace
}  // namespace velmora::noise
