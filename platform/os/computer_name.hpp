#pragma once
// The PC's name as the programs send it: the variable COMPUTERNAME when it is set and valid
// UTF-8 (an empty value too), else the machine's host name, else the caller's default text.

#include <string>
#include <string_view>

namespace velmora::os {

std::string computer_name(std::string_view fallback);

}  // namespace velmora::os
