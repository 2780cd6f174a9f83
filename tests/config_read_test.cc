// Reading the file's text: the YAML forms a person or another tool may write, and the texts
// that must be refused with the offending line named.
#include <gtest/gtest.h>

#include <string>

#include "internal/config/config.h"

namespace {

using namespace std::string_literals;

struct ReadCase {
  std::string name;
  std::string text;
  config::Config want;
};

TEST(Decode, AcceptedForms) {
  const ReadCase cases[] = {
      {"canonical",
       "api_url: a\ngateway_url: g\nagent_token: t\nhost_id: h\ndevice_name: d\n",
       {"a", "g", "t", "h", "d"}},
      {"other order, missing keys", "device_name: d\napi_url: a\n", {"a", "", "", "", "d"}},
      {"flow style", "{host_id: h, api_url: 'a', \"device_name\": d}", {"a", "", "", "h", "d"}},
      {"flow style over lines", "{\n  host_id: h,\n  gateway_url: g,\n}\n", {"", "g", "", "h", ""}},
      {"comments and blank lines",
       "# agent settings\n\napi_url: a   # where the API is\n\n\n# the end\nhost_id: h\n",
       {"a", "", "", "h", ""}},
      {"document markers", "---\napi_url: a\n...\n", {"a", "", "", "", ""}},
      {"directive", "%YAML 1.1\n---\napi_url: a\n", {"a", "", "", "", ""}},
      {"tag directive",
       "%TAG !e! tag:example.com,2000:\n---\napi_url: !e!url a\n",
       {"a", "", "", "", ""}},
      {"byte-order mark and CRLF",
       "\xEF\xBB\xBF"
       "api_url: a\r\nhost_id: h\r\n",
       {"a", "", "", "h", ""}},
      {"indented mapping", "  api_url: a\n  host_id: h\n", {"a", "", "", "h", ""}},
      {"quoted keys", "'api_url': a\n\"host_id\": h\n", {"a", "", "", "h", ""}},
      {"explicit keys", "? api_url\n: a\n? host_id\n: h\n", {"a", "", "", "h", ""}},
      {"quoting styles",
       "api_url: 'it''s'\ngateway_url: \"tab\\there \\u00e9 \\x41 \\U0001F600 \\N \\L\"\n"
       "agent_token: \"two \\\n  lines\"\nhost_id: 'folded\n  single'\n",
       {"it's", "tab\there \u00e9 A \U0001F600 \u0085 \u2028", "two lines", "folded single", ""}},
      {"block scalars",
       "api_url: |\n  line one\n  line two\ngateway_url: >-\n  folded\n  text\n"
       "agent_token: |2+\n   lead\n\nhost_id: >\n  x\n\n  y\n",
       {"line one\nline two\n", "folded text", " lead\n\n", "x\ny\n", ""}},
      {"plain scalar over lines",
       "device_name: my\n  long\n  name\n",
       {"", "", "", "", "my long name"}},
      {"bare scalars keep their characters",
       "api_url: 12345\ngateway_url: true\nagent_token: 0x1F\nhost_id: 1.50\ndevice_name: 1:20\n",
       {"12345", "true", "0x1F", "1.50", "1:20"}},
      {"more bare scalars",
       "api_url: 2001-12-14\ngateway_url: .inf\nagent_token: 007\nhost_id: yes\ndevice_name: "
       "-1e3\n",
       {"2001-12-14", ".inf", "007", "yes", "-1e3"}},
      {"null forms",
       "api_url:\ngateway_url: ~\nagent_token: null\nhost_id: Null\ndevice_name: NULL\n",
       {"", "", "", "", ""}},
      {"tagged null and empty",
       "api_url: !!null\nhost_id: !!str\ndevice_name: !!null ~\n",
       {"", "", "", "", ""}},
      {"quoted null words are text",
       "api_url: 'null'\ngateway_url: \"~\"\nagent_token: !!str null\nhost_id: ! NULL\n",
       {"null", "~", "null", "NULL", ""}},
      {"other tags keep the text",
       "api_url: !!int 0x10\nhost_id: !custom thing\n",
       {"0x10", "", "", "thing", ""}},
      {"binary",
       "host_id: !!binary aGVsbG8=\ndevice_name: !!binary |\n  /w\n  ==\n",
       {"", "", "", "hello", "\xFF"}},
      {"unknown keys of every shape",
       "extra: 1\nlist: [1, 2, {a: b}]\nmap:\n  host_id: not this one\n  deep: {x: [y]}\n"
       "? [complex, key]\n: value\n~: nothing\n1: one\nhost_id: h\nx: 1\nx: 2\n",
       {"", "", "", "h", ""}},
      {"keys are case-sensitive", "API_URL: A\nHost_ID: H\napi_url: a\n", {"a", "", "", "", ""}},
      {"anchors and aliases",
       "defaults: &tok abc\nagent_token: *tok\nx: &n ~\nhost_id: *n\n",
       {"", "", "abc", "", ""}},
      {"merge keys",
       "base: &base {api_url: a, host_id: base}\nmore: &more {gateway_url: g, host_id: more}\n"
       "<<: [*base, *more]\nhost_id: own\n",
       {"a", "g", "", "own", ""}},
      {"merge of a merge",
       "a: &a {device_name: d}\nb: &b {<<: *a, api_url: x}\n<<: *b\n",
       {"x", "", "", "", "d"}},
      {"only the first document",
       "api_url: first\n---\napi_url: second\nhost_id: [not, checked]\n",
       {"first", "", "", "", ""}},
      {"a broken second document is not read",
       "api_url: first\n---\n: : [\n",
       {"first", "", "", "", ""}},
      {"bytes that are not text after the first document",
       "api_url: first\n---\n\xFF\x01 not text\n",
       {"first", "", "", "", ""}},
      {"empty text", "", {}},
      {"blank lines", "\n\n  \n", {}},
      {"comments only", "# nothing here\n\n   # still nothing\n", {}},
      {"empty document", "---\n...\n", {}},
      {"null document", "~\n", {}},
      {"empty flow mapping", "{}", {}},
  };
  for (const auto& c : cases) {
    auto cfg = config::Decode(c.text);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->APIURL, c.want.APIURL) << c.name;
    EXPECT_EQ(cfg->GatewayURL, c.want.GatewayURL) << c.name;
    EXPECT_EQ(cfg->AgentToken, c.want.AgentToken) << c.name;
    EXPECT_EQ(cfg->HostID, c.want.HostID) << c.name;
    EXPECT_EQ(cfg->DeviceName, c.want.DeviceName) << c.name;
  }
}

