// The command-line front end: the dispatcher and the four commands. Results go to standard
// output, usage and errors to standard error, written with base::WriteAll; errors writing
// them are not reported.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace cmd {

using Args = std::span<const std::string>;

// Dispatches on the command word (argv[1]); argv[0] is the program name. Returns the exit
// status, or the error that main reports (exit status 1).
base::Result<int> run(Args argv);
// The usage text, on standard error.
void printUsage();

base::Status cmdStatus();
// Any argument -h, -help or --help asks for its help, and nothing is deleted; other
// arguments are ignored.
base::Status cmdUnregister(Args args);
base::Status cmdRun(Args args);
// The exit status: 0, also after the help text; 2 for options it cannot parse, after the
// parser's message and the help text.
base::Result<int> cmdRegister(Args args);

}  // namespace cmd
