// The program's version, and the note that tells a running agent, before it hands its sessions
// over to this program file, which handover record the program reads.
#pragma once

#include <string_view>

namespace cmd {

// The version this program was built as (debian/changelog's newest entry, unless the build
// names another).
std::string_view ProgramVersion();

}  // namespace cmd