struct RefusedCase {
  std::string name;
  std::string text;
  std::string message;  // the reader's whole message
};

TEST(Decode, RefusedShapes) {
  const RefusedCase cases[] = {
      {"duplicate key", "api_url: a\nhost_id: 1\n\nhost_id: 2\n",
       "yaml: line 4: mapping key \"host_id\" already defined at line 2"},
      {"duplicate with other quoting", "host_id: 1\n'host_id': 2\n",
       "yaml: line 2: mapping key \"host_id\" already defined at line 1"},
      {"duplicate null", "device_name:\ndevice_name:\n",
       "yaml: line 2: mapping key \"device_name\" already defined at line 1"},
      {"duplicate in flow style", "{api_url: a,\n api_url: b}",
       "yaml: line 2: mapping key \"api_url\" already defined at line 1"},
      {"list value", "api_url: a\nhost_id:\n  - 1\n  - 2\n",
       "yaml: line 3: the value of host_id is a list, not text"},
      {"flow list value", "gateway_url: [a]\n",
       "yaml: line 1: the value of gateway_url is a list, not text"},
      {"mapping value", "agent_token:\n  value: x\n",
       "yaml: line 2: the value of agent_token is a mapping, not text"},
      {"empty flow mapping value", "device_name: {}\n",
       "yaml: line 1: the value of device_name is a mapping, not text"},
      {"alias to a list", "x: &l [1]\n\napi_url: *l\n",
       "yaml: line 1: the value of api_url is a list, not text"},
      {"merged list value", "x: &m {host_id: [1]}\n<<: *m\n",
       "yaml: line 1: the value of host_id is a list, not text"},
      {"merge of a text", "<<: text\n",
       "yaml: line 1: a merge (<<) needs a mapping or a list of mappings"},
      {"merge of a list holding a text", "x: 1\n<<: [{api_url: a}, text]\n",
       "yaml: line 2: a merge (<<) needs a mapping or a list of mappings"},
      {"top-level list", "- api_url: a\n", "yaml: line 1: the top level is a list, not a mapping"},
      {"top-level text", "\n\njust text\n",
       "yaml: line 3: the top level is a scalar, not a mapping"},
      {"top-level number", "12345", "yaml: line 1: the top level is a scalar, not a mapping"},
      {"top-level quoted empty", "''", "yaml: line 1: the top level is a scalar, not a mapping"},
      {"binary that is not base64", "x: 1\nhost_id: !!binary a%b=\n",
       "yaml: line 2: the !!binary value of host_id is not base64"},
      {"unknown alias", "api_url: *nowhere\n",
       "yaml: line 1, column 10: unknown anchor 'nowhere' referenced"},
  };
  for (const auto& c : cases) {
    auto cfg = config::Decode(c.text);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().message(), c.message) << c.name;
  }
}

