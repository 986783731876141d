/*
 * Runs QUIC over one UDP socket, with ngtcp2 for the protocol and GnuTLS for the handshake, and
 * tracks one bidirectional stream per connection. EndpointState reads datagrams and finds their
 * connection by connection ID; ConnectionState feeds them to the library, whose callbacks update
 * its fields and wake waiting coroutines. Output goes the other way: flush lets the library write
 * queued chunks as packets into the endpoint's shared batch, which send_batch passes to the
 * kernel. None of this state is locked, so it has to be used from the endpoint's executor, one
 * handler at a time. Connection and Endpoint are handles that close what they own.
 */
#include "engine/direct/quic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <deque>
#include <map>

#include "engine/core/base64.hpp"
#include "engine/core/random.hpp"

namespace velmora::direct {
namespace {

using transport::use_tuple;

// Length of the connection IDs this end issues. Packets after the handshake do not carry the
// length of their ID, so on_datagram has to pass this value to the decoder, and an ID of another
// length would not be found.
constexpr std::size_t kCidLength = 16;
constexpr std::size_t kMaxDatagram = 1452;
// Packets one connection writes before the runtime gets a turn (to read the
// acknowledgements that open the congestion window again).
constexpr int kPacketsPerTurn = 512;
// Outgoing packets of one size to one address leave in one system call (UDP
// segmentation offload): at most this many, in a buffer a UDP datagram can hold.
constexpr std::size_t kSegmentsPerSend = 64;
constexpr std::size_t kSendBuffer = 65000;
// The largest datagram even where the link holds more (loopback): what one
// batch buffer holds. A connection's first packets are padded to it, which on
// such a link costs less than the smaller packets would after.
constexpr std::size_t kMaxLinkDatagram = kSendBuffer;
constexpr std::size_t kVecsPerPacket = 8;  // queued chunks one packet may take bytes from
// Incoming datagrams are read this many at a time; each slot holds what the
// kernel may hand over coalesced (UDP receive offload).
constexpr std::size_t kReceiveSlots = 16;
constexpr std::size_t kReceiveSlot = 65536;
// Socket buffers asked for (the kernel caps them at its limits): a window of
// packets in flight must not be dropped at either end's socket.
constexpr int kSocketBuffer = 8 << 20;
// QUIC runs on TLS 1.3 alone, so the other versions are removed, and TLS 1.3's middlebox
// compatibility mode is switched off because QUIC does not use it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Nanoseconds of the steady clock, the unit ngtcp2 counts in. start_timer turns the library's
// deadlines back into time points of the same clock, so the two have to stay on one clock.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
}

// A view of the caller's bytes without a copy, good for lookups while those bytes live. by_cid
// compares with std::less<>, so find takes it directly; storing a key needs a std::string, as in
// register_cid.
std::string_view cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string_view(reinterpret_cast<const char*>(data), len);
}

Error tls_error(int rv) { return Error(std::string("TLS configuration failed: ") + gnutls_strerror(rv)); }

void fill_random(std::uint8_t* out, std::size_t n) {
    if (!random_bytes(std::span(out, n))) std::abort();  // the kernel's source does not fail once it served
}

// An ngtcp2_cid holds at most 20 bytes and the length is not checked here; the callers pass 16 and
// 18.
ngtcp2_cid random_cid(std::size_t len) {
    ngtcp2_cid cid{};
    cid.datalen = len;
    fill_random(cid.data, len);
    return cid;
}

std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
    const std::string b64 = base64::encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // PEM text has lines of 64 characters. For 100 characters of base64 this gives a line of 64
    // and one of 36, since substr stops at the end.
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

// A wake-up for coroutines waiting on connection or endpoint state.
class Signal {
public:
    // The timer's deadline is the end of time, so in practice a wait ends through notify, which
    // cancels it.
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(use_tuple); }
    // Wakes the coroutines that wait right now and leaves no trace for later ones. Callers
    // therefore test their condition before they wait and again after waking, and because they
    // share one executor no change can slip in between test and wait.
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace

namespace detail {

struct ServerCredentials {
    gnutls_certificate_credentials_t cred = nullptr;
    // cred stays null when the allocation failed, and then there is nothing to free.
    ~ServerCredentials() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

struct ClientCredentials {
    gnutls_certificate_credentials_t cred = nullptr;
    ~ClientCredentials() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

// Kept alive by the Endpoint handle, by its running coroutines and by the endpoint pointer in each
// connection. live points back at the open connections, which makes a cycle; mark_closed breaks it
// by taking the connection out.
struct EndpointState : std::enable_shared_from_this<EndpointState> {
    EndpointState(asio::any_io_executor ex, udp::socket s, std::shared_ptr<const ServerConfig> srv)
        : executor(ex), socket(std::move(s)), server(std::move(srv)), incoming_signal(ex) {}

    void on_datagram(const std::uint8_t* data, std::size_t size, const sockaddr* from, socklen_t from_len);
    void receive_loop();
    // Sends one datagram at once, outside the batch (a connection close); a
    // full socket drops it, as the network may.
    void send(const std::uint8_t* data, std::size_t size, const ngtcp2_addr& to) {
        ::sendto(socket.native_handle(), data, size, MSG_DONTWAIT, to.addr, to.addrlen);
    }
    // The batch: where the next packet is written, and taking the `n` bytes
    // just written there. A packet that cannot join the batch (another size
    // or address) sends the batch before it.
    std::uint8_t* batch_tail() { return batch.data() + batch_used; }
    // Whether a packet of `next` bytes might not fit. At 1452 bytes the buffer is the limit: 44
    // packets take 63888 bytes and a 45th would pass 65000. The count of 64 is reached first only
    // with packets of up to 1015 bytes.
    bool batch_full(std::size_t next) const {
        return batch_count == kSegmentsPerSend || batch_used + next > batch.size();
    }
    void add_to_batch(std::size_t n, const ngtcp2_addr& to);
    // Sends the batch; false when the socket is full, the batch then waits
    // for room and `blocked` holds every connection's output until it left.
    bool send_batch();
    void flush_pending();
    void shutdown();

    asio::any_io_executor executor;
    udp::socket socket;
    udp::endpoint local;
    // The same address as `local`, in the raw form that the library's paths point to.
    sockaddr_storage local_sa{};
    socklen_t local_len = 0;
    std::shared_ptr<const ServerConfig> server;
    // Several IDs lead to one connection. The pointers are weak, so an entry here does not keep a
    // connection alive; live does that.
    std::map<std::string, std::weak_ptr<ConnectionState>, std::less<>> by_cid;
    // Connections that read packets in this round of datagrams: they write
    // their answers (acknowledgements above all) once the round is read.
    std::vector<std::shared_ptr<ConnectionState>> pending;
    std::vector<std::shared_ptr<ConnectionState>> flushing;

