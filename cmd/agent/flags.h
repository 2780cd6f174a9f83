// The option parser of the register command: pure, so tests and fuzzers can drive it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/agent/commands.h"

namespace cmd {

// The values of the four options; each is empty unless given.
struct RegisterFlags {
  std::string api;
  std::string name;
  std::string setupKey;
  // The key's file: a key on the command line is readable by every local user (ps, /proc)
  // while register runs.
  std::string setupKeyFile;
};

struct ParseResult {
  enum class Outcome {
    kOk,     // flags holds the values; arguments after the stop point are ignored
    kHelp,   // -h or -help: print the help text alone, status 0
    kError,  // print message, a line feed and the help text, status 2
  };
  Outcome outcome = Outcome::kOk;
  RegisterFlags flags;
  std::string message;  // kError only, without its line feed
};

// Parses the arguments after the command word.
[[gnu::cold]] ParseResult ParseRegisterFlags(Args args);

// Whether the parser above, meeting arg where it expects an option, takes it as a request for
// help: one or two hyphens, then h or help, alone or followed by "=" and any value (-h,
// --help, -h=true, --help=).
bool IsHelpRequest(std::string_view arg);

// The option set's help text, every line ending in a line feed.
std::string_view RegisterHelp();

}  // namespace cmd
