#include "host/ipc/nested_command.hpp"

namespace velmora::ipc {

Result<session::Command> deserialize_command(std::string_view value) {
    json::Parser held(value, json::Source::Held);
    return session::read_nested_command(held);
}

}  // namespace velmora::ipc