    std::vector<std::uint8_t> batch = std::vector<std::uint8_t>(kSendBuffer);
    std::size_t batch_used = 0;
    std::size_t batch_count = 0;
    // Size of the batch's first packet. Every packet but the last has exactly this size, since the
    // kernel cuts the buffer at this stride and send_batch computes offsets from it.
    std::size_t batch_segment = 0;
    sockaddr_storage batch_to{};
    socklen_t batch_to_len = 0;
    bool segmentation = true;  // until the kernel refuses UDP_SEGMENT
    bool blocked = false;
    std::vector<std::shared_ptr<ConnectionState>> live;  // every open connection, for the shutdown
    // Connections a client has begun and accept has not yet handed out; their handshake may still
    // be running.
    std::deque<std::shared_ptr<ConnectionState>> incoming;
    Signal incoming_signal;
    // Set once and not cleared again. Coroutines test it after a wait, since shutdown may have run
    // in the meantime.
    bool shut = false;
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
    ConnectionState(std::shared_ptr<EndpointState> e, bool is_server)
        : endpoint(std::move(e)), server(is_server), timer(endpoint->executor), signal(endpoint->executor) {
        // The way from a TLS session back to its QUIC connection: the session pointer holds &ref,
        // and the crypto helpers call get_conn on it. Because ref stores `this`, the object must
        // stay at one address.
        ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnectionState*>(r->user_data)->conn; };
        ref.user_data = this;
    }
    ~ConnectionState() {
        // The connection goes before the TLS session it has as its native handle. Either can be
        // null when setting up stopped early.
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
    }

    Status init_tls(gnutls_certificate_credentials_t cred, std::string_view alpn_name, const char* server_name);
    void start_timer();
    void read_packet(const std::uint8_t* data, std::size_t size, const ngtcp2_path& path);
    void flush();
    void schedule_flush();
    void rearm();
    void on_expiry();
    void fail(Error e, const ngtcp2_connection_close_error* ccerr);
    void write_close(const ngtcp2_connection_close_error& ccerr);
    void mark_closed(std::optional<Error> why);
    void register_cid(const ngtcp2_cid& cid);
    void consumed(std::size_t n);
    // Bytes queued and not yet acknowledged, those not yet sent included. acked <= passed <=
    // written holds throughout, so the difference does not wrap.
    std::uint64_t unacked() const { return written - acked; }

    std::shared_ptr<EndpointState> endpoint;
    bool server;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::string alpn;
    Fingerprint pin{};
    // Set for client connections in connect. Without it verify_pinned refuses the certificate, so
    // a zeroed pin is not compared by accident.
    bool pinned = false;
    std::uint64_t send_window = 0;
    // Set by shape_for_peer before the library's connection is created, as the settings are built
    // from it. flush also uses it as the room one packet may take.
    std::size_t max_datagram = kMaxDatagram;
    bool paced = true;
    sockaddr_storage local_sa{}, remote_sa{};
    socklen_t local_len = 0, remote_len = 0;
    udp::endpoint remote;
    // The keys this connection has in by_cid, so that mark_closed can remove them without walking
    // the whole map.
    std::vector<std::string> cids;

    bool handshake_done = false;
    bool closed = false;
    // A posted flush has not run yet; further requests until then are covered by it.
    bool flush_posted = false;
    bool in_pending = false;  // in the endpoint's list of connections to flush
    std::optional<Error> error;  // why the connection ended, when it was no plain close
    std::optional<Error> certificate_error;
    // The peer's close code and reason, filled in when its close arrives; it stays empty when this
    // side closed or the connection timed out.
    std::optional<PeerClose> peer;

    // -1 until a stream is opened or accepted; real stream IDs start at 0.
    std::int64_t stream = -1;
    bool stream_blocked = false;
    std::optional<Error> stream_error;
    // Sent data stays here until the peer acknowledged it: the library keeps
    // pointers into it for retransmission.
    std::deque<std::vector<std::uint8_t>> chunks;
    // With chunks of 100 and 50 bytes and 120 passed, send_chunk is 1, send_base 100, and the next
    // byte is chunks[1][20]. An acknowledgement up to 100 drops the first chunk: chunks_base
    // becomes 100, send_chunk 0, and send_base stays 100.
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
    std::size_t send_chunk = 0;     // the chunk the next unsent byte is in
    std::uint64_t send_base = 0;    // stream offset of chunks[send_chunk][0]
    std::uint64_t passed = 0;       // bytes handed to the library
    std::uint64_t written = 0;      // bytes queued by the application
    std::uint64_t acked = 0;
    // Bytes before inbox_pos have been read already; read_exact removes them now and then rather
    // than at each read.
    std::vector<std::uint8_t> inbox;
    std::size_t inbox_pos = 0;
    // A reader waiting with the inbox empty: arriving bytes go straight into
    // its buffer, the rest to the inbox.
    std::span<std::uint8_t> reader_out;
    std::size_t reader_got = 0;
    bool fin = false;

    asio::steady_timer timer;
    ngtcp2_tstamp expiry = UINT64_MAX;  // the library's next deadline
    ngtcp2_tstamp armed = UINT64_MAX;   // the deadline the timer waits for
    Signal signal;
};

}  // namespace detail

namespace {

using detail::ConnectionState;
using detail::EndpointState;

ConnectionState* state_of(void* user_data) { return static_cast<ConnectionState*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

// The peer may switch to a new ID at any time after it was issued, so the ID is registered before
// the packet that announces it can leave.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user_data) {
    cid->datalen = len;
    fill_random(cid->data, len);
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    state_of(user_data)->register_cid(*cid);
    return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnectionState* s = state_of(user_data);
    const std::string_view key = cid_key(cid->data, cid->datalen);
    // The map and the connection's own key list change together, since mark_closed relies on the
    // list to clear the map.
    if (auto it = s->endpoint->by_cid.find(key); it != s->endpoint->by_cid.end()) s->endpoint->by_cid.erase(it);
    std::erase(s->cids, key);
    return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    ConnectionState* s = state_of(user_data);
    gnutls_datum_t selected{};
    // The handshake counts as done only if the agreed protocol is the configured one. Otherwise
    // the callback fails, and read_packet sees an error from the library and closes the
    // connection.
    if (gnutls_alpn_get_selected_protocol(s->tls, &selected) != 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != s->alpn)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    s->handshake_done = true;
    s->signal.notify();
    return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    ConnectionState* s = state_of(user_data);
    // Only the peer's one bidirectional stream is taken; the limits keep out any other.
    if (s->stream < 0 && (stream_id & 0x2) == 0) {
        // Bit 0x2 of a stream ID marks a unidirectional stream: IDs 0 and 1 pass the test, 2 and 3
        // do not. Once a stream is set, a later one does not replace it.
        s->stream = stream_id;
        s->signal.notify();
    }
    return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
    ConnectionState* s = state_of(user_data);
    if (stream_id != s->stream) return 0;
    std::size_t direct = 0;
    // Bytes may skip the inbox only while it is empty, or they would overtake older ones. With a
    // reader waiting for 10 bytes and 14 arriving, 10 go into its buffer and 4 into the inbox.
    // Several packets may arrive before the reader runs again; reader_got adds them up.
    if (s->inbox_pos == s->inbox.size() && s->reader_got < s->reader_out.size()) {
        direct = std::min(len, s->reader_out.size() - s->reader_got);
        std::memcpy(s->reader_out.data() + s->reader_got, data, direct);
        s->reader_got += direct;
    }
    // No flow control credit is given back here. That happens in consumed, once a reader has taken
    // the bytes, so a slow reader holds back the sender and bounds the inbox.
    if (direct < len) s->inbox.insert(s->inbox.end(), data + direct, data + len);
    // The end may be known while bytes still lie in the inbox, so read_exact empties that before
    // it looks at fin.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
    s->signal.notify();
    return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
    ConnectionState* s = state_of(user_data);
    if (stream_id != s->stream) return 0;
    s->acked = std::max(s->acked, offset + len);
    // A chunk is freed only when its last byte is acknowledged; with 99 of 100 bytes acknowledged
    // it stays, because the library may still point into it.
    while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
        s->chunks_base += s->chunks.front().size();
        s->chunks.pop_front();
        // Removing the front shifts the remaining chunks down by one. If the front was itself the
        // current send chunk it had been sent in full, so sending continues at the start of the
        // next one, which is the new chunks_base.
        if (s->send_chunk > 0)
            --s->send_chunk;
        else
            s->send_base = s->chunks_base;
    }
    // Wakes write_owned, which may be waiting for room in the send window.
    s->signal.notify();
    return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user_data, void*) {
    ConnectionState* s = state_of(user_data);
    if (stream_id == s->stream && !s->stream_error) s->stream_error = Error("The peer reset the direct stream");
    s->signal.notify();
    return 0;
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
    ConnectionState* s = state_of(user_data);
    // A close after the peer's end of stream is the normal finish and no error. An earlier error,
    // such as a reset, is kept because it says more.
    if (stream_id == s->stream && !s->fin && !s->stream_error) s->stream_error = Error(std::string(kStreamEnded));
    s->signal.notify();
    return 0;
}

// Called by GnuTLS during the client's handshake. The fingerprint of a single certificate decides;
// a longer chain is refused, and names, dates and issuers are not looked at. A nonzero result
// makes the handshake fail.
int verify_pinned(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* s = static_cast<ConnectionState*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    bool ok = chain != nullptr && count == 1 && s->pinned;
    if (ok) {
        const Fingerprint got = certificate_fingerprint(std::span(chain[0].data, chain[0].size));
        ok = constant_time_equal(std::span<const std::uint8_t>(got), std::span<const std::uint8_t>(s->pin));
    }
    if (ok) return 0;
    // Recorded here because the library reports just a general TLS failure; read_packet prefers
    // this error when it is set.
    s->certificate_error = Error(std::string(kCertificateRefused));
    return -1;
}

// Key handling and packet protection come from ngtcp2's GnuTLS helpers; random bytes, connection
// IDs and stream events go to the functions above. The two roles differ in how the first packet is
// handled, and a client also has to follow a retry.
ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_cid_cb;
    cb.remove_connection_id = remove_cid_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.stream_open = stream_open_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_close = stream_close_cb;
    return cb;
}

