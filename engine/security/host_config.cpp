#include "engine/security/host_config.hpp"

namespace velmora::security {
namespace {

void wipe(std::string& s) noexcept { secure_wipe(s.data(), s.capacity()); }

}  // namespace

bool SecretTextCodec::read(json::Parser& p, SecretBytes& out) {
    const int c = p.peek_ws();
    if (c == -1) return p.fail_peek("EOF while parsing a value");
    if (c != '"') return p.invalid_type(expecting);
    // An escape is never shorter than what it stands for, so the text read
    // fits in what is left of the document: sized once, the scratch buffer
    // never grows and gives back no unwiped copy of the secret.
    std::string scratch;
    scratch.reserve(p.text().size() - p.index());
    std::string_view text;
    const bool ok = p.parse_string(text, scratch);
    if (ok) out = SecretBytes(text);
    wipe(scratch);
    return ok;
}

void SecretTextCodec::write(json::Writer& w, const SecretBytes& v) { w.string(v.view()); }

Result<SecretBytes> serialize_host_config(const HostConfig& config) {
    // Room for every text escaped in its longest form, so the writer's buffer
    // never grows and leaves no copy of the secrets behind.
    const std::size_t texts = config.server.size() + config.tenant_id.size() + config.client_id.size() +
                              config.host_id.size() + config.credential.size() + config.issuer.size() +
                              config.private_key.size() + config.public_key.size();
    json::Writer w(texts * 6 + 256);
    json::Codec<HostConfig>::write(w, config);
    std::string text = w.take();
    SecretBytes out(std::string_view{text});
    wipe(text);
    return out;
}

Result<HostConfig> deserialize_host_config(std::span<const std::uint8_t> json) {
    return json::read<HostConfig>(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

}  // namespace velmora::security
