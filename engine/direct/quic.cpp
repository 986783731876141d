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

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <map>

#include "engine/core/base64.hpp"
#include "engine/core/random.hpp"

namespace velmora::direct {
namespace {

using transport::use_tuple;

constexpr std::size_t kCidLength = 16;
constexpr std::size_t kMaxDatagram = 1452;
constexpr int kPacketsPerTurn = 64;
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

Error tls_error(int rv) { return Error(std::string("TLS configuration failed: ") + gnutls_strerror(rv)); }

void fill_random(std::uint8_t* out, std::size_t n) {
    if (!random_bytes(std::span(out, n))) std::abort();  // the kernel's source does not fail once it served
}

ngtcp2_cid random_cid(std::size_t len) {
    ngtcp2_cid cid{};
    cid.datalen = len;
    fill_random(cid.data, len);
    return cid;
}

std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
    const std::string b64 = base64::encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

// A wake-up for coroutines waiting on connection or endpoint state.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(use_tuple); }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace

namespace detail {

struct ServerCredentials {
    gnutls_certificate_credentials_t cred = nullptr;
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

struct EndpointState : std::enable_shared_from_this<EndpointState> {
    EndpointState(asio::any_io_executor ex, udp::socket s, std::shared_ptr<const ServerConfig> srv)
        : executor(ex), socket(std::move(s)), server(std::move(srv)), incoming_signal(ex) {}

    void on_datagram(const std::uint8_t* data, std::size_t size, const udp::endpoint& from);
    void send(const std::uint8_t* data, std::size_t size, const ngtcp2_addr& to) {
        ::sendto(socket.native_handle(), data, size, MSG_DONTWAIT, to.addr, to.addrlen);
    }
    void shutdown();

    asio::any_io_executor executor;
    udp::socket socket;
    udp::endpoint local;
    std::shared_ptr<const ServerConfig> server;
    std::map<std::string, std::weak_ptr<ConnectionState>> by_cid;
    std::vector<std::shared_ptr<ConnectionState>> live;  // every open connection, for the shutdown
    std::deque<std::shared_ptr<ConnectionState>> incoming;
    Signal incoming_signal;
    bool shut = false;
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
    ConnectionState(std::shared_ptr<EndpointState> e, bool is_server)
        : endpoint(std::move(e)), server(is_server), timer(endpoint->executor), signal(endpoint->executor) {
        ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnectionState*>(r->user_data)->conn; };
        ref.user_data = this;
    }
    ~ConnectionState() {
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
    std::uint64_t unacked() const { return written - acked; }

    std::shared_ptr<EndpointState> endpoint;
    bool server;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::string alpn;
    Fingerprint pin{};
    bool pinned = false;
    std::uint64_t send_window = 0;
    sockaddr_storage local_sa{}, remote_sa{};
    socklen_t local_len = 0, remote_len = 0;
    udp::endpoint remote;
    std::vector<std::string> cids;

    bool handshake_done = false;
    bool closed = false;
    bool flush_posted = false;
    std::optional<Error> error;  // why the connection ended, when it was no plain close
    std::optional<Error> certificate_error;
    std::optional<PeerClose> peer;

    std::int64_t stream = -1;
    bool stream_blocked = false;
    std::optional<Error> stream_error;
    // Sent data stays here until the peer acknowledged it: the library keeps
    // pointers into it for retransmission.
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
    std::uint64_t passed = 0;       // bytes handed to the library
    std::uint64_t written = 0;      // bytes queued by the application
    std::uint64_t acked = 0;
    std::vector<std::uint8_t> inbox;
    std::size_t inbox_pos = 0;
    bool fin = false;

    asio::steady_timer timer;
    ngtcp2_tstamp expiry = UINT64_MAX;
    Signal signal;
};

}  // namespace detail

namespace {

using detail::ConnectionState;
using detail::EndpointState;

ConnectionState* state_of(void* user_data) { return static_cast<ConnectionState*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user_data) {
    cid->datalen = len;
    fill_random(cid->data, len);
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    state_of(user_data)->register_cid(*cid);
    return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnectionState* s = state_of(user_data);
    const std::string key = cid_key(cid->data, cid->datalen);
    s->endpoint->by_cid.erase(key);
    std::erase(s->cids, key);
    return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    ConnectionState* s = state_of(user_data);
    gnutls_datum_t selected{};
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
        s->stream = stream_id;
        s->signal.notify();
    }
    return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) {
    ConnectionState* s = state_of(user_data);
    if (stream_id != s->stream) return 0;
    s->inbox.insert(s->inbox.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
    s->signal.notify();
    return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
    ConnectionState* s = state_of(user_data);
    if (stream_id != s->stream) return 0;
    s->acked = std::max(s->acked, offset + len);
    while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
        s->chunks_base += s->chunks.front().size();
        s->chunks.pop_front();
    }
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
    if (stream_id == s->stream && !s->fin && !s->stream_error) s->stream_error = Error(std::string(kStreamEnded));
    s->signal.notify();
    return 0;
}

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
    s->certificate_error = Error(std::string(kCertificateRefused));
    return -1;
}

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

void settings_for(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportConfig& t) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // Fixed windows: the library's auto-tuning would grow them past the settings.
    settings.max_window = t.connection_window;
    settings.max_stream_window = t.stream_window;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = t.peer_bidi_streams;
    params.initial_max_streams_uni = t.peer_uni_streams;
    params.initial_max_stream_data_bidi_local = t.stream_window;
    params.initial_max_stream_data_bidi_remote = t.stream_window;
    params.initial_max_stream_data_uni = t.stream_window;
    params.initial_max_data = t.connection_window;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count());
}

