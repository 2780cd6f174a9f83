// The record of the sessions, as a new process reads it from what the previous one (or anyone
// able to write to the service manager's store) left. Any bytes are refused or read; what is
// read writes back to the same record. With an odd first byte the rest is taken as the record's
// body behind a header whose checksum holds, so that the reader of the fields is reached too.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/base/crc32c.h"
#include "internal/handover/handover.h"

namespace {

using fuzz::Check;

void le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  std::string bytes;
  if (!in.empty() && (in[0] & 1) != 0) {
    const std::string_view body = in.substr(1);
    bytes = "AGENTHO\n";
    le(bytes, handover::kFormat, 4);
    le(bytes, base::Crc32c(body), 4);
    le(bytes, body.size(), 8);
    bytes += body;
  } else {
    bytes = std::string(in);
  }
  auto r = handover::Parse(bytes);
  if (!r) return 0;
  // Flags and the unused limit are read leniently, so the bytes may differ; the record may not.
  auto again = handover::Parse(handover::Serialise(*r));
  Check(static_cast<bool>(again) && *again == *r, "a record read writes back to the same record");
  return 0;
}
