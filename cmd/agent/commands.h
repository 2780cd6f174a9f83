// The command-line front end: the dispatcher and the four commands.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cmd {

using Args = std::span<const std::string>;

// Dispatches on the command word (argv[1]); argv[0] is the program name.
base::Status run(Args argv);
// Writes all of text to fd, retrying short writes; output errors are not reported.
void writeAll(int fd, std::string_view text);
// The usage text, on standard error.
void printUsage();

base::Status cmdStatus();
base::Status cmdUnregister();
base::Status cmdRun(Args args);
base::Status cmdRegister(Args args);

}  // namespace cmd
