// The register command's option parser as a pure function: values, stop points, help and the
// three parse errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/agent/flags.h"

namespace {

using cmd::ParseRegisterFlags;
using cmd::ParseResult;
using Outcome = ParseResult::Outcome;

ParseResult parse(const std::vector<std::string>& args) { return ParseRegisterFlags(args); }

TEST(RegisterHelp, NineLinesByteForByte) {
  EXPECT_EQ(cmd::RegisterHelp(),
            "Usage of register:\n"
            "  -api string\n"
            "    \tAPI URL (required)\n"
            "  -name string\n"
            "    \tDevice name (default: hostname)\n"
            "  -setup-key string\n"
            "    \tSetup key for registration (required)\n"
            "  -setup-key-file string\n"
            "    \tFile whose first line is the setup key, instead of -setup-key\n");
}

TEST(ParseRegisterFlags, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string api, name, setupKey;
  };
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{"--setup-key", "K", "--api", "U"}, "U", "", "K"},
      {{"-setup-key=K", "-api=U"}, "U", "", "K"},
      {{"-setup-key", "K", "--api=U", "-name", "web-01"}, "U", "web-01", "K"},
      // The last value wins.
      {{"-api", "A", "-api=B", "--api", "C"}, "C", "", ""},
      // "=" allows an empty value, and a later "=" belongs to the value.
      {{"-api=", "-name=a=b"}, "", "a=b", ""},
      {{"-api=http://h/?a=b&c=d"}, "http://h/?a=b&c=d", "", ""},
      // The next argument is the value even when it begins with a hyphen; parsing then stops
      // at the first argument that is not an option.
      {{"-api", "-setup-key", "K"}, "-setup-key", "", ""},
      {{"-api", "--", "-name", "n"}, "--", "n", ""},
      {{"-name", "-", "-api", "U"}, "U", "-", ""},
      {{"-api", "", "-setup-key", "K"}, "", "", "K"},
      // Everything after the stop point is ignored, even what would be an error.
      {{"-api", "U", "extra", "-setup-key", "K"}, "U", "", ""},
      {{"-api", "U", "--", "-setup-key", "K"}, "U", "", ""},
      {{"-api", "U", "-", "-setup-key", "K"}, "U", "", ""},
      {{"-api", "U", "--", "-x"}, "U", "", ""},
      {{"extra", "-x"}, "", "", ""},
      {{"", "-x"}, "", "", ""},
  };
  for (const Case& c : cases) {
    const ParseResult r = parse(c.args);
    ASSERT_EQ(r.outcome, Outcome::kOk) << testing::PrintToString(c.args) << " " << r.message;
    EXPECT_EQ(r.flags.api, c.api) << testing::PrintToString(c.args);
    EXPECT_EQ(r.flags.name, c.name) << testing::PrintToString(c.args);
    EXPECT_EQ(r.flags.setupKey, c.setupKey) << testing::PrintToString(c.args);
  }
}

// The key's file is an option of its own, beside the key: the command decides what both mean.
TEST(ParseRegisterFlags, SetupKeyFileIsAnOptionOfItsOwn) {
  struct Case {
    std::vector<std::string> args;
    std::string setupKey, setupKeyFile;
  };
  const std::vector<Case> cases = {
      {{"--setup-key-file", "/k"}, "", "/k"},
      {{"-setup-key-file=/k", "-setup-key", "K"}, "K", "/k"},
      {{"-setup-key", "K", "--setup-key-file=", "x"}, "K", ""},
      {{"-setup-key-file", "-setup-key", "K"}, "", "-setup-key"},
  };
  for (const Case& c : cases) {
    const ParseResult r = parse(c.args);
    ASSERT_EQ(r.outcome, Outcome::kOk) << testing::PrintToString(c.args) << " " << r.message;
    EXPECT_EQ(r.flags.setupKey, c.setupKey) << testing::PrintToString(c.args);
    EXPECT_EQ(r.flags.setupKeyFile, c.setupKeyFile) << testing::PrintToString(c.args);
  }
  EXPECT_EQ(parse({"-setup-key-file"}).message, "flag needs an argument: -setup-key-file");
  EXPECT_EQ(parse({"-setup-key-files=x"}).message,
            "flag provided but not defined: -setup-key-files");
}

TEST(ParseRegisterFlags, Help) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"--h"},
                                             {"-help"},
                                             {"--help"},
                                             {"-help=x"},
                                             {"-api", "U", "-h"},
                                             {"-setup-key", "K", "-api", "U", "--help", "-x"}}) {
    const ParseResult r = parse(args);
    EXPECT_EQ(r.outcome, Outcome::kHelp) << testing::PrintToString(args);
    EXPECT_EQ(r.message, "") << testing::PrintToString(args);
  }
}

// run and unregister take as help exactly the single arguments that the parser takes as help,
// so that no spelling of a request for help can start a service or delete the credentials.
TEST(IsHelpRequest, AgreesWithTheParser) {
  struct Case {
    std::string arg;
    bool help;
  };
  const std::vector<Case> cases = {
      {"-h", true},        {"--h", true},      {"-help", true},   {"--help", true},
      {"-h=true", true},   {"--h=", true},     {"-help=x", true}, {"--help=1", true},
      {"-h=-h", true},     {"--help==", true}, {"---h", false},   {"---help", false},
      {"-=h", false},      {"--=help", false}, {"h", false},      {"help", false},
      {"-", false},        {"--", false},      {"", false},       {"-H", false},
      {"-HELP", false},    {"-hh", false},     {"-helpx", false}, {"-he", false},
      {"-h x", false},     {" -h", false},     {"-api", false},   {"-api=h", false},
      {"-help-me", false}, {"-x=-h", false},   {"/h", false},     {"-h\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmd::IsHelpRequest(c.arg), c.help) << c.arg;
    EXPECT_EQ(parse({c.arg}).outcome == Outcome::kHelp, c.help) << c.arg;
  }
}

TEST(ParseRegisterFlags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Api", "U"}, "flag provided but not defined: -Api"},
      {{"-setup_key", "K"}, "flag provided but not defined: -setup_key"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-api", "U", "-x", "-h"}, "flag provided but not defined: -x"},
      {{"-api"}, "flag needs an argument: -api"},
      {{"-setup-key", "K", "--name"}, "flag needs an argument: -name"},
      {{"---api", "U"}, "bad flag syntax: ---api"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-api", "U", "--=", "-h"}, "bad flag syntax: --="},
  };
  for (const Case& c : cases) {
    const ParseResult r = parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError) << testing::PrintToString(c.args);
    EXPECT_EQ(r.message, c.message) << testing::PrintToString(c.args);
  }
}

}  // namespace
