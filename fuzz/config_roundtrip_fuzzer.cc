// Five arbitrary values, any bytes at all, written as the configuration file's text and read
// back: the reader must give every value back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/check.h"
#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Values are separated by a backslash and another character; a doubled backslash stands for
  // one, so every byte can occur in every value.
  FuzzedDataProvider in(data, size);
  config::Config cfg;
  cfg.APIURL = in.ConsumeRandomLengthString();
  cfg.GatewayURL = in.ConsumeRandomLengthString();
  cfg.AgentToken = in.ConsumeRandomLengthString();
  cfg.HostID = in.ConsumeRandomLengthString();
  cfg.DeviceName = in.ConsumeRemainingBytesAsString();

  const std::string text = config::Encode(cfg);
  auto back = config::Decode(text);
  if (!back) {
    std::fprintf(stderr, "text:\n%s\nerror: %s\n", text.c_str(), back.error().message().c_str());
  }
  fuzz::Check(back.ok(), "the written text does not parse");
  fuzz::Check(*back == cfg, "a value does not survive writing and reading");
  return 0;
}
