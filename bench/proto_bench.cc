// Cost per chunk of terminal traffic: base64 both ways, building the outgoing "session.data"
// message, and decoding an incoming one down to its bytes. Rates are of terminal bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/limits.h"
#include "proto/proto.h"

namespace {

constexpr std::size_t kChunk = base::limits::kPiece;

std::vector<std::uint8_t> Chunk(std::size_t n) {
  std::vector<std::uint8_t> chunk(n);
  std::uint32_t x = 12345;
  for (auto& b : chunk) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return chunk;
}

void BM_EncodeBase64(benchmark::State& state) {
  const auto chunk = Chunk(state.range(0));
  for (auto _ : state) {
    std::string text = base::EncodeBase64(chunk);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeBase64)->Arg(kChunk)->Arg(3300);

void BM_DecodeBase64(benchmark::State& state) {
  const std::string text = base::EncodeBase64(Chunk(state.range(0)));
  std::string out;
  for (auto _ : state) {
    bool ok = base::DecodeBase64(text, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeBase64)->Arg(kChunk)->Arg(3300);

// Text with a line break every 76 characters takes the slower path that drops them first.
void BM_DecodeBase64LineBreaks(benchmark::State& state) {
  const std::string plain = base::EncodeBase64(Chunk(kChunk));
  std::string text;
  for (std::size_t i = 0; i < plain.size(); i += 76) text.append(plain, i, 76).append("\r\n");
  std::string out;
  for (auto _ : state) {
    bool ok = base::DecodeBase64(text, out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_DecodeBase64LineBreaks);

void BM_SessionDataMessage(benchmark::State& state) {
  const auto chunk = Chunk(state.range(0));
  for (auto _ : state) {
    std::string message = proto::SessionDataMessage("a1b2c3d4e5f6a7b8", chunk);
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionDataMessage)->Arg(kChunk)->Arg(3300);

// The general path: base64, the payload record, the envelope and its text.
void BM_SessionDataEnvelopeBytes(benchmark::State& state) {
  const auto chunk = Chunk(state.range(0));
  for (auto _ : state) {
    auto env = proto::NewEnvelope(
        "session.data", proto::SessionData{"a1b2c3d4e5f6a7b8", base::EncodeBase64(chunk)});
    auto message = env.Bytes();
    benchmark::DoNotOptimize(message->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionDataEnvelopeBytes)->Arg(kChunk)->Arg(3300);

// An incoming "session.data" down to the terminal bytes, as the dispatcher and session do it.
void BM_DecodeSessionData(benchmark::State& state) {
  const std::string message = proto::SessionDataMessage("a1b2c3d4e5f6a7b8", Chunk(state.range(0)));
  std::string bytes;
  for (auto _ : state) {
    auto env = proto::DecodeEnvelope(message);
    proto::SessionData data;
    auto err = env->ParsePayload(data);
    bool ok = !err && base::DecodeBase64(data.Data, bytes);
    if (!ok) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeSessionData)->Arg(kChunk)->Arg(64)->Arg(1);

// The same through the table of message types: envelope and payload in one pass.
void BM_ReadMessageSessionData(benchmark::State& state) {
  const std::string message = proto::SessionDataMessage("a1b2c3d4e5f6a7b8", Chunk(state.range(0)));
  std::string bytes;
  for (auto _ : state) {
    auto msg = proto::ReadMessage(message);
    auto* data = msg ? std::get_if<proto::SessionData>(&msg->Payload) : nullptr;
    bool ok = data && !msg->Invalid && base::DecodeBase64(data->Data, bytes);
    if (!ok) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadMessageSessionData)->Arg(kChunk)->Arg(64)->Arg(1);

// The keystroke's path in the agent: the plain "session.data" read where it lies, its text with
// the reader's padding of capacity as the gateway link hands it over.
void BM_ReadDataInput(benchmark::State& state) {
  std::string message = proto::SessionDataMessage("a1b2c3d4e5f6a7b8", Chunk(state.range(0)));
  message.reserve(message.size() + proto::kReadPadding);
  for (auto _ : state) {
    auto input = proto::ReadDataInput(message, message.capacity());
    if (!input) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(input->Bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadDataInput)->Arg(kChunk)->Arg(64)->Arg(1);

}  // namespace
