// The file's exact text: each rule of the value writer, and every value read back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/config.h"

namespace {

struct WriteCase {
  std::string value;
  std::string written;  // what follows "device_name:" up to the end of the file
};

using namespace std::string_literals;

const std::vector<WriteCase>& Cases() {
  static const std::vector<WriteCase> cases = {
      // Bare: the usual URLs, tokens, identifiers and names, and near misses of other types.
      {"https://api.example.com/v1?x=1&y=2#frag", " https://api.example.com/v1?x=1&y=2#frag\n"},
      {"wss://gw-3.example.com:8443/ws/agent", " wss://gw-3.example.com:8443/ws/agent\n"},
      {"agt_3f9aZ-k/+Q==", " agt_3f9aZ-k/+Q==\n"},
      {"web-01.example.com", " web-01.example.com\n"},
      {"café ☕ 東京", " café ☕ 東京\n"},
      {"it's", " it's\n"},
      {"say \"hi\"", " say \"hi\"\n"},
      {"a:b", " a:b\n"},
      {"a#b", " a#b\n"},
      {"a, b [c] {d}", " a, b [c] {d}\n"},
      {"-a", " -a\n"},
      {"?a", " ?a\n"},
      {":a", " :a\n"},
      {"--", " --\n"},
      {"..", " ..\n"},
      {"back\\slash", " back\\slash\n"},
      {"yES", " yES\n"},
      {"NuLL", " NuLL\n"},
      {"yes!", " yes!\n"},
      {"nan", " nan\n"},
      {"inf", " inf\n"},
      {".Nan", " .Nan\n"},
      {"+.nan", " +.nan\n"},
      {"1.2.3", " 1.2.3\n"},
      {"0x", " 0x\n"},
      {"0xG1", " 0xG1\n"},
      {"0b102", " 0b102\n"},
      {"_1", " _1\n"},
      {"1e", " 1e\n"},
      {".", " .\n"},
      {"12ab", " 12ab\n"},
      {"2001-13-01", " 2001-13-01\n"},
      {"2001-02-29", " 2001-02-29\n"},
      {"2001-12-14x", " 2001-12-14x\n"},
      {"2001-12-14 25:00:00", " 2001-12-14 25:00:00\n"},
      {"12:60", " 12:60\n"},
      {"1:123", " 1:123\n"},
      {":20", " :20\n"},
      {"<<", " <<\n"},
      {"=", " =\n"},
      {"\u00A0", " \u00A0\n"},
      {"\uFFFD\uE000\uD7FF", " \uFFFD\uE000\uD7FF\n"},

      // The empty value.
      {"", " \"\"\n"},

      // Would be read as null, a boolean, a number, a date or a base-60 number.
      {"~", " \"~\"\n"},
      {"null", " \"null\"\n"},
      {"Null", " \"Null\"\n"},
      {"NULL", " \"NULL\"\n"},
      {"true", " \"true\"\n"},
      {"True", " \"True\"\n"},
      {"TRUE", " \"TRUE\"\n"},
      {"false", " \"false\"\n"},
      {"False", " \"False\"\n"},
      {"FALSE", " \"FALSE\"\n"},
      {"y", " \"y\"\n"},
      {"Y", " \"Y\"\n"},
      {"yes", " \"yes\"\n"},
      {"Yes", " \"Yes\"\n"},
      {"YES", " \"YES\"\n"},
      {"n", " \"n\"\n"},
      {"N", " \"N\"\n"},
      {"no", " \"no\"\n"},
      {"No", " \"No\"\n"},
      {"NO", " \"NO\"\n"},
      {"on", " \"on\"\n"},
      {"On", " \"On\"\n"},
      {"ON", " \"ON\"\n"},
      {"off", " \"off\"\n"},
      {"Off", " \"Off\"\n"},
      {"OFF", " \"OFF\"\n"},
      {"12345", " \"12345\"\n"},
      {"0", " \"0\"\n"},
      {"-12", " \"-12\"\n"},
      {"+7", " \"+7\"\n"},
      {"007", " \"007\"\n"},
      {"0755", " \"0755\"\n"},
      {"0x1F", " \"0x1F\"\n"},
      {"-0xff", " \"-0xff\"\n"},
      {"0o17", " \"0o17\"\n"},
      {"0b1010", " \"0b1010\"\n"},
      {"1_000_000", " \"1_000_000\"\n"},
      {"0x_FF_FF", " \"0x_FF_FF\"\n"},
      {"123456789012345678901234567890", " \"123456789012345678901234567890\"\n"},
      {"3.14", " \"3.14\"\n"},
      {"1.", " \"1.\"\n"},
      {".5", " \".5\"\n"},
      {"-.5", " \"-.5\"\n"},
      {"+0.5", " \"+0.5\"\n"},
      {"1e5", " \"1e5\"\n"},
      {"1E-5", " \"1E-5\"\n"},
      {"6.02e+23", " \"6.02e+23\"\n"},
      {"1_000.5", " \"1_000.5\"\n"},
      {".inf", " \".inf\"\n"},
      {".Inf", " \".Inf\"\n"},
      {".INF", " \".INF\"\n"},
      {"+.inf", " \"+.inf\"\n"},
      {"-.Inf", " \"-.Inf\"\n"},
      {"-.INF", " \"-.INF\"\n"},
      {".nan", " \".nan\"\n"},
      {".NaN", " \".NaN\"\n"},
      {".NAN", " \".NAN\"\n"},
      {"2001-12-14", " \"2001-12-14\"\n"},
      {"2001-1-2", " \"2001-1-2\"\n"},
      {"2000-02-29", " \"2000-02-29\"\n"},
      {"2001-12-14t21:59:43.10-05:00", " \"2001-12-14t21:59:43.10-05:00\"\n"},
      {"2001-12-14T21:59:43Z", " \"2001-12-14T21:59:43Z\"\n"},
      {"2001-12-14 21:59:43.10 -5", " \"2001-12-14 21:59:43.10 -5\"\n"},
      {"2002-12-14 21:59:43", " \"2002-12-14 21:59:43\"\n"},
      {"1:20", " \"1:20\"\n"},
      {"190:20:30.15", " \"190:20:30.15\"\n"},
      {"-1:59", " \"-1:59\"\n"},
      {"1_0:05:7", " \"1_0:05:7\"\n"},
      {"12:30:00", " \"12:30:00\"\n"},
      {"20:30.", " \"20:30.\"\n"},

      // Characters that are not printable, with YAML's escapes.
      {"\t", " \"\\t\"\n"},
      {"a\tb", " \"a\\tb\"\n"},
      {"trailing tab\t", " \"trailing tab\\t\"\n"},
      {"\r", " \"\\r\"\n"},
      {"\0nul"s, " \"\\0nul\"\n"},
      {"\x07\x08\x0B\x0C\x1B", " \"\\a\\b\\v\\f\\e\"\n"},
      {"\x01\x1F", " \"\\x01\\x1F\"\n"},
      {"\x7F", " \"\\x7F\"\n"},
      {"\u0080\u009F", " \"\\x80\\x9F\"\n"},
      {"next\u0085line", " \"next\\Nline\"\n"},
      {"\uFEFFbom", " \"\\uFEFFbom\"\n"},
      {"\uFFFE\uFFFF", " \"\\uFFFE\\uFFFF\"\n"},
      {"smile \U0001F600", " \"smile \\U0001F600\"\n"},
      {"\U00010000\U0010FFFF", " \"\\U00010000\\U0010FFFF\"\n"},
      {"\t\"q\" \\ é", " \"\\t\\\"q\\\" \\\\ é\"\n"},
      {"true\t", " \"true\\t\"\n"},

      // Characters that forbid the bare form.
      {" lead", " ' lead'\n"},
      {"trail ", " 'trail '\n"},
      {" ", " ' '\n"},
      {"#x", " '#x'\n"},
      {",x", " ',x'\n"},
      {"[x", " '[x'\n"},
      {"]x", " ']x'\n"},
      {"{x", " '{x'\n"},
      {"}x", " '}x'\n"},
      {"&x", " '&x'\n"},
      {"*x", " '*x'\n"},
      {"!x", " '!x'\n"},
      {"|x", " '|x'\n"},
      {">x", " '>x'\n"},
      {"'x", " '''x'\n"},
      {"\"x", " '\"x'\n"},
      {"%x", " '%x'\n"},
      {"@x", " '@x'\n"},
      {"`x", " '`x'\n"},
      {"-", " '-'\n"},
      {"?", " '?'\n"},
      {":", " ':'\n"},
      {"- x", " '- x'\n"},
      {"? x", " '? x'\n"},
      {": x", " ': x'\n"},
      {"---", " '---'\n"},
      {"---x", " '---x'\n"},
      {"...", " '...'\n"},
      {"...x", " '...x'\n"},
      {"a: b", " 'a: b'\n"},
      {"a #b", " 'a #b'\n"},
      {"key:", " 'key:'\n"},
      {"1:", " '1:'\n"},
      {"it's a: test", " 'it''s a: test'\n"},
      {" 12345", " ' 12345'\n"},
      {"2001-12-14 21:59:43 ", " '2001-12-14 21:59:43 '\n"},
      {"line\u2028sep", " 'line\u2028sep'\n"},
      {"para\u2029", " 'para\u2029'\n"},
      // Single quotes would drop the spaces around a separator.
      {"a \u2028 b", " \"a \\L b\"\n"},
      // After a separator, three hyphens or full stops would read as a document marker.
      {"\u2028--- ", " \"\\L--- \"\n"},
      {"a\u2028... b", " \"a\\L... b\"\n"},
      {"a\u2029---\u2028b", " \"a\\P---\\Lb\"\n"},
      {"a\u2028--b", " 'a\u2028--b'\n"},

      // Line feeds: literal blocks with their indicators.
      {"a\nb", " |-\n    a\n    b\n"},
      {"a\n", " |\n    a\n"},
      {"a\n\n", " |+\n    a\n\n"},
      {"a\n\n\n", " |+\n    a\n\n\n"},
      {"\n", " |4+\n\n"},
      {"\n\n", " |4+\n\n\n"},
      {"\na", " |4-\n\n    a\n"},
      {" a\nb", " |4-\n     a\n    b\n"},
      {"  a\n", " |4\n      a\n"},
      {"a\n\nb\n", " |\n    a\n\n    b\n"},
      {"a\n  b\n", " |\n    a\n      b\n"},
      {"a\tb\n\tc", " |-\n    a\tb\n    \tc\n"},
      {"\tx\ny", " |4-\n    \tx\n    y\n"},
      {"# not a comment\n--- \n", " \"# not a comment\\n--- \\n\"\n"},
      {"---\n...\n", " |\n    ---\n    ...\n"},
      {"key: value\n- item\n", " |\n    key: value\n    - item\n"},
      {"é\n☕", " |-\n    é\n    ☕\n"},
      // Multi-line values that a literal block cannot hold go in double quotes.
      {"a \nb", " \"a \\nb\"\n"},
      {"a\n ", " \"a\\n \"\n"},
      {"a\nb ", " \"a\\nb \"\n"},
      {"a\r\nb", " \"a\\r\\nb\"\n"},
      {"a\n\x01", " \"a\\n\\x01\"\n"},
      {"a\n\u0085", " \"a\\n\\N\"\n"},
      {"a\n\uFEFF", " \"a\\n\\uFEFF\"\n"},
      {"a\n\U0001F600", " \"a\\n\\U0001F600\"\n"},
      {"a\u2028\nb", " \"a\\L\\nb\"\n"},
      {"q\"\\\n ", " \"q\\\"\\\\\\n \"\n"},

      // Not UTF-8: base64 with the binary tag.
      {"\xFF", " !!binary \"/w==\"\n"},
      {"ab\xC3", " !!binary \"YWLD\"\n"},
      {"\xC0\xAF", " !!binary \"wK8=\"\n"},
      {"\xED\xA0\x80", " !!binary \"7aCA\"\n"},
      {"\xF4\x90\x80\x80", " !!binary \"9JCAgA==\"\n"},
      {"caf\xE9 \0"s, " !!binary \"Y2Fm6SAA\"\n"},
      {"\xFE\xFF", " !!binary \"/v8=\"\n"},
  };
  return cases;
}

std::string fileWithDeviceName(const std::string& written) {
  return "api_url: \"\"\ngateway_url: \"\"\nagent_token: \"\"\nhost_id: \"\"\ndevice_name:" +
         written;
}

TEST(Encode, ValueTable) {
  for (const auto& c : Cases()) {
    config::Config cfg;
    cfg.DeviceName = c.value;
    EXPECT_EQ(config::Encode(cfg), fileWithDeviceName(c.written)) << "value: " << c.value;
  }
}

TEST(Encode, WholeRecord) {
  const config::Config cfg{"https://api.example.com", "wss://gw.example.com/ws/agent",
                           "agt_0123456789abcdef", "12345", ""};
  EXPECT_EQ(config::Encode(cfg),
            "api_url: https://api.example.com\n"
            "gateway_url: wss://gw.example.com/ws/agent\n"
            "agent_token: agt_0123456789abcdef\n"
            "host_id: \"12345\"\n"
            "device_name: \"\"\n");
}

TEST(Encode, LongValuesStayOnOneLine) {
  config::Config cfg;
  cfg.AgentToken = std::string(5000, 'k');
  cfg.DeviceName = std::string(300, 'a') + " " + std::string(300, 'b');
  cfg.HostID = std::string(200, '\x01');
  const std::string text = config::Encode(cfg);
  EXPECT_NE(text.find("agent_token: " + cfg.AgentToken + "\n"), std::string::npos);
  EXPECT_NE(text.find("device_name: " + cfg.DeviceName + "\n"), std::string::npos);
  std::string escaped;
  for (int i = 0; i < 200; ++i) escaped += "\\x01";
  EXPECT_NE(text.find("host_id: \"" + escaped + "\"\n"), std::string::npos);
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 5);
}

