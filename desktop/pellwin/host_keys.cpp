#include "desktop/pellwin/host_keys.hpp"

#include <string>

#include "engine/core/base64.hpp"

namespace velmora::desktop::pellwin {

SecretBytes private_key_text(const SecretBytes& private_key) {
    std::string text;
    text.reserve(base64::encoded_size(private_key.size()));
    base64::encode_append(private_key.span(), text);
    SecretBytes out(std::string_view{text});
    secure_wipe(text.data(), text.capacity());
    return out;
}

void wipe_json_text(json::Value& object, std::string_view key) {
    json::Object* members = object.as_object();
    if (members == nullptr) return;
    const auto it = members->find(key);
    if (it == members->end()) return;
    // The value is not const, only its accessor is.
    if (auto* text = const_cast<std::string*>(it->second.as_string())) secure_wipe(text->data(), text->capacity());
}

}  // namespace velmora::desktop::pellwin
