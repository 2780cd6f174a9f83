// The register command's options as arbitrary arguments (the input split at NUL bytes, as a
// command line is). The parser must never crash, and its outcome must hang together: values that
// come from the arguments, messages that name what is wrong, and the same answer when nothing it
// has already decided on is changed; and IsHelpRequest agrees with it on every argument.
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/agent/flags.h"
#include "fuzz/check.h"

namespace {

using cmd::ParseResult;
using fuzz::Check;
using Outcome = ParseResult::Outcome;

bool Same(const ParseResult& a, const ParseResult& b) {
  return a.outcome == b.outcome && a.message == b.message && a.flags.api == b.flags.api &&
         a.flags.name == b.flags.name && a.flags.setupKey == b.flags.setupKey &&
         a.flags.setupKeyFile == b.flags.setupKeyFile;
}

// A value can only be a whole argument or what follows the first '=' of one.
bool FromArguments(const std::string& value, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == value) return true;
    const auto eq = a.find('=');
    if (eq != std::string::npos && a.compare(eq + 1, std::string::npos, value) == 0) return true;
  }
  return false;
}

// The argument spellings of an option called name: -name, --name, with or without "=value".
bool Spells(const std::string& arg, std::string_view name, bool withValue) {
  for (std::string_view dashes : {"-", "--"}) {
    const std::string bare = std::string(dashes) + std::string(name);
    if (arg == bare) return true;
    if (withValue && arg.starts_with(bare + "=")) return true;
  }
  return false;
}

bool Known(std::string_view name) {
  return name == "api" || name == "name" || name == "setup-key" || name == "setup-key-file";
}

void CheckError(const ParseResult& r, const std::vector<std::string>& args) {
  constexpr std::string_view kSyntax = "bad flag syntax: ";
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kNoValue = "flag needs an argument: -";
  const std::string& m = r.message;
  if (m.starts_with(kSyntax)) {
    const std::string arg = m.substr(kSyntax.size());
    Check(arg.starts_with("---") || arg.starts_with("-=") || arg.starts_with("--="),
          "bad syntax reported for an argument of good syntax");
    bool given = false;
    for (const auto& a : args) given = given || a == arg;
    Check(given, "bad syntax reported for an argument that was not given");
  } else if (m.starts_with(kUndefined)) {
    const std::string name = m.substr(kUndefined.size());
    Check(!Known(name) && name != "h" && name != "help", "a defined option reported undefined");
    Check(name.find('=') == std::string::npos, "an undefined option's name holds its value");
    bool given = false;
    for (const auto& a : args) given = given || Spells(a, name, true);
    Check(given, "an undefined option reported that was not given");
  } else if (m.starts_with(kNoValue)) {
    const std::string name = m.substr(kNoValue.size());
    Check(Known(name), "a missing value reported for an option that takes none");
    Check(!args.empty() && Spells(args.back(), name, false),
          "a missing value reported for an option that is not the last argument");
  } else {
    Check(false, "an error message of no known form");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::Text(data, size);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }

  const ParseResult r = cmd::ParseRegisterFlags(args);
  Check(Same(r, cmd::ParseRegisterFlags(args)), "the same arguments parsed differently");

  switch (r.outcome) {
    case Outcome::kOk: {
      Check(r.message.empty(), "success with a message");
      for (const std::string* v :
           {&r.flags.api, &r.flags.name, &r.flags.setupKey, &r.flags.setupKeyFile}) {
        Check(v->empty() || FromArguments(*v, args), "a value that no argument holds");
      }
      // Once every option has its value, "--" ends the options and nothing after it counts.
      std::vector<std::string> longer = args;
      longer.push_back("--");
      longer.push_back("-x");
      longer.push_back("-api=changed");
      Check(Same(cmd::ParseRegisterFlags(longer), r), "arguments after \"--\" changed the outcome");
      break;
    }
    case Outcome::kHelp: {
      Check(r.message.empty(), "help with a message");
      bool asked = false;
      for (const auto& a : args) asked = asked || Spells(a, "h", true) || Spells(a, "help", true);
      Check(asked, "help without -h or -help");
      break;
    }
    case Outcome::kError:
      CheckError(r, args);
      break;
  }

  // run and unregister take as a request for help exactly the arguments that this parser, meeting
  // one alone, takes as one.
  for (const std::string& a : args) {
    const bool help =
        cmd::ParseRegisterFlags(std::vector<std::string>{a}).outcome == Outcome::kHelp;
    Check(cmd::IsHelpRequest(a) == help, "IsHelpRequest and the parser disagree on an argument");
  }

  // Help and every error but a missing value end the parsing where they stand.
  if (r.outcome == Outcome::kHelp ||
      (r.outcome == Outcome::kError && !r.message.starts_with("flag needs an argument"))) {
    std::vector<std::string> longer = args;
    longer.push_back("-api");
    Check(Same(cmd::ParseRegisterFlags(longer), r), "arguments after the end changed the outcome");
  }
  return 0;
}