void copy_endpoint(const udp::endpoint& e, sockaddr_storage& out, socklen_t& len) {
    std::memcpy(&out, e.data(), e.size());
    len = static_cast<socklen_t>(e.size());
}

}  // namespace

namespace detail {

Status ConnectionState::init_tls(gnutls_certificate_credentials_t cred, std::string_view alpn_name,
                                 const char* server_name) {
    const unsigned flags = server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                  : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (int rv = gnutls_init(&tls, flags); rv != 0) return std::unexpected(tls_error(rv));
    if (int rv = gnutls_priority_set_direct(tls, kPriority, nullptr); rv != 0) return std::unexpected(tls_error(rv));
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                                  : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (configured != 0) return velmora::fail("TLS configuration failed: the QUIC hooks could not be set");
    gnutls_session_set_ptr(tls, &ref);
    if (int rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred); rv != 0)
        return std::unexpected(tls_error(rv));
    alpn = std::string(alpn_name);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
    if (int rv = gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
        return std::unexpected(tls_error(rv));
    if (server_name != nullptr) gnutls_server_name_set(tls, GNUTLS_NAME_DNS, server_name, std::strlen(server_name));
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return {};
}

void ConnectionState::register_cid(const ngtcp2_cid& cid) {
    std::string key = cid_key(cid.data, cid.datalen);
    endpoint->by_cid[key] = weak_from_this();
    cids.push_back(std::move(key));
}

void ConnectionState::start_timer() {
    asio::co_spawn(
        endpoint->executor,
        [self = shared_from_this()]() -> asio::awaitable<void> {
            while (!self->closed) {
                if (self->expiry == UINT64_MAX)
                    self->timer.expires_at(asio::steady_timer::time_point::max());
                else
                    self->timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(self->expiry)));
                auto [ec] = co_await self->timer.async_wait(use_tuple);
                if (self->closed) break;
                if (!ec) self->on_expiry();
            }
        },
        asio::detached);
}

void ConnectionState::rearm() {
    if (closed) return;
    const ngtcp2_tstamp next = ngtcp2_conn_get_expiry(conn);
    if (next != expiry) {
        expiry = next;
        timer.cancel();
    }
}

