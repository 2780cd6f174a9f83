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

// Whether any of a command's arguments is a request for help as register's option parser
// takes one (IsHelpRequest): run and unregister then only print their help, whatever else is
// among the arguments.
bool AsksForHelp(Args args);
// A command's short help on standard error: its usage line, the description (whole lines),
// the configuration file's path, the program's version and where to read more.
[[gnu::cold]] void PrintCommandHelp(std::string_view command, std::string_view description);

[[gnu::cold]] base::Status cmdStatus();
// A request for help among the arguments prints the help and deletes nothing; other arguments
// are ignored.
[[gnu::cold]] base::Status cmdUnregister(Args args);
// A request for help among the arguments prints the help, and nothing is started or
// connected; other arguments are ignored.
base::Status cmdRun(Args args);
// The exit status: 0, also after the help text; 2 for options it cannot parse, after the
// parser's message and the help text.
[[gnu::cold]] base::Result<int> cmdRegister(Args args);

}  // namespace cmd