// Whether `peer` is this host or on a network of its own: no router between
// that could have a smaller MTU than the link.
bool on_own_network(const sockaddr_storage& peer) {
    // The caller has to make sure that the address is IPv4 or IPv6, as everything that is not IPv4
    // is read as IPv6.
    const bool v4 = peer.ss_family == AF_INET;
    const auto* want = v4 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr)
                          : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
    const std::size_t size = v4 ? 4 : 16;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed the peer counts as remote, which means ordinary datagram
    // sizes and pacing.
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP) || i->ifa_addr->sa_family != peer.ss_family)
            continue;
        const auto* own = v4 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                             : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        const auto* mask = v4 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr)
                              : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
        bool same = mask[0] != 0;  // a prefix of length 0 is no network of ours
        for (std::size_t b = 0; b < size && same; ++b) same = (own[b] & mask[b]) == (want[b] & mask[b]);
        found = same;
    }
    ::freeifaddrs(list);
    return found;
}

// For a peer on a network of our own: the largest datagram its link's MTU
// holds (at least the library's own size); none for any other peer, whose
// datagrams start at the library's size and grow by path MTU discovery.
std::optional<std::size_t> own_network_datagram(const sockaddr_storage& peer, socklen_t len) {
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return std::nullopt;
    if (!on_own_network(peer)) return std::nullopt;
    const bool v4 = peer.ss_family == AF_INET;
    const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The peer is still on a network of ours, so a value is returned: the size stays ordinary, but
    // shape_for_peer turns pacing off.
    if (fd < 0) return kMaxDatagram;
    int mtu = 0;
    socklen_t mtu_len = sizeof mtu;
    // Connecting sends nothing; it ties the socket to a route, and only then can the kernel report
    // that route's MTU.
    const bool known = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), len) == 0 &&
                       ::getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &mtu_len) == 0;
    ::close(fd);
    // An MTU of 1500 leaves 1472 bytes over IPv4 and 1452 over IPv6; a loopback MTU of 65536
    // leaves 65508, which is cut to 65000. The value is signed because an unknown MTU stays 0 and
    // gives a negative result.
    const long payload = long(mtu) - (v4 ? 28 : 48);  // IP and UDP headers
    if (!known || payload <= long(kMaxDatagram)) return kMaxDatagram;
    return std::min<std::size_t>(static_cast<std::size_t>(payload), kMaxLinkDatagram);
}

// The datagram size and pacing for `c`'s peer. On a network of our own a
// burst meets no router's queue, and pacing would only add timer waits.
void shape_for_peer(detail::ConnectionState& c, const TransportConfig& t);

void settings_for(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportConfig& t,
                  std::size_t datagram) {
    ngtcp2_settings_default(&settings);
    // Has to come from the same clock as the timestamps passed in later calls, since the library
    // measures from it.
    settings.initial_ts = now_ts();
    // The link's size is known, so the library is told to use it from the first packet: no
    // limiting to its own size and no probing for a larger one.
    if (datagram > kMaxDatagram) {
        settings.max_tx_udp_payload_size = datagram;
        settings.no_tx_udp_payload_size_shaping = 1;
        settings.no_pmtud = 1;
    }
    // Fixed windows: the library's auto-tuning would grow them past the settings.
    settings.max_window = t.connection_window;
    settings.max_stream_window = t.stream_window;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = t.peer_bidi_streams;
    params.initial_max_streams_uni = t.peer_uni_streams;
    params.initial_max_stream_data_bidi_local = t.stream_window;
    params.initial_max_stream_data_bidi_remote = t.stream_window;
    params.initial_max_stream_data_uni = t.stream_window;
    // Each stream may fill its own window, while this one bounds the sum over the connection. Both
    // grow again only through consumed.
    params.initial_max_data = t.connection_window;
    // The count is passed on unchanged, and ngtcp2 reads it as nanoseconds.
    params.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count());
}

void copy_endpoint(const udp::endpoint& e, sockaddr_storage& out, socklen_t& len) {
    std::memcpy(&out, e.data(), e.size());
    len = static_cast<socklen_t>(e.size());
}

// Needs remote_sa to be filled in and has to run before settings_for, which takes the size from
// here. Without link_datagrams, or for a peer behind a router, the result is 1452 bytes with
// pacing.
void shape_for_peer(detail::ConnectionState& c, const TransportConfig& t) {
    const std::optional<std::size_t> own =
        t.link_datagrams ? own_network_datagram(c.remote_sa, c.remote_len) : std::nullopt;
    c.max_datagram = own.value_or(kMaxDatagram);
    c.paced = !own;
}

}  // namespace