void ConnectionState::on_expiry() {
    expiry = UINT64_MAX;
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return mark_closed(Error("The direct connection timed out"));
    if (rv != 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        return fail(Error(ngtcp2_strerror(rv)), &ccerr);
    }
    flush();
}

void ConnectionState::read_packet(const std::uint8_t* data, std::size_t size, const ngtcp2_path& path) {
    if (closed) return;
    auto keep = shared_from_this();
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, size, now_ts());
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn, &ccerr);
        peer = PeerClose{ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, ccerr.error_code,
                         std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen)};
        return mark_closed(Error(std::string(kConnectionClosed)));
    }
    if (rv == NGTCP2_ERR_DROP_CONN) return mark_closed(Error(std::string(kConnectionClosed)));
    if (rv != 0) {
        ngtcp2_connection_close_error ccerr;
        if (rv == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr,
                                                                        0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        Error e = certificate_error ? *certificate_error
                  : rv == NGTCP2_ERR_CRYPTO
                      ? Error(std::string("TLS handshake failed: ") +
                              gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn))))
                      : Error(ngtcp2_strerror(rv));
        return fail(std::move(e), &ccerr);
    }
    flush();
}

void ConnectionState::schedule_flush() {
    if (flush_posted || closed) return;
    flush_posted = true;
    asio::post(endpoint->executor, [self = shared_from_this()] {
        self->flush_posted = false;
        self->flush();
    });
}

void ConnectionState::flush() {
    if (closed) return;
    std::array<std::uint8_t, kMaxDatagram> buffer;
    stream_blocked = false;
    for (int packets = 0; packets < kPacketsPerTurn; ++packets) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_vec vec{};
        std::size_t vcount = 0;
        std::int64_t sid = -1;
        if (stream >= 0 && !stream_blocked && passed < written) {
            // The first chunk holding unsent bytes.
            std::uint64_t base = chunks_base;
            for (auto& chunk : chunks) {
                if (passed < base + chunk.size()) {
                    const std::size_t at = static_cast<std::size_t>(passed - base);
                    vec.base = chunk.data() + at;
                    vec.len = chunk.size() - at;
                    vcount = 1;
                    sid = stream;
                    break;
                }
                base += chunk.size();
            }
        }
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buffer.data(), buffer.size(), &accepted,
                                                         NGTCP2_WRITE_STREAM_FLAG_NONE, sid, vcount ? &vec : nullptr,
                                                         vcount, now_ts());
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                stream_blocked = true;
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (!stream_error) stream_error = Error(std::string(kStreamEnded));
                stream_blocked = true;
                signal.notify();
                continue;
            }
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
            return fail(Error(ngtcp2_strerror(static_cast<int>(n))), &ccerr);
        }
        if (accepted > 0) passed += static_cast<std::uint64_t>(accepted);
        if (n == 0) break;
        endpoint->send(buffer.data(), static_cast<std::size_t>(n), ps.path.remote);
        if (packets + 1 == kPacketsPerTurn) schedule_flush();
    }
    rearm();
}

void ConnectionState::write_close(const ngtcp2_connection_close_error& ccerr) {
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
    if (ccerr) write_close(*ccerr);
    mark_closed(std::move(e));
}

void ConnectionState::mark_closed(std::optional<Error> why) {
    if (closed) return;
    closed = true;
    if (why && !error) error = std::move(why);
    for (const std::string& key : cids) {
        auto it = endpoint->by_cid.find(key);
        if (it != endpoint->by_cid.end() && it->second.lock().get() == this) endpoint->by_cid.erase(it);
    }
    cids.clear();
    std::erase_if(endpoint->live, [this](const auto& c) { return c.get() == this; });
    timer.cancel();
    signal.notify();
}

