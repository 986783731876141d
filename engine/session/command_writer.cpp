#include <new>

#include "engine/session/command.hpp"
#include "engine/session/command_schema.hpp"

namespace velmora::session {

Result<std::string> serialize_command(const Command& c) {
    try {
        json::Writer w;
        w.begin_object();
        w.key("type");
        std::visit(
            [&w](const auto& v) {
                using V = std::remove_cvref_t<decltype(v)>;
                w.string(V::kType);
                if constexpr (std::is_same_v<V, command::Manage>) {
                    w.key("requestId");
                    w.string(v.request_id);
                    manage::write_request_members(w, v.request);
                } else if constexpr (command::RecordVariant<V>) {
                    json::write_record_members(w, json::schema_of<V>(), v);
                }
            },
            c.variant());
        w.end_object();
        return w.take();
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    }
}

}  // namespace velmora::session