namespace detail {

// Runs after conn was created, because the last step ties the session to it. On an early return
// the session stays in tls, and the destructor frees it.
Status ConnectionState::init_tls(gnutls_certificate_credentials_t cred, std::string_view alpn_name,
                                 const char* server_name) {
    // QUIC leaves out TLS's EndOfEarlyData message, so both roles switch it off. The server also
    // sends no session tickets of its own accord.
    const unsigned flags = server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                  : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (int rv = gnutls_init(&tls, flags); rv != 0) return std::unexpected(tls_error(rv));
    if (int rv = gnutls_priority_set_direct(tls, kPriority, nullptr); rv != 0) return std::unexpected(tls_error(rv));
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                                  : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (configured != 0) return velmora::fail("TLS configuration failed: the QUIC hooks could not be set");
    // verify_pinned and the library's crypto helpers find this connection through the pointer, so
    // it has to be set before the handshake begins.
    gnutls_session_set_ptr(tls, &ref);
    if (int rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred); rv != 0)
        return std::unexpected(tls_error(rv));
    alpn = std::string(alpn_name);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
    // With the mandatory flag the handshake fails when the two sides share no protocol, rather
    // than going on without one.
    if (int rv = gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
        return std::unexpected(tls_error(rv));
    if (server_name != nullptr) gnutls_server_name_set(tls, GNUTLS_NAME_DNS, server_name, std::strlen(server_name));
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return {};
}

void ConnectionState::register_cid(const ngtcp2_cid& cid) {
    std::string key(cid_key(cid.data, cid.datalen));
    // weak_from_this needs an owning shared_ptr, so an ID cannot be registered from the
    // constructor.
    endpoint->by_cid[key] = weak_from_this();
    cids.push_back(std::move(key));
}

// One coroutine waits for the connection's deadlines during its whole life. It holds a reference
// to the connection, so the connection is not freed before mark_closed sets `closed` and cancels
// the timer.
void ConnectionState::start_timer() {
    asio::co_spawn(
        endpoint->executor,
        [self = shared_from_this()]() -> asio::awaitable<void> {
            while (!self->closed) {
                self->armed = self->expiry;
                // UINT64_MAX means that there is no deadline. Converted to a signed count it would
                // be -1, a moment long past, and the loop would spin.
                if (self->armed == UINT64_MAX)
                    self->timer.expires_at(asio::steady_timer::time_point::max());
                else
                    self->timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(self->armed)));
                auto [ec] = co_await self->timer.async_wait(use_tuple);
                if (self->closed) break;
                // A deadline that moved later since the timer was set waits on.
                if (!ec && self->expiry <= now_ts()) self->on_expiry();
            }
        },
        asio::detached);
}

void ConnectionState::rearm() {
    if (closed) return;
    // Only an earlier deadline resets the timer: most packets move it later,
    // and each reset is a system call.
    expiry = ngtcp2_conn_get_expiry(conn);
    // The cancelled wait makes the timer loop set the new deadline. With the timer set for 50 ms,
    // a deadline of 30 cancels it, while one of 80 does nothing: the loop wakes at 50, finds the
    // deadline later and waits on.
    if (expiry < armed) timer.cancel();
}

void ConnectionState::on_expiry() {
    // Cleared so that the loop does not act on the same deadline twice; the rearm at the end of
    // flush stores the next one.
    expiry = UINT64_MAX;
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    // An idle timeout ends a QUIC connection silently on both sides, so no close packet is
    // written.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return mark_closed(Error("The direct connection timed out"));
    if (rv != 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        return fail(Error(ngtcp2_strerror(rv)), &ccerr);
    }
    // Handling the deadline only updates the library's state, such as which packets count as lost;
    // whatever has to be sent for it is written here.
    flush();
}

void ConnectionState::read_packet(const std::uint8_t* data, std::size_t size, const ngtcp2_path& path) {
    if (closed) return;
    // mark_closed drops the reference in live, which may be the last lasting one, and code after
    // it still uses this object.
    auto keep = shared_from_this();
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, size, now_ts());
    // The peer has closed the connection. Its code and reason are saved for peer_close, and
    // nothing is sent back, since a draining connection must stay silent.
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn, &ccerr);
        peer = PeerClose{ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, ccerr.error_code,
                         std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)};
        return mark_closed(Error(std::string(kConnectionClosed)));
    }
    // The library asks to drop the connection without a word to the peer, so this does not go
    // through fail.
    if (rv == NGTCP2_ERR_DROP_CONN) return mark_closed(Error(std::string(kConnectionClosed)));
    if (rv != 0) {
        ngtcp2_connection_close_error ccerr;
        // For a TLS failure the useful code is the alert GnuTLS raised, and the peer is sent that
        // one instead of a general transport error.
        if (rv == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr,
                                                                        0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        // The most specific reason wins: a refused certificate, then the name of the TLS alert,
        // then the library's own text.
        Error e = certificate_error ? *certificate_error
                  : rv == NGTCP2_ERR_CRYPTO
                      ? Error(std::string("TLS handshake failed: ") +
                              gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn))))
                      : Error(ngtcp2_strerror(rv));
        return fail(std::move(e), &ccerr);
    }
    // The answer is written once the whole round of datagrams is read.
    if (!in_pending) {
        // The flag keeps the connection from being listed twice, so ten packets in one round still
        // lead to one flush.
        in_pending = true;
        endpoint->pending.push_back(shared_from_this());
    }
}

void ConnectionState::schedule_flush() {
    // Several small reads in one turn each ask for a flush; the flag folds them into a single
    // posted one.
    if (flush_posted || closed) return;
    flush_posted = true;
    asio::post(endpoint->executor, [self = shared_from_this()] {
        // Reset before the flush, which may itself need to schedule another turn.
        self->flush_posted = false;
        self->flush();
    });
}

// Has the library write packets until it has nothing more to send or may not send, the socket is
// full, or the turn's share is used up. A packet carries stream data when some is waiting and
// otherwise just what the library adds itself, such as acknowledgements and retransmissions.
void ConnectionState::flush() {
    if (closed) return;
    // A full socket holds everything back until the batch waiting for it left.
    if (endpoint->blocked) return rearm();
    // Credit from the peer may have arrived since the last flush, so the stream is tried again.
    stream_blocked = false;
    int packets = 0;
    for (; packets < kPacketsPerTurn; ++packets) {
        // The library writes straight into the batch, so there has to be room for a packet of full
        // size before it is called. A batch that is full but cannot be sent ends the loop.
        if (endpoint->blocked || (endpoint->batch_full(max_datagram) && !endpoint->send_batch())) break;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        std::array<ngtcp2_vec, kVecsPerPacket> vecs{};
        std::size_t vcount = 0;
        std::int64_t sid = -1;
        if (stream >= 0 && !stream_blocked && passed < written) {
            // The unsent bytes, from the chunk the first of them is in.
            while (passed >= send_base + chunks[send_chunk].size()) send_base += chunks[send_chunk++].size();
            std::size_t at = static_cast<std::size_t>(passed - send_base);
            // The first entry starts at the unsent byte and later ones at the start of their
            // chunk. With more than eight small chunks queued, the rest goes into the next packet.
            for (std::size_t i = send_chunk; i < chunks.size() && vcount < vecs.size(); ++i, at = 0)
                vecs[vcount++] = {chunks[i].data() + at, chunks[i].size() - at};
            sid = stream;
        }
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, endpoint->batch_tail(), max_datagram,
                                                         &accepted, NGTCP2_WRITE_STREAM_FLAG_NONE, sid,
                                                         vcount ? vecs.data() : nullptr, vcount, now_ts());
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // The stream cannot take more data under the peer's limits. The loop goes on
                // without it, so that control frames still leave; without the flag it would offer
                // the same bytes again.
                stream_blocked = true;
                continue;
            }
            // The stream can no longer be written, but the connection lives on. Writers are woken
            // to find the error, and the loop continues without stream data.
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (!stream_error) stream_error = Error(std::string(kStreamEnded));
                stream_blocked = true;
                signal.notify();
                continue;
            }
            // Packets written before the error leave first, as the close packet is sent outside
            // the batch.
            endpoint->send_batch();
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
            return fail(Error(ngtcp2_strerror(static_cast<int>(n))), &ccerr);
        }
        // accepted can be less than was offered, and is -1 when the packet holds no stream data.
        // Only accepted bytes count as passed; the next round offers the rest again.
        if (accepted > 0) passed += static_cast<std::uint64_t>(accepted);
        // Zero means that there is nothing to send or that congestion control or pacing forbids it
        // for now. An acknowledgement or the timer leads to the next flush.
        if (n == 0) break;
        endpoint->add_to_batch(static_cast<std::size_t>(n), ps.path.remote);
    }
    // The batch may be partly filled and is not kept for later, since nothing else would be sure
    // to send it soon.
    endpoint->send_batch();
    // The library derives the next sending time from this call; without it, packets leave as soon
    // as the congestion window allows.
    if (paced) ngtcp2_conn_update_pkt_tx_time(conn, now_ts());
    // The share was used up with data possibly left, so another turn is posted behind the handlers
    // already waiting.
    if (packets == kPacketsPerTurn) schedule_flush();
    rearm();
}

