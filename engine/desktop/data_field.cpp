#include "engine/desktop/data_field.hpp"

#include "engine/core/base64.hpp"

namespace velmora::desktop {

Result<std::optional<std::vector<std::uint8_t>>> take_data_field(json::Value& answer) {
    using Taken = std::optional<std::vector<std::uint8_t>>;
    json::Object* object = answer.as_object();
    if (object == nullptr) return Taken{};
    auto it = object->find("data");
    if (it == object->end()) return Taken{};
    json::Value data = std::move(it->second);
    const std::string* text = data.as_string();
    if (text == nullptr) {
        it->second = json::Value();
        return Taken{};
    }
    object->erase(it);
    auto bytes = base64::decode(*text);
    if (!bytes) return fail(std::move(bytes.error()));
    return Taken(std::move(*bytes));
}

}  // namespace velmora::desktop