void ConnectionState::consumed(std::size_t n) {
    if (closed || n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn, stream, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    schedule_flush();
}

void EndpointState::on_datagram(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
    ngtcp2_version_cid vc{};
    // Stray datagrams (such as the one-byte probes) do not decode and are dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength) != 0) return;
    sockaddr_storage remote_sa{};
    socklen_t remote_len = 0;
    copy_endpoint(from, remote_sa, remote_len);
    sockaddr_storage local_sa{};
    socklen_t local_len = 0;
    copy_endpoint(local, local_sa, local_len);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa), local_len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa), remote_len},
                     nullptr};
    if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
        if (auto c = it->second.lock()) c->read_packet(data, size, path);
        return;
    }
    if (!server || shut) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, size) != 0) return;

    auto c = std::make_shared<ConnectionState>(shared_from_this(), true);
    c->remote = from;
    copy_endpoint(from, c->remote_sa, c->remote_len);
    copy_endpoint(local, c->local_sa, c->local_len);
    ngtcp2_path own{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa), c->local_len},
                    {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), c->remote_len},
                    nullptr};
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    settings_for(settings, params, server->transport);
    params.original_dcid = hd.dcid;
    const ngtcp2_cid scid = random_cid(kCidLength);
    const ngtcp2_callbacks cb = callbacks(true);
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &own, hd.version, &cb, &settings, &params, nullptr,
                               c.get()) != 0)
        return;
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(server->transport.keep_alive.count()));
    c->send_window = server->transport.send_window;
    if (!c->init_tls(server->credentials->cred, server->alpn, nullptr)) return;
    c->register_cid(scid);
    c->register_cid(hd.dcid);
    live.push_back(c);
    c->start_timer();
    c->read_packet(data, size, path);
    if (c->closed) return;
    incoming.push_back(c);
    incoming_signal.notify();
}

void EndpointState::shutdown() {
    if (shut) return;
    shut = true;
    server.reset();
    incoming.clear();
    auto open = live;
    for (auto& c : open) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        c->fail(Error(std::string(kConnectionClosed)), &ccerr);
    }
    live.clear();
    boost::system::error_code ignored;
    socket.close(ignored);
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
        if (state_) close(0, {});
        state_ = std::move(other.state_);
    }
    return *this;
}

Connection::~Connection() {
    if (state_) close(0, {});
}

asio::awaitable<Status> Connection::handshake() {
    auto s = state_;
    while (!s->handshake_done && !s->closed) co_await s->signal.wait();
    if (s->handshake_done && !s->closed) co_return Status{};
    co_return std::unexpected(s->error.value_or(Error(std::string(kConnectionClosed))));
}

Status Connection::open_stream(bool unidirectional) {
    auto& s = *state_;
    if (s.closed) return std::unexpected(s.error.value_or(Error(std::string(kConnectionClosed))));
    std::int64_t id = -1;
    const int rv = unidirectional ? ngtcp2_conn_open_uni_stream(s.conn, &id, nullptr)
                                  : ngtcp2_conn_open_bidi_stream(s.conn, &id, nullptr);
    if (rv != 0) return fail(ngtcp2_strerror(rv));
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
    auto s = state_;
    while (!s->closed && !s->stream_error && s->unacked() >= s->send_window) co_await s->signal.wait();
    if (s->closed) co_return std::unexpected(s->error.value_or(Error(std::string(kConnectionClosed))));
    if (s->stream_error) co_return std::unexpected(*s->stream_error);
    if (s->stream < 0) co_return fail("The direct stream is not open");
    if (data.empty()) co_return Status{};
    s->chunks.emplace_back(data.begin(), data.end());
    s->written += data.size();
    s->flush();
    co_return Status{};
}