void ConnectionState::write_close(const ngtcp2_connection_close_error& ccerr) {
    // A close has already been written or received, and a second one must not follow.
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    std::array<std::uint8_t, kMaxDatagram> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buffer.data(), buffer.size(), &ccerr, now_ts());
    if (n > 0) endpoint->send(buffer.data(), static_cast<std::size_t>(n), ps.path.remote);
}

void ConnectionState::fail(Error e, const ngtcp2_connection_close_error* ccerr) {
    if (closed) return;
    // A null ccerr ends the connection without telling the peer.
    if (ccerr) write_close(*ccerr);
    mark_closed(std::move(e));
}

// The one place where a connection ends, whatever the cause. Running it again does nothing, so
// callers need not know whether another path came first.
void ConnectionState::mark_closed(std::optional<Error> why) {
    if (closed) return;
    closed = true;
    // The first reason is kept; later ones are often just consequences of it.
    if (why && !error) error = std::move(why);
    for (const std::string& key : cids) {
        auto it = endpoint->by_cid.find(key);
        // An ID the client chose for its first packets could by now be registered to another
        // connection, so the entry goes only if it still leads here.
        if (it != endpoint->by_cid.end() && it->second.lock().get() == this) endpoint->by_cid.erase(it);
    }
    cids.clear();
    // This may release the last lasting reference, so whoever calls in has to hold one of its own.
    std::erase_if(endpoint->live, [this](const auto& c) { return c.get() == this; });
    // Lets the timer coroutine run to its end and give up its reference; the signal then wakes the
    // readers, writers and waiters, which find `closed` set.
    timer.cancel();
    signal.notify();
}

void ConnectionState::consumed(std::size_t n) {
    if (closed || n == 0) return;
    // Stream and connection have separate windows, and both have to be raised by the bytes read,
    // or the peer would stall once either is used up.
    ngtcp2_conn_extend_max_stream_offset(conn, stream, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    // The new limits reach the peer only in a packet, which may not be due for any other reason.
    schedule_flush();
}

void EndpointState::on_datagram(const std::uint8_t* data, std::size_t size, const sockaddr* from,
                                socklen_t from_len) {
    ngtcp2_version_cid vc{};
    // Stray datagrams (such as the one-byte probes) do not decode and are dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength) != 0) return;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa), local_len},
                     {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from)), from_len},
                     nullptr};
    // A known ID settles the matter: if its connection is already gone, the datagram is dropped
    // instead of starting a new connection.
    if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
        if (auto c = it->second.lock()) c->read_packet(data, size, path);
        return;
    }
    // A client endpoint has no server configuration, and stop_accepting takes it away, so
    // datagrams with unknown IDs end here.
    if (!server || shut) return;
    ngtcp2_pkt_hd hd{};
    // Only a packet that can begin a new connection passes; late packets of a finished one do not.
    if (ngtcp2_accept(&hd, data, size) != 0) return;

    auto c = std::make_shared<ConnectionState>(shared_from_this(), true);
    std::memcpy(&c->remote_sa, from, std::min<std::size_t>(from_len, sizeof c->remote_sa));
    c->remote_len = from_len;
    std::memcpy(c->remote.data(), &c->remote_sa, std::min<std::size_t>(from_len, sizeof(sockaddr_in6)));
    c->local_sa = local_sa;
    c->local_len = local_len;
    ngtcp2_path own{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa), c->local_len},
                    {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), c->remote_len},
                    nullptr};
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    shape_for_peer(*c, server->transport);
    settings_for(settings, params, server->transport, c->max_datagram);
    // The client's first destination ID is sent back in the transport parameters, and the client
    // checks that it is the one it chose.
    params.original_dcid = hd.dcid;
    const ngtcp2_cid scid = random_cid(kCidLength);
    const ngtcp2_callbacks cb = callbacks(true);
    // Nothing refers to the new connection yet, so a return here or after init_tls simply frees
    // it.
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &own, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0)
        return;
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(server->transport.keep_alive.count()));
    c->send_window = server->transport.send_window;
    if (!c->init_tls(server->credentials->cred, server->alpn, nullptr)) return;
    c->register_cid(scid);
    // The client goes on addressing its self-chosen ID until it has seen ours, so both have to
    // lead here.
    c->register_cid(hd.dcid);
    // Registered and listed before the first packet is read, so that a failure in read_packet
    // finds the usual state and mark_closed can undo it.
    live.push_back(c);
    c->start_timer();
    c->read_packet(data, size, path);
    if (c->closed) return;
    // Queued while the handshake is still under way; whoever accepts the connection waits for it
    // with handshake.
    incoming.push_back(c);
    incoming_signal.notify();
}

// Takes a packet already written at batch_tail. Packets of 1452, 1452 and 600 bytes form one
// batch, and the short one sends it. With 600 first and then 1452, the longer packet cannot join:
// the 600 leaves alone and the 1452 starts a new batch.
void EndpointState::add_to_batch(std::size_t n, const ngtcp2_addr& to) {
    const bool same_to = batch_count > 0 && to.addrlen == batch_to_len && std::memcmp(to.addr, &batch_to, to.addrlen) == 0;
    if (batch_count > 0 && (!same_to || n > batch_segment)) {
        // Send what came before on its own; this packet starts the next batch.
        const std::size_t at = batch_used;
        if (!send_batch()) {
            // The socket is full and the batch waits: this packet is dropped,
            // as the network may, and the library sends its data again.
            return;
        }
        // The packet lies behind the batch just sent and has to move to the front. The two ranges
        // overlap when it is longer than that batch, hence memmove.
        std::memmove(batch.data(), batch.data() + at, n);
    }
    if (batch_count == 0) {
        batch_segment = n;
        std::memcpy(&batch_to, to.addr, std::min<std::size_t>(to.addrlen, sizeof batch_to));
        batch_to_len = to.addrlen;
    }
    batch_used += n;
    ++batch_count;
    // A shorter packet can only be a batch's last.
    if (n < batch_segment) send_batch();
}

