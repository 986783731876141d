// velmora-devserver: the development server on a loopback address.
//
//   velmora-devserver --listen 127.0.0.1:8443 --certificate server.pem --key server.key
//                     [--accounts accounts.json] [--relay-origin URL [--reflector HOST:PORT]]
//                     [--issuer-key-file FILE] [--trust-folder DIR] [--viewer-release FILE]
//                     [--pellwin-release FILE] [--website DIR] [--recording MODE]
//                     [--recording-keys FILE] [--feedback] [--test-hooks]
//
// Prints "Velmora development server on https://ADDRESS:PORT/" once it accepts
// connections, then one line for each request it answers, and serves until interrupted.

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/exit_report.hpp"
#include "engine/trust/development_trust.hpp"
#include "tools/devserver/dev_server.hpp"
#include "tools/devserver/release_signer.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: velmora-devserver --listen ADDRESS:PORT --certificate FILE --key FILE\n"
    "                         [--accounts FILE] [--relay-origin URL [--reflector HOST:PORT]]\n"
    "                         [--issuer-key-file FILE] [--trust-folder DIR] [--approve-sign-ins]\n"
    "                         [--viewer-release FILE] [--pellwin-release FILE] [--website DIR]\n"
    "                         [--recording MODE] [--recording-keys FILE] [--feedback] [--test-hooks]\n";

