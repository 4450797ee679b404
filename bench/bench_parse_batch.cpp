// Intake cost of one summary batch on the main loop: decoding the payload,
// cutting it into summaries and its SHA-1 digest. A batch here is 50
// summaries of 20 tag lines, separated by "***", with CR LF breaks.

#include <benchmark/benchmark.h>

#include <string>

#include "mqtt/uKovaMQTTTopics.h"

namespace {

std::string makeBatch(int summaries, int linesPerSummary) {
  std::string text;
  for (int s = 0; s < summaries; ++s) {
    const std::string stamp = "2024-03-11T13:" + std::to_string(10 + s % 50) + ":10.250Z";
    for (int l = 0; l < linesPerSummary; ++l) {
      text += "S00123|" + stamp + "|Tag" + std::to_string(l) + "|" + std::to_string(80 + l) +
              "|ACTIVE|" + std::to_string(600 + l * 7) + "|" + (l % 2 ? "1" : "0") + "|IDLE\r\n";
    }
    text += "***\r\n";
  }
  return text;
}

const std::string& batch() {
  static const std::string text = makeBatch(50, 20);
  return text;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(batch().size()));
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// What the intake does per batch: decode, parse, digest.
void BM_DecodeParseAndDigest(benchmark::State& state) {
  const std::string& payload = batch();
  for (auto _ : state) {
    const std::string text = mqtt::decodeUtf8(payload);
    mqtt::Batch parsed = mqtt::parseBatch(text);
    std::string digest = mqtt::batchDigest(text);
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(digest);
  }
  report(state);
}
BENCHMARK(BM_DecodeParseAndDigest);

void BM_ParseBatch(benchmark::State& state) {
  const std::string& text = batch();
  for (auto _ : state) {
    mqtt::Batch parsed = mqtt::parseBatch(text);
    benchmark::DoNotOptimize(parsed);
  }
  report(state);
}
BENCHMARK(BM_ParseBatch);

void BM_Digest(benchmark::State& state) {
  const std::string& text = batch();
  for (auto _ : state) {
    std::string digest = mqtt::batchDigest(text);
    benchmark::DoNotOptimize(digest);
  }
  report(state);
}
BENCHMARK(BM_Digest);

void BM_DecodeUtf8(benchmark::State& state) {
  const std::string& payload = batch();
  for (auto _ : state) {
    std::string text = mqtt::decodeUtf8(payload);
    benchmark::DoNotOptimize(text);
  }
  report(state);
}
BENCHMARK(BM_DecodeUtf8);

}  // namespace
