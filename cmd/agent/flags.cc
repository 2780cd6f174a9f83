// The register command's option parser: one or two hyphens, "=value" or the next argument,
// the last value wins, and parsing stops at the first argument that is not an option.
#include "cmd/agent/flags.h"

namespace cmd {

std::string_view RegisterHelp() {
  return "Usage of register:\n"
         "  -api string\n"
         "    \tAPI URL (required)\n"
         "  -name string\n"
         "    \tDevice name (default: hostname)\n"
         "  -setup-key string\n"
         "    \tSetup key for registration (required)\n";
}

namespace {

std::string* lookup(RegisterFlags& flags, std::string_view name) {
  if (name == "api") return &flags.api;
  if (name == "name") return &flags.name;
  if (name == "setup-key") return &flags.setupKey;
  return nullptr;
}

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
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone hyphen
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    std::string* target = lookup(r.flags, name);
    if (target == nullptr) {
      if (name == "h" || name == "help") {
        ParseResult help;
        help.outcome = ParseResult::Outcome::kHelp;
        return help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      // The next argument is the value even when it begins with a hyphen.
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    target->assign(value);
  }
  return r;
}

}  // namespace cmd