constexpr std::string_view kHelp =
    "\n"
    "The development server: HTTPS on a loopback address, standing in for the organisation's server.\n"
    "\n"
    "  --listen ADDRESS:PORT   a loopback address, e.g. 127.0.0.1:8443 or [::1]:8443 (port 0: any free one)\n"
    "  --certificate FILE      the server's PEM certificate chain (scripts/run.sh makes one per run)\n"
    "  --key FILE              the server's PEM private key\n"
    "  --accounts FILE         who may open the relay, as JSON:\n"
    "                          {\"viewers\":[{\"user\",\"token\"}],\"hosts\":[{\"tenantId\",\"hostId\",\"secret\"}],\n"
    "                          \"technicians\":[{\"username\",\"password\",\"authenticatorKey\"}]} (the website's\n"
    "                          sign-in: the code is the 6-digit, 30-second TOTP of the hex key)\n"
    "  --relay-origin URL      the relay that the lookup names (by default none: this server is the relay)\n"
    "  --reflector HOST:PORT   the UDP reflector beside that relay, named by the lookup too\n"
    "  --issuer-key-file FILE  where to write this run's issuer key (the public key every grant and\n"
    "                          policy is signed with; a new one each run), for a development Host\n"
    "  --trust-folder DIR      write development-trust.json there (this server's origin, issuer\n"
    "                          key, tenant and client), which a development build's Host reads from /etc/velmora when\n"
    "                          root owns it and nobody else may write it\n"
    "  --viewer-release FILE   publish FILE, a signed Viewer setup program with its publisher signature\n"
    "                          beside it (FILE.p7s), as the Viewer release of the version its version\n"
    "                          note names: /downloads/updates/viewer.json and the release files, the\n"
    "                          feed entry signed with a release key made for this run, which\n"
    "                          --trust-folder's file then names with this server as a release origin\n"
    "  --pellwin-release FILE  publish FILE, the desktop program (with FILE.p7s beside it when it is\n"
    "                          signed), as the run-once support release of the version its version note\n"
    "                          names (this tree's version for a development build, which has none): the\n"
    "                          package catalogue /downloads/updates/packages.multisig.json, signed with\n"
    "                          the run's release key as --viewer-release's feed is, and FILE as\n"
    "                          /downloads/releases/VERSION/Velmora-Pellwin.exe; a run-once support\n"
    "                          program of that version then finds itself up to date (scripts/run.sh).\n"
    "                          FILE holds at most 64 MiB, as every release file (strip --strip-debug).\n"
    "                          No Host setup program is built here: the catalogue names FILE in its\n"
    "                          place and its download is not published\n"
    "  --approve-sign-ins      approve every approval-code sign-in of the Viewer as it begins, as the\n"
    "                          development technician (scripts/run.sh)\n"
    "  --website DIR           serve the built front-end (desktop/web/dist) as the organisation's website\n"
    "  --recording MODE        the organisation's recording mode: off, optional (the technician\n"
    "                          chooses) or always (every session, the default)\n"
    "  --recording-keys FILE   keep the organisation's recording keys in FILE (made with this run's\n"
    "                          key when it does not exist, owner-only): a later run with the same FILE\n"
    "                          has the same key, which a Viewer accepted before (scripts/run.sh keeps\n"
    "                          it in build/devserver); without it the key is made for each run\n"
    "  --feedback              the organisation takes its technicians' feedback from the start: the\n"
    "                          console offers its feedback form and a session's report its rating\n"
    "                          (scripts/run.sh; without it feedback is off until a test turns it on)\n"
    "  --test-hooks            also serve /v1/test/... for tests (faults, lookup answers, cut ends,\n"
    "                          waking a Host, reading what Hosts sent and which sessions ended,\n"
    "                          ending a session as the server, asking for a session of a\n"
    "                          registered Host as a technician would,\n"
    "                          scripting the answers to crash report uploads, scripting the next\n"
    "                          answers of a path, reading the requests' targets,\n"
    "                          filing launches, filling alerts, the permissions a client's policy\n"
    "                          grants, the error report and feedback switches)\n"
    "\n"
    "What it serves:\n"
    "  GET /v1/remote/relay-origin?accepts=alias\n"
    "      The relay-origin lookup. The answer is {\"reflector\":..,\"relay\":..}: both null (the\n"
    "      default) means there is no separate relay, so both ends open the relay on this server;\n"
    "      a relay URL (--relay-origin, which clients accept only as a subdomain of the server's\n"
    "      origin with the same scheme and port) and its reflector otherwise. Clients skip the\n"
    "      lookup for a loopback or IP-address server, which is always its own relay. Try:\n"
    "        curl --cacert build/devserver/ca/ca.pem 'https://127.0.0.1:8443/v1/remote/relay-origin?accepts=alias'\n"
    "        {\"reflector\":null,\"relay\":null}\n"
    "  wss://ADDRESS:PORT/v1/remote/relay/SESSION\n"
    "      The session relay, a WebSocket only (a plain GET is answered 426 Upgrade Required).\n"
    "      It pairs the two ends of SESSION and passes their binary messages between them.\n"
    "      The Viewer's end sends   Authorization: Bearer TOKEN\n"
    "      The Host's end sends     X-Tenant-Id: TENANT, X-Host-Id: HOST and X-Host-Secret: SECRET\n"
    "      (a viewer and a host of --accounts). 401: missing or unknown credentials; 403: a party\n"
    "      the session does not belong to (its Viewer's user, or its Host by tenant and Host id);\n"
    "      409: that end of the session is already connected.\n"
    "  A Host without an identity, without credentials:\n"
    "  POST /v1/remote/enroll  {\"installed\":true,\"name\",\"publicKey\",\"tenantId\",\"token\"} with a token of\n"
    "      the --accounts \"enrollments\" or one the console made (401 unknown, 404 no such tenant,\n"
    "      409 used up, 410 expired or revoked)\n"
    "  POST /v1/remote/installed  {\"codeTarget\",\"name\",\"publicKey\"[,\"replaces\",\"replaceReason\"]}: a\n"
    "      Not enrolled Host of tenant \"development\" with a nine-digit \"code\" and its \"expiresAt\"\n"
    "      Both answer {\"issuerKey\",\"hostId\",\"credential\",\"clientId\",\"policy\"} and add the Host,\n"
    "      whose heartbeats then carry its policy signed afresh (expiring 60 s after each answer).\n"
    "  The Host's calls, with X-Tenant-Id and X-Host-Secret of a host of --accounts (401 otherwise):\n"
    "  GET /v1/remote/hosts/HOST/wait?seen=N\n"
    "      The long poll: {\"version\":V} at once when V is not N, else held until the version moves\n"
    "      (a test hook moves it) or 25 s pass.\n"
    "  POST /v1/remote/hosts/HOST/sessions/SESSION/events  {\"kind\",\"detail\"[,\"droppedSecondsAgo\"]}\n"
    "  POST /v1/remote/hosts/HOST/heartbeat  {\"screens\",\"encoder\",\"windowsSessions\",\"hostVersion\",\n"
    "      \"hostLayout\",\"updateRing\",\"capabilities\" (in their order, \"resume\" last),\"vitals\"}\n"
    "      answered {\"policy\":null or a signed policy a test set,\"sessions\":[...]}: the Host's\n"
    "      sessions not yet ended, {\"id\",\"state\":\"pending\" (until the Host posts \"session.started\")\n"
    "      or \"active\",\"observerOf\":null,\"grant\"}; a new or ended session moves the wait's version on\n"
    "  POST /v1/remote/hosts/HOST/session-key  {\"publicKey\"}: the Host's Noise key (base64 of 32 bytes),\n"
    "      which its sessions are granted with from then on (a development Host's registration)\n"
    "  POST /v1/remote/hosts/HOST/inventory  the inventory record\n"
    "  POST /v1/remote/hosts/HOST/crash-reports  one crash summary\n"
    "  POST /v1/remote/hosts/HOST/code  {\"codeTarget\":{\"id\",\"epoch\"}}, answered {\"code\",\"expiresAt\"}\n"
    "  GET /v1/remote/hosts/HOST/key  {\"publicKey\"} for the current or a staged secret (403 for\n"
    "      another secret, 404 for an unknown Host)\n"
    "  POST /v1/remote/sessions/SESSION/end  {} with X-Tarnis: 1 and a viewer's Authorization: Bearer TOKEN\n"
    "      (404: a session not bound to a viewer; 403: another viewer's). It also cuts the session's relay.\n"
    "  The session's own viewer, with the same headers:\n"
    "  POST /v1/remote/sessions/SESSION/reconnect  {\"viewerKey\"[,\"droppedSecondsAgo\"]}\n"
    "  POST /v1/remote/sessions/SESSION/reconnect-consent  {\"viewerKey\",\"reason\"}\n"
    "      a new session to the same Host, answered as POST /v1/remote/sessions is\n"
    "  POST /v1/remote/sessions/SESSION/actions  {\"kind\":\"sas\" or \"restart\"}, answered {\"id\"}\n"
    "  GET /v1/remote/sessions/SESSION/actions/ACTION  {\"state\",\"detail\"}\n"
    "  POST /v1/remote/sessions/SESSION/enrollment  {\"clientId\"}, answered {}\n"
    "  GET /v1/remote/sessions/SESSION/events  [{\"sequence\",\"at\",\"kind\",\"detail\"}], the session's\n"
    "      audit events in the ledger's order\n"
    "  The Viewer's sign-in, each with X-Tarnis: 1:\n"
    "  GET /auth/config  {\"localAuth\":true,\"microsoft\":true} and, once a test turns them on,\n"
    "      \"feedbackLoop\":true and \"feedback\":true\n"
    "  POST /v1/feedback-loop/errors  a front-end error report or {\"crash\":summary}, with X-Tarnis: 1\n"
    "  POST /v1/feedback-loop/feedback  {\"category\",\"message\",\"route\",\"version\",\"reportId\",\"severity\"}\n"
    "      from a signed-in technician, answered {\"reference\"}; both 404 while their switch is off\n"
    "  POST /v1/desktop/login  {\"deviceName\",\"clientVersion\"[,\"sso\":true]}\n"
    "      a pending login {\"id\",\"secret\",\"approvalCode\",\"expires\"}, alive for 10 minutes\n"
    "  POST /v1/desktop/login/ID/poll  {\"secret\"[,\"handoff\"]}\n"
    "      {\"status\":\"pending\"} until the login is approved (or, for sso, the handoff code is the\n"
    "      one the Microsoft page gave), then once {\"actor\",\"token\"}: a viewer token of 64 characters\n"
    "  GET /v1/me, POST /v1/identity/logout {}  with Authorization: Bearer TOKEN; logout revokes it\n"
    "  Pages for your browser: /?approve=ID (the approval code and an Approve button) and\n"
    "      /auth/microsoft/viewer?login=ID[&port=P], which stands in for Microsoft sign-in: it sends\n"
    "      the browser back to http://127.0.0.1:P/signin with a one-time code, or without a port\n"
    "      shows the velmora://signin link that carries it.\n"
    "  The console after sign-in, each with X-Tarnis: 1 and Authorization: Bearer TOKEN, no other\n"
    "  query parameters than those shown; the devices are the --accounts hosts of tenant-1:\n"
    "  GET /v1/clients, GET /v1/remote/hosts[?recent=installed|rebooted|online&window=1h|24h|7d]\n"
    "      [&sort=uptime|lastBoot&dir=desc|asc] (online: a heartbeat in the last 120 s),\n"
    "  GET /v1/remote/sessions, GET /v1/remote/recent, GET /v1/remote/search/users?q=TEXT,\n"
    "  GET /v1/remote/favourites, PUT and DELETE /v1/remote/favourites/HOST (no body),\n"
    "  POST /v1/remote/hosts/HOST/wake {} -> {\"through\"}: an online PC of its client on its network\n"
    "      sends the Wake-on-LAN packets (a signed request in that PC's next heartbeat answer),\n"
    "  GET /v1/remote/alerts[?clientId=ID] (always none), POST /v1/remote/alerts/read-all {}\n"
    "  GET /v1/remote/audit[?before=SEQUENCE][&limit=1..100] (the hash-chained ledger, newest first),\n"
    "  POST /v1/remote/audit/verify {}, GET /v1/remote/sessions/SESSION/report,\n"
    "  POST /v1/remote/sessions/SESSION/quality {\"seconds\",\"medianFps\",\"medianRttMs\",\"averageMbps\",\n"
    "      \"droppedFrames\",\"encoder\"} once the session ended\n"
    "      (with --test-hooks, POST /v1/test/audit/alter {\"sequence\",\"detail\"} changes an entry)\n"
    "  POST /v1/remote/enrollments {\"clientId\",\"days\",\"maxUses\"[,\"platform\":\"mac\"]}: days and\n"
    "      maxUses null for one PC and 30 minutes, or numbers for a deployment key; POST\n"
    "      /v1/remote/enrollment-tokens {\"clientId\",\"platform\":\"mac\"} (one Mac, 10 minutes),\n"
    "  GET /v1/remote/deployment-keys, DELETE /v1/remote/deployment-keys/ID, GET and PUT\n"
    "      /v1/remote/assignment-settings {\"withoutCode\"} (answered with the \"organisation\" too),\n"
    "      GET /v1/remote/hosts/set-aside\n"
    "      (with --test-hooks, POST /v1/test/hosts/set-aside {\"tenantId\",\"hostId\"} sets one aside)\n"
    "  The website, with X-Tarnis: 1 (after sign-in a token or its cookie, velmora-session):\n"
    "  POST /auth/password {\"username\",\"password\"} -> {\"challenge\",\"username\"}, then\n"
    "  POST /auth/mfa {\"challenge\",\"code\"} -> the actor and the cookie; POST /auth/logout {}\n"
    "  GET /v1/desktop/approvals, POST /v1/desktop/login/claim {[\"id\",]\"code\"} -> {\"id\"},\n"
    "  POST /v1/desktop/login/ID/approve {\"code\"}, POST /v1/desktop/login/ID/deny {},\n"
    "  GET /v1/identity/devices, POST /v1/remote/step-up {[\"scope\"]} -> {\"url\",\"expiresAt\"}\n"
    "      (the url is this server's /step-up page with a Confirm button),\n"
    "  POST /v1/remote/step-up/grant {[\"scope\"]} -> {\"expiresAt\"} once confirmed, else 403\n"
    "      {\"error\":\"step_up_required\",\"signInUrl\"}; POST /v1/remote/hosts/HOST/rename {\"name\"}\n"
    "      (after a grant) and POST /v1/remote/hosts/HOST/revoke {}; with --website, its pages\n"
    "  The website's accounts: POST /auth/change-password {\"oldPassword\",\"newPassword\",\"code\"}\n"
    "      (16 to 256 characters, an authenticator code not used before; every sign-in ends),\n"
    "      and for administrators GET and POST /v1/tokens {\"name\",\"scopes\",\"clientIds\",\n"
    "      \"permissions\",\"days\"} -> {\"id\",\"token\",\"expires\"}, POST /v1/tokens/ID/revoke {},\n"
    "      GET /v1/identity/technicians, POST /v1/identity/technicians/invite {\"username\",\"name\",\n"
    "      \"isAdmin\"} -> {\"id\",\"username\",\"token\",\"expires\"}, PUT /v1/identity/technicians/ID\n"
    "      {\"isAdmin\",\"enabled\"}, POST /v1/identity/technicians/ID/recovery {} (a new setup link)\n"
    "      and POST /v1/identity/technicians/ID/signout {}\n"
    "  A launch link's session, with X-Tarnis: 1 and no Authorization:\n"
    "  POST /v1/remote/launches/redeem  {\"tenantId\",\"reference\",\"viewerKey\"}\n"
    "      once per reference: {\"session\":{\"id\",\"grant\",\"hostId\",\"reason\",\"permissions\"},\"token\",\n"
    "      \"issuerKey\",\"ticket\",\"hostName\",\"actor\":{\"name\"}}; the token (64 characters) stands for\n"
    "      the technician in that session only (its redeem, end, disconnected and relay)\n"
    "      (with --test-hooks, POST /v1/test/launches {\"tenantId\",\"hostId\"} files one: {\"reference\"})\n"
    "  Every refusal (any path, the relay's too) is a 4xx with {\"message\":TEXT}; what was accepted\n"
    "  is kept in memory.\n"
    "\n"
    "Prints \"Velmora development server on https://ADDRESS:PORT/\" once it accepts connections,\n"
    "then one line for each request it answers: method, path without its query, status\n"
    "(\"GET /v1/remote/relay-origin 200\"; never a header or a body). Ctrl+C (SIGINT) or\n"
    "SIGTERM stops it.\n";