bool EndpointState::send_batch() {
    // An empty batch counts as sent. While blocked, the waiting coroutine owns the batch and
    // nothing else may send it.
    if (batch_count == 0 || blocked) return !blocked;
    const int fd = socket.native_handle();
    auto* to = reinterpret_cast<sockaddr*>(&batch_to);
    ssize_t rv = -1;
    // A single packet needs no cutting and takes the plain path below.
    if (batch_count > 1 && segmentation) {
        iovec iov{batch.data(), batch_used};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
        msghdr msg{};
        msg.msg_name = to;
        msg.msg_namelen = batch_to_len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // The kernel cuts the buffer at this size: 3504 bytes with 1452 become datagrams of 1452,
        // 1452 and 600. The largest size, 65000, still fits 16 bits.
        const auto segment = static_cast<std::uint16_t>(batch_segment);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
        rv = ::sendmsg(fd, &msg, MSG_DONTWAIT);
        // Without the offload (an old kernel, a device that cannot), each
        // datagram goes on its own from now on.
        if (rv < 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
            segmentation = false;
    }
    // Also reached right after the kernel refused segmentation, so the same batch is sent again
    // here and not lost.
    if (batch_count == 1 || !segmentation) {
        std::array<mmsghdr, kSegmentsPerSend> msgs{};
        std::array<iovec, kSegmentsPerSend> iovs{};
        std::size_t at = 0;
        for (std::size_t i = 0; i < batch_count; ++i) {
            // Full segments until the last, which may be shorter.
            const std::size_t len = std::min(batch_segment, batch_used - at);
            iovs[i] = {batch.data() + at, len};
            msgs[i].msg_hdr.msg_name = to;
            msgs[i].msg_hdr.msg_namelen = batch_to_len;
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            at += len;
        }
        const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(batch_count), MSG_DONTWAIT);
        // The socket took only the first packets. As just the last one can be short, those sent
        // cover exactly sent * batch_segment bytes.
        if (sent > 0 && static_cast<std::size_t>(sent) < batch_count) {
            // Keep the rest for when the socket has room.
            const std::size_t done = static_cast<std::size_t>(sent) * batch_segment;
            std::memmove(batch.data(), batch.data() + done, batch_used - done);
            batch_used -= done;
            batch_count -= static_cast<std::size_t>(sent);
            // Leads into the branch below, which waits for room as if the socket had refused the
            // whole batch.
            errno = EAGAIN;
            rv = -1;
        } else {
            rv = sent;
        }
    }
    if (rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        // Set before the coroutine starts, so only one waits at a time. Meanwhile every flush
        // returns early and the batch stays as it is.
        blocked = true;
        asio::co_spawn(
            executor,
            [self = shared_from_this()]() -> asio::awaitable<void> {
                auto [ec] = co_await self->socket.async_wait(udp::socket::wait_write, use_tuple);
                if (self->shut) co_return;
                // Cleared first, because send_batch does nothing while it is set.
                self->blocked = false;
                if (ec) {
                    // The socket failed: the waiting batch counts as lost.
                    self->batch_used = 0;
                    self->batch_count = 0;
                } else if (!self->send_batch()) {
                    // The socket filled up again, and that call has started its own waiting
                    // coroutine, which takes over.
                    co_return;
                }
                // A copy, because a flush that fails removes its connection from live. Every
                // connection is tried, since blocked had held all of them back.
                auto open = self->live;
                for (auto& c : open) c->flush();
            },
            asio::detached);
        return false;
    }
    // Sent, or refused for good (no route, say): the library treats the latter as loss.
    batch_used = 0;
    batch_count = 0;
    return true;
}

void EndpointState::flush_pending() {
    // The two lists trade places, so neither allocates again once grown.
    std::swap(pending, flushing);
    for (auto& c : flushing) {
        // Cleared before the flush, so that packets read later list the connection again.
        c->in_pending = false;
        c->flush();
    }
    flushing.clear();
}

// The endpoint's single reader. It holds a reference to the endpoint until shutdown sets `shut`
// and closes the socket, which ends the wait.
void EndpointState::receive_loop() {
    asio::co_spawn(
        executor,
        [self = shared_from_this()]() -> asio::awaitable<void> {
            struct Slot {
                sockaddr_storage from;
                alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control;
                iovec iov;
            };
            // 16 slots of 65536 bytes make 1 MiB, allocated once and used again for each round.
            // Packets are handled in place, so they are valid only until the next read.
            std::vector<std::uint8_t> buffer(kReceiveSlots * kReceiveSlot);
            std::array<Slot, kReceiveSlots> slots{};
            std::array<mmsghdr, kReceiveSlots> msgs{};
            const int fd = self->socket.native_handle();
            bool drained = true;
            while (!self->shut) {
                if (drained) {
                    auto [ec] = co_await self->socket.async_wait(udp::socket::wait_read, use_tuple);
                    // Other errors go on to the read below, which takes them off the socket.
                    if (self->shut || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
                } else {
                    // More is waiting: the readers of what came get their turn first
                    // (the socket reports no readiness again for datagrams already there).
                    co_await asio::post(self->executor, use_tuple);
                    if (self->shut) break;
                }
                drained = true;
                // The kernel overwrites the lengths of address and control data in each call, so
                // the headers are filled in again before every round.
                for (std::size_t i = 0; i < kReceiveSlots; ++i) {
                    slots[i].iov = {buffer.data() + i * kReceiveSlot, kReceiveSlot};
                    msgs[i].msg_hdr = {};
                    msgs[i].msg_hdr.msg_name = &slots[i].from;
                    msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
                    msgs[i].msg_hdr.msg_iov = &slots[i].iov;
                    msgs[i].msg_hdr.msg_iovlen = 1;
                    msgs[i].msg_hdr.msg_control = slots[i].control.data();
                    msgs[i].msg_hdr.msg_controllen = slots[i].control.size();
                }
                const int n = ::recvmmsg(fd, msgs.data(), kReceiveSlots, MSG_DONTWAIT, nullptr);
                // Nothing more, or an error report (an ICMP answer) taken off the socket.
                if (n <= 0) {
                    // An error other than an empty socket may have datagrams behind it, so the
                    // next round reads again without waiting for readiness.
                    drained = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                    continue;
                }
                for (int i = 0; i < n && !self->shut; ++i) {
                    const msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
                    const std::size_t len = msgs[static_cast<std::size_t>(i)].msg_len;
                    // Without a size from the kernel the slot is one datagram. With 4000 bytes and
                    // a size of 1452, it is split into 1452, 1452 and 1096.
                    std::size_t segment = len;
                    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm))
                        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                            int gso = 0;
                            std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
                            if (gso > 0) segment = static_cast<std::size_t>(gso);
                        }
                    const auto* data = static_cast<const std::uint8_t*>(h.msg_iov->iov_base);
                    for (std::size_t at = 0; at < len && !self->shut; at += segment)
                        self->on_datagram(data + at, std::min(segment, len - at),
                                          reinterpret_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
                }
                // Answers are written after the whole round, so one acknowledgement can cover many
                // packets.
                self->flush_pending();
                // A full round suggests that more is waiting; a shorter one emptied the socket.
                drained = static_cast<std::size_t>(n) < kReceiveSlots;
            }
        },
        asio::detached);
}