asio::awaitable<Status> Connection::read_exact(std::span<std::uint8_t> out) {
    auto s = state_;
    std::size_t got = 0;
    while (got < out.size()) {
        const std::size_t available = s->inbox.size() - s->inbox_pos;
        if (available > 0) {
            const std::size_t n = std::min(available, out.size() - got);
            std::memcpy(out.data() + got, s->inbox.data() + s->inbox_pos, n);
            s->inbox_pos += n;
            got += n;
            if (s->inbox_pos == s->inbox.size()) {
                s->inbox.clear();
                s->inbox_pos = 0;
            } else if (s->inbox_pos > 65536 && s->inbox_pos * 2 > s->inbox.size()) {
                s->inbox.erase(s->inbox.begin(), s->inbox.begin() + static_cast<std::ptrdiff_t>(s->inbox_pos));
                s->inbox_pos = 0;
            }
            s->consumed(n);
            continue;
        }
        if (s->fin) co_return fail(std::string(kStreamEnded));
        if (s->stream_error) co_return std::unexpected(*s->stream_error);
        if (s->closed) co_return std::unexpected(s->error.value_or(Error(std::string(kConnectionClosed))));
        co_await s->signal.wait();
    }
    co_return Status{};
}

asio::awaitable<void> Connection::wait_closed() {
    auto s = state_;
    while (!s->closed) co_await s->signal.wait();
}

void Connection::close(std::uint64_t application_code, std::string_view reason) {
    if (!state_ || state_->closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, application_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    state_->fail(Error(std::string(kConnectionClosed)), &ccerr);
}

void Connection::refuse() {
    if (!state_ || state_->closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    state_->fail(Error("The direct connection was refused"), &ccerr);
}

bool Connection::is_closed() const { return !state_ || state_->closed; }
SocketAddress Connection::remote() const {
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
    if (state_) state_->shutdown();
}

Result<Connection> Endpoint::connect(const SocketAddress& remote, const ClientConfig& config) {
    auto ep = state_;
    if (ep->shut) return fail(std::string(kConnectionClosed));
    auto c = std::make_shared<ConnectionState>(ep, false);
    c->remote = to_endpoint(remote);
    copy_endpoint(c->remote, c->remote_sa, c->remote_len);
    copy_endpoint(ep->local, c->local_sa, c->local_len);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_sa), c->local_len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_sa), c->remote_len},
                     nullptr};
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    settings_for(settings, params, config.transport);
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
            if (!c->closed) co_return Connection(std::move(c));
        }
        if (ep->shut || !ep->server) co_return std::nullopt;
        co_await ep->incoming_signal.wait();
    }
}

void Endpoint::stop_accepting() {
    if (!state_) return;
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
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return fail_errno("The direct socket has no address");
    const udp protocol = bound.ss_family == AF_INET6 ? udp::v6() : udp::v4();
    s.assign(protocol, socket.get(), ec);
    if (ec) return std::unexpected(transport::net_error(ec));
    socket.release();
    s.non_blocking(true, ec);
    // Datagrams carry "don't fragment", so path MTU discovery finds the real size.
    const int probe = IP_PMTUDISC_PROBE;
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    auto state = std::make_shared<EndpointState>(*executor, std::move(s), std::move(server));
    state->local = state->socket.local_endpoint(ec);
    if (ec) return std::unexpected(transport::net_error(ec));
    asio::co_spawn(
        *executor,
        [state]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffer(65536);
            while (!state->shut) {
                udp::endpoint from;
                auto [ec, n] = co_await state->socket.async_receive_from(asio::buffer(buffer), from, use_tuple);
                if (state->shut || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
                if (ec) continue;
                state->on_datagram(buffer.data(), n, from);
            }
        },
        asio::detached);
    return Endpoint(std::move(state));
}

asio::awaitable<Result<Endpoint>> make_endpoint(SocketHandle socket, std::shared_ptr<const ServerConfig> server) {
    co_return make_endpoint(std::optional<asio::any_io_executor>(co_await asio::this_coro::executor), std::move(socket),
                            std::move(server));
}

}  // namespace velmora::direct
