// The configuration file as arbitrary text: reading it must never crash, and whatever it yields
// must be written and read back unchanged.
#include <cstdint>

#include "fuzz/check.h"
#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cfg = config::Decode(fuzz::Text(data, size));
  if (!cfg) return 0;
  auto back = config::Decode(config::Encode(*cfg));
  fuzz::Check(back.ok(), "the text written for a record read from a file does not parse");
  fuzz::Check(*back == *cfg, "a record read from a file does not survive writing and reading");
  return 0;
}
