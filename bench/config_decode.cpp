/*
 * Times decoding a generated configuration text together with validating the result, and has the
 * library fit how the cost grows with the input. One generator lengthens a single server's tag
 * list, the other adds servers. The text is built once before the timed loop, which leaves its
 * cost out of the figures.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "shell/config.hpp"

namespace skerry {
namespace {

// One server with n distinct tags, all on one line.
std::string manyTags(int64_t n) {
  std::string text = "[[Server]]\nName = \"db1\"\nConnStr = \"host=x\"\nTags = [";
  // For n = 2 the array reads ["t0", "t1", ]; TOML allows the comma after the last element.
  for (int64_t i = 0; i < n; ++i) text += "\"t" + std::to_string(i) + "\", ";
  return text + "]\n";
}

// n servers, each with its own name.
std::string manyServers(int64_t n) {
  std::string text;
  for (int64_t i = 0; i < n; ++i) {
    text += "[[Server]]\nName = \"db" + std::to_string(i) + "\"\nConnStr = \"host=x\"\n";
  }
  return text;
}

template <std::string (*make)(int64_t)>
void decodeAndValidate(benchmark::State& state) {
  const std::string text = make(state.range(0));
  for (auto _ : state) {
    auto config = shell::decodeConfig(text);
    if (!config || !config->IsValid()) state.SkipWithError("configuration rejected");
    benchmark::DoNotOptimize(config);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(decodeAndValidate<manyTags>)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(decodeAndValidate<manyServers>)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace skerry

BENCHMARK_MAIN();
