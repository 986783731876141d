#include "tools/devserver/request_signer.hpp"

#include <span>

#include "engine/core/base64.hpp"
#include "engine/json/writer.hpp"

namespace velmora::devserver {

Result<RequestSigner> RequestSigner::generate() {
    auto key = crypto::P256PrivateKey::generate();
    if (!key) return fail(std::move(key.error()));
    auto public_key = key->public_key();
    if (!public_key) return fail(std::move(public_key.error()));
    RequestSigner signer(std::move(*key), std::move(*public_key));
    signer.issuer_key_ = base64::encode(signer.public_key_.der());
    return signer;
}

Result<std::string> RequestSigner::envelope(std::string_view payload) const {
    auto signature = key_.sign(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (!signature) return fail(std::move(signature.error()));
    json::Writer w(payload.size() * 4 / 3 + 160);
    w.begin_object();
    w.key("payload");
    w.string(base64::encode(payload));
    w.key("signature");
    w.string(base64::encode(*signature));
    w.end_object();
    return w.take();
}

}  // namespace velmora::devserver
