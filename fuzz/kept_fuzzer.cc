// The kept state as a new process finds it in the memfd it is handed: any bytes. Nothing may
// crash; what reads must be outboxes that agent::Outbox takes whole, and written to a store
// again it must read back the same.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "internal/agent/outbox.h"
#include "internal/keep/keep.h"
#include "tests/support/kept.h"

namespace {

constexpr std::size_t kGeneration = 8192;

// An empty store's memfd, for inputs that are records: they go after the header of its first
// generation, whose check the fuzzer need not find.
const std::string& emptyImage() {
  static const std::string image = [] {
    keep::Options options;
    options.capacity = kGeneration;
    auto store = keep::Store::Create(options);
    fuzz::Check(static_cast<bool>(store), "an empty store is created");
    std::string bytes(2 * kGeneration, '\0');
    fuzz::Check(::pread((*store)->fd(), bytes.data(), bytes.size(), 0) ==
                    static_cast<ssize_t>(bytes.size()),
                "the empty store reads");
    return bytes;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A first byte of 0xff: the rest is a whole memfd, headers and all.
  std::string image;
  if (size > 0 && data[0] == 0xff) {
    image.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    image = emptyImage();
    std::memcpy(image.data() + 64, data, std::min(size, kGeneration - 64));
  }
  auto kept = keep::Read(image);
  if (!kept) return 0;

  agent::Outbox box;
  fuzz::Check(box.Load(kept->outbox), "the outboxes read load");

  static auto again = [] {
    keep::Options options;
    options.capacity = 1 << 20;
    auto store = keep::Store::Create(options);
    fuzz::Check(static_cast<bool>(store), "a store is created");
    return std::move(*store);
  }();
  again->Attach([&] {
    box.Describe(*again);
    for (const auto& [id, in] : kept->input) again->Input(id, in);
  });
  auto reread = again->Read();
  fuzz::Check(static_cast<bool>(reread), "the state written again reads");
  fuzz::Check(testsupport::KeptOutput(reread->outbox) == testsupport::KeptOutput(kept->outbox),
              "the outboxes read back the same");
  fuzz::Check(reread->input == kept->input, "the input reads back the same");
  return 0;
}
