#pragma once
// The organisation's session recording settings and keys, for the Viewer's recordings.
//
//   GET  /v1/remote/recording       {"mode", "publicKey" (base64), "managed"}
//   POST /v1/remote/recording/keys  {"recording": file name} -> {"keys": private keys, newest first}
//
// Both need the Viewer's sign-in. The key pair is made for each run unless it is kept in a file
// (keep_keys_in); rotating it keeps the former private keys, so recordings sealed to an older key
// still open.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guarded.hpp"
#include "engine/crypto/x25519.hpp"
#include "tools/devserver/accounts.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

class RecordingRoutes {
public:
    explicit RecordingRoutes(Accounts& accounts);
    void add_routes(Router& router);
    //   POST /v1/test/recording {"mode"?, "managed"?, "rotate"?, "fail"? (a path answered 500, "" for none)}
    void add_test_routes(Router& router);

    // The organisation's recording mode ("off", "optional" or "always"); false for another text.
    bool set_mode(std::string_view mode);

    // The organisation's keys kept in `file` across runs, as an organisation keeps its key: the
    // keys it holds take the place of this run's, or it is written with this run's key when there
    // is none yet, and every key made from now on is written there too. A Viewer that accepted the
    // key in an earlier run then records on without being told the key changed. The file is the
    // private keys, so it is the owner's only: a link, anything but a regular file, a file of
    // another account or one that others may use is refused, saying which. Fails as well when the
    // file cannot be read or written.
    Status keep_keys_in(std::filesystem::path file);

    // The current private key as base64, for tests that decrypt.
    std::string private_key_text() const;
    std::string public_key_text() const;

private:
    struct State {
        std::string mode = "always";
        bool managed = false;
        std::vector<crypto::X25519KeyPair> keys;  // newest last
        std::string failing;                      // a route path answered 500
    };
    std::optional<Response> refused(const Request& request, std::string_view path);
    // Writes the state's keys to the kept file, if there is one (the state's lock held).
    Status save(const State& state) const;

    Accounts& accounts_;
    Guarded<State> state_;
    std::optional<std::filesystem::path> kept_;  // under the state's lock, as the keys it holds
};

}  // namespace velmora::devserver