// Invalid YAML, refused with libyaml's own problem at the line it names.
TEST(Decode, InvalidYaml) {
  const RefusedCase cases[] = {
      {"mapping value in a scalar", "api_url: a\nhost_id: x: y\n",
       "yaml: line 2, column 11: mapping values are not allowed in this context"},
      {"bad indentation", "host_id: a\n  b: c\n",
       "yaml: line 2, column 4: mapping values are not allowed in this context"},
      {"unterminated double quote", "api_url: a\nhost_id: \"abc\ndevice_name: d\n",
       "yaml: line 4, column 1: found unexpected end of stream (while scanning a quoted scalar "
       "that began at line 2, column 10)"},
      {"unclosed flow sequence", "api_url: [a, b\n",
       "yaml: line 2, column 1: did not find expected ',' or ']' (while parsing a flow sequence "
       "that began at line 1, column 10)"},
      {"stray text after the mapping", "api_url: a\n]\n",
       "yaml: line 2, column 1: did not find expected key (while parsing a block mapping that "
       "began at line 1, column 1)"},
      {"tab as indentation", "device_name: |\n\tx\n",
       "yaml: line 2, column 1: found a tab character where an indentation space is expected "
       "(while scanning a block scalar that began at line 1, column 14)"},
      {"invalid UTF-8", "api_url: a\nhost_id: \xFF\n",
       "yaml: line 2, column 10: invalid leading UTF-8 octet (0xFF)"},
      {"control character", "api_url: a\n\nhost_id: a\x01\n",
       "yaml: line 3, column 11: control characters are not allowed (0x01)"},
      {"undefined tag handle", "api_url: !x!y a\n",
       "yaml: line 1, column 10: found undefined tag handle (while parsing a node that began at "
       "line 1, column 10)"},
  };
  for (const auto& c : cases) {
    auto cfg = config::Decode(c.text);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().message(), c.message) << c.name;
  }
}

// Aliases are shared, not copied: a text that would expand to billions of nodes reads at once.
TEST(Decode, AliasesAreNotExpanded) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k) text += ", " + prev;
    text += "]\n";
  }
  text += "host_id: h\n";
  auto cfg = config::Decode(text);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->HostID, "h");
}

}  // namespace