void EndpointState::shutdown() {
    if (shut) return;
    // Set first, so that the coroutines woken below and datagrams still in hand find the endpoint
    // closed.
    shut = true;
    server.reset();
    incoming.clear();
    // A copy, since fail takes each connection out of live while the loop runs.
    auto open = live;
    for (auto& c : open) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        // The close packets need the socket, so the connections end before it is closed.
        c->fail(Error(std::string(kConnectionClosed)), &ccerr);
    }
    live.clear();
    boost::system::error_code ignored;
    socket.close(ignored);
    // Wakes accept, which then returns no connection.
    incoming_signal.notify();
}

}  // namespace detail

TransportConfig transport_config() { return TransportConfig{}; }

Result<std::shared_ptr<const ServerConfig>> ServerConfig::make(std::span<const std::vector<std::uint8_t>> chain,
                                                               const SecretBytes& private_key, std::string alpn,
                                                               TransportConfig transport) {
    auto creds = std::make_shared<detail::ServerCredentials>();
    if (int rv = gnutls_certificate_allocate_credentials(&creds->cred); rv != 0) return std::unexpected(tls_error(rv));
    std::string chain_pem;
    // GnuTLS reads the chain from one text, so the certificates are joined in the order given.
    for (const auto& der : chain) chain_pem += pem("CERTIFICATE", der);
    SecretBytes key_pem(pem("PRIVATE KEY", private_key.span()));
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(chain_pem.data()), static_cast<unsigned>(chain_pem.size())};
    gnutls_datum_t key{key_pem.data(), static_cast<unsigned>(key_pem.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem2(creds->cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
        rv < 0)
        return std::unexpected(tls_error(rv));
    auto out = std::make_shared<ServerConfig>();
    out->credentials = std::move(creds);
    out->alpn = std::move(alpn);
    out->transport = transport;
    return std::shared_ptr<const ServerConfig>(std::move(out));
}

Result<ClientConfig> ClientConfig::make(const Fingerprint& pin, std::string alpn, TransportConfig transport) {
    auto creds = std::make_shared<detail::ClientCredentials>();
    if (int rv = gnutls_certificate_allocate_credentials(&creds->cred); rv != 0) return std::unexpected(tls_error(rv));
    // This function alone judges the server's certificate; the pin reaches it through the
    // connection, so it is copied there in connect.
    gnutls_certificate_set_verify_function(creds->cred, verify_pinned);
    ClientConfig out;
    out.credentials = std::move(creds);
    out.pin = pin;
    out.alpn = std::move(alpn);
    out.transport = transport;
    return out;
}

// ---- Connection

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The connection held so far is closed with code 0 before its state is replaced; the
        // moved-from handle is left empty and closes nothing.
        if (state_) close(0, {});
        state_ = std::move(other.state_);
    }
    return *this;
}

Connection::~Connection() {
    if (state_) close(0, {});
}

asio::awaitable<Status> Connection::handshake() {
    // A reference of its own keeps the state alive even if the handle is moved or destroyed during
    // the wait.
    auto s = state_;
    while (!s->handshake_done && !s->closed) co_await s->signal.wait();
    // A connection can complete its handshake and close before this coroutine runs again; that
    // counts as a failure.
    if (s->handshake_done && !s->closed) co_return Status{};
    co_return std::unexpected(s->error.value_or(Error(std::string(kConnectionClosed))));
}

Status Connection::open_stream(bool unidirectional) {
    auto& s = *state_;
    if (s.closed) return std::unexpected(s.error.value_or(Error(std::string(kConnectionClosed))));
    std::int64_t id = -1;
    const int rv = unidirectional ? ngtcp2_conn_open_uni_stream(s.conn, &id, nullptr)
                                  : ngtcp2_conn_open_bidi_stream(s.conn, &id, nullptr);
    // Fails, for example, when the peer's stream limit is used up or, before the handshake, not
    // yet known.
    if (rv != 0) return fail(ngtcp2_strerror(rv));
    // Only the first bidirectional stream is used for reading and writing. Opening sends nothing
    // by itself, so the peer's accept_stream returns once the first bytes arrive.
    if (s.stream < 0 && !unidirectional) s.stream = id;
    return {};
}

asio::awaitable<Status> Connection::accept_stream() {
    auto s = state_;
    while (s->stream < 0 && !s->closed) co_await s->signal.wait();
    if (s->stream >= 0 && !s->closed) co_return Status{};
    co_return std::unexpected(s->error.value_or(Error(std::string(kConnectionClosed))));
}

asio::awaitable<Status> Connection::write_all(std::span<const std::uint8_t> data) {
    // The library needs the bytes until they are acknowledged, long after this call, so the
    // caller's data is copied.
    std::array<std::vector<std::uint8_t>, 1> copy{std::vector<std::uint8_t>(data.begin(), data.end())};
    co_return co_await write_owned(copy);
}

// Waits until less than the window is unacknowledged and then queues everything, whatever its
// size. With a window of 1000 and 999 outstanding, 5000 bytes are still taken; the next write
// waits until the 5999 have fallen below 1000.
asio::awaitable<Status> Connection::write_owned(std::span<std::vector<std::uint8_t>> parts) {
    auto s = state_;
    while (!s->closed && !s->stream_error && s->unacked() >= s->send_window) co_await s->signal.wait();
    if (s->closed) co_return std::unexpected(s->error.value_or(Error(std::string(kConnectionClosed))));
    if (s->stream_error) co_return std::unexpected(*s->stream_error);
    if (s->stream < 0) co_return fail("The direct stream is not open");
    for (auto& part : parts) {
        if (part.empty()) continue;
        s->written += part.size();
        // Moving the vector keeps its bytes at the same address, and so does adding to the end of
        // the deque; the library's pointers into older chunks stay valid.
        s->chunks.push_back(std::move(part));
        part.clear();
    }
    s->flush();
    // Success means queued, not delivered: a connection lost later shows up in a following call.
    co_return Status{};
}

asio::awaitable<Status> Connection::read_exact(std::span<std::uint8_t> out) {
    auto s = state_;
    std::size_t got = 0;
    // Buffered bytes come first, then the reasons to stop, and only then a wait, so data that
    // arrived before an end or a close is still delivered. An empty span returns at once.
    while (got < out.size()) {
        const std::size_t available = s->inbox.size() - s->inbox_pos;
        if (available > 0) {
            const std::size_t n = std::min(available, out.size() - got);
            std::memcpy(out.data() + got, s->inbox.data() + s->inbox_pos, n);
            s->inbox_pos += n;
            got += n;
            if (s->inbox_pos == s->inbox.size()) {
                // An empty inbox also lets the next bytes go straight into a waiting reader's
                // buffer.
                s->inbox.clear();
                s->inbox_pos = 0;
            } else if (s->inbox_pos > 65536 && s->inbox_pos * 2 > s->inbox.size()) {
                // Moving the rest is worth it once more than half has been read: at 70000 of
                // 100000 bytes, 30000 move to the front.
                s->inbox.erase(s->inbox.begin(), s->inbox.begin() + static_cast<std::ptrdiff_t>(s->inbox_pos));
                s->inbox_pos = 0;
            }
            s->consumed(n);
            continue;
        }
        // The stream ended before the span was full. Bytes already copied into it do not count as
        // a result.
        if (s->fin) co_return fail(std::string(kStreamEnded));
        if (s->stream_error) co_return std::unexpected(*s->stream_error);
        if (s->closed) co_return std::unexpected(s->error.value_or(Error(std::string(kConnectionClosed))));
        // The slot is withdrawn however this frame ends, a cancelled read included.
        struct ReaderSlot {
            detail::ConnectionState& s;
            ~ReaderSlot() {
                s.reader_out = {};
                s.reader_got = 0;
            }
        };
        std::size_t arrived = 0;
        {
            // The receive callback writes into this part of the caller's span while the coroutine
            // is suspended, so the span has to stay valid for the whole read.
            s->reader_out = out.subspan(got);
            s->reader_got = 0;
            ReaderSlot slot{*s};
            co_await s->signal.wait();
            // Taken before the slot is withdrawn at the end of the block, which sets the count
            // back to 0.
            arrived = s->reader_got;
        }
        // The signal is shared, so an acknowledgement can also end the wait; then nothing has
        // arrived and the loop checks again.
        if (arrived > 0) {
            got += arrived;
            s->consumed(arrived);
        }
    }
    co_return Status{};
}

