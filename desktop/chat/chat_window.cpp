#include "desktop/chat/chat_window.hpp"

namespace velmora::desktop::chat {

Status open_chat_window(const std::string&, bool) { return fail(std::string(kNoChatWindow)); }

}  // namespace velmora::desktop::chat