int usage_error(std::string_view message) {
    std::fprintf(stderr, "velmora-devserver: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
}

velmora::Result<std::vector<std::uint8_t>> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return velmora::fail("Cannot open " + path);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return velmora::fail("Cannot read " + path);
    return bytes;
}

void publish(velmora::devserver::DevServer& server, std::vector<velmora::devserver::ReleaseFile> files) {
    for (velmora::devserver::ReleaseFile& file : files) server.releases().publish(std::move(file.path), std::move(file.bytes));
}

// Publishes the setup program at `path` as the Viewer release.
velmora::Status publish_viewer_release(velmora::devserver::DevServer& server,
                                       const velmora::devserver::ReleaseSigner& signer, const std::string& path) {
    using velmora::fail;
    auto setup = file_bytes(path);
    if (!setup) return fail(std::move(setup.error()));
    auto signature = file_bytes(path + ".p7s");
    if (!signature) return fail(std::move(signature.error()));
    auto files = signer.viewer_release(server.origin(), *setup, *signature,
                                       "A release of this development server's run.\nSigned with the run's own release key.");
    if (!files) return fail(std::move(files.error()));
    publish(server, std::move(*files));
    return {};
}

// Publishes the program at `path` as the run-once support release, signed beside it or not.
velmora::Status publish_pellwin_release(velmora::devserver::DevServer& server,
                                        const velmora::devserver::ReleaseSigner& signer, const std::string& path) {
    using velmora::fail;
    auto program = file_bytes(path);
    if (!program) return fail(std::move(program.error()));
    std::optional<std::vector<std::uint8_t>> signature;
    if (std::filesystem::exists(path + ".p7s")) {
        auto read = file_bytes(path + ".p7s");
        if (!read) return fail(std::move(read.error()));
        signature = std::move(*read);
    }
    auto files = signer.pellwin_release(*program, std::move(signature));
    if (!files) return fail(std::move(files.error()));
    publish(server, std::move(*files));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    devserver::Options options;
    std::string accounts_file, issuer_key_file, trust_folder, viewer_release, pellwin_release, recording_mode,
        recording_keys;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return std::string(args[++i]);
        };
        std::optional<std::string> v;
        if (arg == "--test-hooks") {
            options.test_hooks = true;
            continue;
        }
        if (arg == "--approve-sign-ins") {
            options.approve_sign_ins = true;
            continue;
        }
        if (arg == "--feedback") {
            options.feedback = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
            return 0;
        }
        if (arg != "--listen" && arg != "--certificate" && arg != "--key" && arg != "--accounts" &&
            arg != "--relay-origin" && arg != "--reflector" && arg != "--issuer-key-file" &&
            arg != "--trust-folder" && arg != "--viewer-release" && arg != "--pellwin-release" && arg != "--website" &&
            arg != "--recording" && arg != "--recording-keys")
            return usage_error("unknown option " + std::string(arg));
        if (!(v = value())) return usage_error(std::string(arg) + " needs a value");
        if (arg == "--listen") options.listen = *v;
        else if (arg == "--certificate") options.certificate = *v;
        else if (arg == "--key") options.private_key = *v;
        else if (arg == "--accounts") accounts_file = *v;
        else if (arg == "--relay-origin") options.relay_origin = *v;
        else if (arg == "--issuer-key-file") issuer_key_file = *v;
        else if (arg == "--trust-folder") trust_folder = *v;
        else if (arg == "--viewer-release") viewer_release = *v;
        else if (arg == "--pellwin-release") pellwin_release = *v;
        else if (arg == "--website") options.website = *v;
        else if (arg == "--recording") recording_mode = *v;
        else if (arg == "--recording-keys") recording_keys = *v;
        else options.reflector = *v;
    }
    if (options.certificate.empty() || options.private_key.empty())
        return usage_error("--certificate and --key are required");
    if (options.reflector && !options.relay_origin) return usage_error("--reflector needs --relay-origin");
    options.log = [](std::string_view line) {
        std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
    };

    // The organisation it registers run-once Hosts under, named in the trust override below.
    const devserver::RegistrationOrganisation organisation = options.registration;
    auto server = devserver::DevServer::create(std::move(options));
    if (!server) {
        std::fputs(exit_report(server.error()).c_str(), stderr);
        return 1;
    }
    if (!recording_mode.empty() && !(*server)->recording().set_mode(recording_mode))
        return usage_error("--recording is off, optional or always");
    if (!recording_keys.empty()) {
        if (auto kept = (*server)->recording().keep_keys_in(recording_keys); !kept) {
            std::fputs(exit_report(kept.error()).c_str(), stderr);
            return 1;
        }
    }
    if (!accounts_file.empty()) {
        if (auto loaded = (*server)->accounts().load(accounts_file); !loaded) {
            std::fputs(exit_report(loaded.error()).c_str(), stderr);
            return 1;
        }
    }

    if (!issuer_key_file.empty()) {
        std::ofstream file(issuer_key_file, std::ios::trunc);
        file << (*server)->signer().issuer_key() << '\n';
        if (!file.flush()) {
            std::fprintf(stderr, "velmora-devserver: cannot write the issuer key to %s\n", issuer_key_file.c_str());
            return 1;
        }
    }

    // The run's releases, signed with a release key of this run only.
    std::optional<std::string> release_key, release_origin;
    if (!viewer_release.empty() || !pellwin_release.empty()) {
        auto signer = devserver::ReleaseSigner::generate();
        if (!signer) {
            std::fputs(exit_report(signer.error()).c_str(), stderr);
            return 1;
        }
        for (const auto& [path, publish_release] : {std::pair{viewer_release, &publish_viewer_release},
                                                    std::pair{pellwin_release, &publish_pellwin_release}}) {
            if (path.empty()) continue;
            if (auto published = publish_release(**server, *signer, path); !published) {
                std::fputs(exit_report(published.error()).c_str(), stderr);
                return 1;
            }
        }
        release_key = signer->key_text();
        release_origin = (*server)->origin();
    }

    if (!trust_folder.empty()) {
        const trust::DevelopmentTrust trusted{(*server)->origin(),   (*server)->signer().issuer_key(),
                                              release_key,           release_origin,
                                              organisation.tenant_id, organisation.client_id};
        if (auto written = trust::write_development_trust(trust_folder, trusted); !written) {
            std::fputs(exit_report(written.error()).c_str(), stderr);
            return 1;
        }
    }

    boost::asio::io_context signals_io;
    boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { (*server)->stop(); });
    std::thread signal_thread([&] { signals_io.run(); });

    std::printf("Velmora development server on %s/\n", (*server)->origin().c_str());
    std::fflush(stdout);
    (*server)->run();
    signals.cancel();
    signal_thread.join();
    return 0;
}
