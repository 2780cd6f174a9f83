// The register command's option parser: one or two hyphens, "=value" or the next argument,
// the last value wins, and parsing stops at the first argument that is not an option.
#include "cmd/agent/flags.h"

#include <optional>

namespace cmd {

std::string_view RegisterHelp() {
  return "Usage of register:\n"
         "  -api string\n"
         "    \tAPI URL (required)\n"
         "  -name string\n"
         "    \tDevice name (default: hostname)\n"
         "  -setup-key string\n"
         "    \tSetup key for registration (required)\n"
         "  -setup-key-file string\n"
         "    \tFile whose first line is the setup key, instead of -setup-key\n";
}

namespace {

std::string* lookup(RegisterFlags& flags, std::string_view name) {
  if (name == "api") return &flags.api;
  if (name == "name") return &flags.name;
  if (name == "setup-key") return &flags.setupKey;
  if (name == "setup-key-file") return &flags.setupKeyFile;
  return nullptr;
}

// An argument written as an option: its name after the hyphens and, after an equals sign, its
// value.
struct Option {
  enum class Kind {
    kNotOption,  // no leading hyphen, or a lone hyphen: the options end before it
    kEnd,        // "--": the options end with it
    kBad,        // three or more hyphens, or a name that begins with an equals sign
    kOption,
  };
  Kind kind = Kind::kNotOption;
  std::string_view name;
  std::optional<std::string_view> value;
};

Option splitOption(std::string_view arg) {
  Option o;
  if (arg.size() < 2 || arg[0] != '-') return o;
  std::size_t hyphens = 1;
  if (arg[1] == '-') {
    hyphens = 2;
    if (arg.size() == 2) {
      o.kind = Option::Kind::kEnd;
      return o;
    }
  }
  o.name = arg.substr(hyphens);
  if (o.name.empty() || o.name[0] == '-' || o.name[0] == '=') {
    o.kind = Option::Kind::kBad;
    return o;
  }
  o.kind = Option::Kind::kOption;
  if (const auto eq = o.name.find('='); eq != std::string_view::npos) {
    o.value = o.name.substr(eq + 1);
    o.name = o.name.substr(0, eq);
  }
  return o;
}

// Neither name is an option of the set: each asks for the help text.
bool isHelpName(std::string_view name) { return name == "h" || name == "help"; }

ParseResult fail(std::string message) {
  ParseResult r;
  r.outcome = ParseResult::Outcome::kError;
  r.message = std::move(message);
  return r;
}

}  // namespace

ParseResult ParseRegisterFlags(Args args) {
  ParseResult r;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    const Option o = splitOption(arg);
    if (o.kind == Option::Kind::kNotOption) break;
    if (o.kind == Option::Kind::kEnd) break;  // "--" is consumed; nothing follows it
    if (o.kind == Option::Kind::kBad) return fail("bad flag syntax: " + arg);
    ++i;

    std::string* target = lookup(r.flags, o.name);
    if (target == nullptr) {
      if (isHelpName(o.name)) {
        ParseResult help;
        help.outcome = ParseResult::Outcome::kHelp;
        return help;
      }
      return fail("flag provided but not defined: -" + std::string(o.name));
    }
    std::string_view value;
    if (o.value) {
      value = *o.value;
    } else {
      // The next argument is the value even when it begins with a hyphen.
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(o.name));
      value = args[i++];
    }
    target->assign(value);
  }
  return r;
}

bool IsHelpRequest(std::string_view arg) {
  const Option o = splitOption(arg);
  return o.kind == Option::Kind::kOption && isHelpName(o.name);
}

}  // namespace cmd
