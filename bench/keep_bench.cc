// What keeping the outboxes beyond the process costs on the hot path, in process: the outboxes
// alone against the outboxes with a store attached, for a flood (chunks of the size a pseudo-
// terminal's reads give under one, taken and acknowledged in batches as the writer does) and
// for echoes (one short message at a time, each delivered before the next, across many
// sessions).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/outbox.h"
#include "internal/keep/keep.h"

namespace {

struct Kept {
  agent::Outbox box;
  std::unique_ptr<keep::Store> store;
  explicit Kept(bool kept) {
    if (!kept) return;
    auto created = keep::Store::Create();
    if (!created) return;
    store = std::move(*created);
    store->Attach([this] { box.Describe(*store); });
    box.Keep(store.get());
  }
  ~Kept() { box.Keep(nullptr); }
};

void Flood(benchmark::State& state) {
  Kept k(state.range(0) != 0);
  k.box.Connected();
  const std::string chunk(3300, 'f');
  std::uint64_t offset = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    k.box.Add("flood", chunk);
    if (++n % 16 == 0) {
      while (k.box.Next()) {
        k.box.Sent();
        k.box.Written(++offset);
      }
      k.box.Acknowledged(offset > 4 ? offset - 4 : 0);
    }
  }
  state.SetBytesProcessed(n * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(Flood)->ArgName("kept")->Arg(0)->Arg(1);

void Echo(benchmark::State& state) {
  Kept k(state.range(0) != 0);
  k.box.Connected();
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i)
    ids.push_back("session-" + std::to_string(i) + "-0123456789abcdef");
  const std::string echo = "a line of about forty bytes of output\r\n";
  std::uint64_t offset = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    k.box.Add(ids[i++ % ids.size()], echo);
    k.box.Next();
    k.box.Sent();
    k.box.Written(++offset);
    k.box.Acknowledged(offset);
    if (state.range(1) != 0 && i % 64 == 0 && k.store) k.store->Trim();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Echo)->ArgNames({"kept", "trim"})->Args({0, 0})->Args({1, 0})->Args({1, 1});

}  // namespace

BENCHMARK_MAIN();
