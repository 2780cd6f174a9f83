// The numbered lines "n-1", "n-2", … that the tests' floods print, read back from a terminal's
// output.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The numbers of the lines "n-<number>" in text, in order; a number at the very end whose line
// was cut between its carriage return and its line feed counts. (A scan by hand: std::regex
// takes seconds over the megabytes of a flood.)
inline std::vector<long> LineNumbers(const std::string& text) {
  std::vector<long> out;
  for (std::size_t at = text.find("n-"); at != std::string::npos; at = text.find("n-", at)) {
    std::size_t end = at += 2;
    long n = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      n = n * 10 + (text[end++] - '0');
    }
    if (end == at || end == text.size() || text[end] != '\r') continue;
    if (end + 1 == text.size() || text[end + 1] == '\n') out.push_back(n);
  }
  return out;
}

}  // namespace testsupport