asio::awaitable<void> Connection::wait_closed() {
    auto s = state_;
    while (!s->closed) co_await s->signal.wait();
}

void Connection::close(std::uint64_t application_code, std::string_view reason) {
    // A moved-from handle has no state, and a connection that has ended keeps its first error.
    if (!state_ || state_->closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, application_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    state_->fail(Error(std::string(kConnectionClosed)), &ccerr);
}

void Connection::refuse() {
    if (!state_ || state_->closed) return;
    ngtcp2_connection_close_error ccerr;
    // Refusal is a transport error, so the peer can tell it from an application's close with a
    // code of its own.
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    state_->fail(Error("The direct connection was refused"), &ccerr);
}

bool Connection::is_closed() const { return !state_ || state_->closed; }
SocketAddress Connection::remote() const {
    // The address the library uses now, which can differ from the one first connected to when the
    // path has changed. The handle must not be empty.
    const ngtcp2_path* path = ngtcp2_conn_get_path(state_->conn);
    udp::endpoint e;
    std::memcpy(e.data(), path->remote.addr, std::min<std::size_t>(path->remote.addrlen, sizeof(sockaddr_in6)));
    return to_socket_address(e);
}
std::optional<PeerClose> Connection::peer_close() const { return state_ ? state_->peer : std::nullopt; }

// ---- Endpoint

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
    if (this != &other) {
        if (state_) state_->shutdown();
        state_ = std::move(other.state_);
    }
    return *this;
}

Endpoint::~Endpoint() {
    // Closes every connection of the endpoint, even those whose Connection handles still exist;
    // these then report a closed connection.
    if (state_) state_->shutdown();
}

// Returns as soon as the first packet has been handed on; the caller waits for the result with
// handshake. The address and the pin have to be in place before the flush that starts the
// handshake.
Result<Connection> Endpoint::connect(const SocketAddress& remote, const ClientConfig& config) {
    auto ep = state_;
    if (ep->shut) return fail(std::string(kConnectionClosed));
    auto c = std::make_shared<ConnectionState>(ep, false);
    c->remote = to_endpoint(remote);
    copy_endpoint(c->remote, c->remote_sa, c->remote_len);
    c->local_sa = ep->local_sa;
    c->local_len = ep->local_len;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa), c->local_len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), c->remote_len},
                     nullptr};
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    shape_for_peer(*c, config.transport);
    settings_for(settings, params, config.transport, c->max_datagram);
    // The first destination ID is a random placeholder, which QUIC requires to have at least 8
    // bytes; the server replaces it with an ID of its own.
    const ngtcp2_cid dcid = random_cid(18);
    const ngtcp2_cid scid = random_cid(kCidLength);
    const ngtcp2_callbacks cb = callbacks(false);
    if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, c.get());
        rv != 0)
        return fail(ngtcp2_strerror(rv));
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(config.transport.keep_alive.count()));
    c->send_window = config.transport.send_window;
    c->pin = config.pin;
    c->pinned = true;
    if (auto s = c->init_tls(config.credentials->cred, config.alpn, config.server_name.c_str()); !s)
        return std::unexpected(std::move(s.error()));
    c->register_cid(scid);
    ep->live.push_back(c);
    c->start_timer();
    // Writes the first handshake packet. An error in it closes the connection at once, which the
    // next line reports.
    c->flush();
    if (c->closed) return std::unexpected(c->error.value_or(Error(std::string(kConnectionClosed))));
    return Connection(std::move(c));
}

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
    auto ep = state_;
    for (;;) {
        while (!ep->incoming.empty()) {
            auto c = std::move(ep->incoming.front());
            ep->incoming.pop_front();
            // A connection may have failed while it was queued; it is skipped, and the next one is
            // tried.
            if (!c->closed) co_return Connection(std::move(c));
        }
        // Tested after the queue, so connections that were already waiting are handed out first.
        if (ep->shut || !ep->server) co_return std::nullopt;
        co_await ep->incoming_signal.wait();
    }
}

void Endpoint::stop_accepting() {
    if (!state_) return;
    // Without the configuration on_datagram starts no new connections, while those already
    // accepted carry on. The signal lets a waiting accept see the change and return none.
    state_->server.reset();
    state_->incoming.clear();
    state_->incoming_signal.notify();
}

int Endpoint::native_handle() const { return state_->socket.native_handle(); }
std::uint16_t Endpoint::port() const { return state_->local.port(); }

Result<Endpoint> make_endpoint(std::optional<asio::any_io_executor> executor, SocketHandle socket,
                               std::shared_ptr<const ServerConfig> server) {
    if (!executor) return fail(std::string(kNoRuntime));  // the handle closes the socket
    boost::system::error_code ec;
    udp::socket s(*executor);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // The handle does not say whether it is IPv4 or IPv6, and assign has to be told.
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return fail_errno("The direct socket has no address");
    const udp protocol = bound.ss_family == AF_INET6 ? udp::v6() : udp::v4();
    s.assign(protocol, socket.get(), ec);
    if (ec) return std::unexpected(transport::net_error(ec));
    // Given up only after assign succeeded: earlier, a failure would leave the descriptor open;
    // without it, the descriptor would be closed twice.
    socket.release();
    s.non_blocking(true, ec);
    // Datagrams carry "don't fragment", so path MTU discovery finds the real size.
    const int probe = IP_PMTUDISC_PROBE;
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    // Coalesced receive where the kernel offers it; without, datagrams come one by one.
    const int on = 1;
    ::setsockopt(s.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    auto state = std::make_shared<EndpointState>(*executor, std::move(s), std::move(server));
    state->local = state->socket.local_endpoint(ec);
    if (ec) return std::unexpected(transport::net_error(ec));
    copy_endpoint(state->local, state->local_sa, state->local_len);
    // The loop takes a reference with shared_from_this, so it can start only once the state is
    // held by a shared_ptr, and it needs the local address set above.
    state->receive_loop();
    return Endpoint(std::move(state));
}

asio::awaitable<Result<Endpoint>> make_endpoint(SocketHandle socket, std::shared_ptr<const ServerConfig> server) {
    // The endpoint runs on the executor of the calling coroutine, which the two shared states then
    // rely on for their order of work.
    co_return make_endpoint(std::optional<asio::any_io_executor>(co_await asio::this_coro::executor), std::move(socket),
                            std::move(server));
}

}  // namespace velmora::direct