// Every value of the table, in every field at once, reads back as the same bytes.
TEST(Encode, RoundTripThroughDecode) {
  for (const auto& c : Cases()) {
    const config::Config cfg{c.value, c.value, c.value, c.value, c.value};
    const std::string text = config::Encode(cfg);
    auto back = config::Decode(text);
    ASSERT_TRUE(back.ok()) << "value: " << c.value << "\ntext:\n" << text << back.error().message();
    EXPECT_EQ(*back, cfg) << "text:\n" << text;
  }
}

// Pairs of different values, so a value cannot leak into its neighbour's field.
TEST(Encode, RoundTripOfNeighbours) {
  const auto& cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::size_t j = (i * 7 + 3) % cases.size();
    const std::size_t k = (i * 13 + 5) % cases.size();
    const config::Config cfg{cases[i].value, cases[j].value, cases[k].value, cases[j].value,
                             cases[i].value};
    const std::string text = config::Encode(cfg);
    auto back = config::Decode(text);
    ASSERT_TRUE(back.ok()) << "text:\n" << text << back.error().message();
    EXPECT_EQ(*back, cfg) << "text:\n" << text;
  }
}

}  // namespace

// The table's values, for the round trip through the file itself.
std::vector<std::string> TrickyValues() {
  std::vector<std::string> out;
  for (const auto& c : Cases()) out.push_back(c.value);
  return out;
}
