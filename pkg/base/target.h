// The system and processor this program was built for, in the short forms the
// hub and the nodes expect ("linux"/"windows", "amd64"/"arm64"), and the user
// agent every outgoing request of ours carries.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string_view TargetOS();
std::string_view TargetArch();

// "TavrinDesktop/<version> (<system>; <processor>)".
std::string UserAgent(std::string_view version);

}  // namespace base
