// The refusal of a configuration full of unknown keys: the YAML is parsed,
// the parameter record's setter reads every key it knows, and checkAllUsed
// lists each unknown key with the known key one edit from it, if any. The
// cost of that listing must grow with the number of keys, no faster:
// `us_per_key` should stay about the same from 2,000 keys to 20,000.

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>

#include "parameters/parameter_parser.h"
#include "parameters/parameters.h"

namespace {

// `count` keys that no reader knows, eleven of them misspelt known keys that
// draw a suggestion ("maxVisualUpdate", "maxVisualUpdate0" ...).
std::string unknownKeysYaml(int count) {
  std::string yaml = "maxVisualUpdate: 1\n";
  for (int i = 0; i < 10; ++i) yaml += "maxVisualUpdate" + std::to_string(i) + ": 1\n";
  for (int i = 11; i < count; ++i) yaml += "unknownParameter" + std::to_string(i) + ": 1\n";
  return yaml;
}

// With `sourceOf`, each key is also named with the file it came from, as the
// replay names its recording's configuration file.
void RefuseUnknownKeys(benchmark::State &state, bool withSource) {
  const int count = static_cast<int>(state.range(0));
  const std::string yaml = unknownKeysYaml(count);
  const auto sourceOf = [](const std::string &) { return std::string("vio_config.yaml"); };
  std::size_t messageSize = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    try {
      ParameterParser parser;
      std::istringstream in(yaml);
      parser.parseYaml(in);
      odometry::Parameters parameters;
      parameters.setFromParser(parser);
      if (withSource) {
        parser.checkAllUsed(sourceOf);
      } else {
        parser.checkAllUsed();
      }
      state.SkipWithError("the unknown keys were accepted");
    } catch (const std::runtime_error &error) {
      messageSize = std::string(error.what()).size();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["us_per_key"] = 1e6 * seconds / count;
  }
  state.counters["message_bytes"] = static_cast<double>(messageSize);
}
BENCHMARK_CAPTURE(RefuseUnknownKeys, plain, false)
    ->Arg(2000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RefuseUnknownKeys, named_sources, true)
    ->Arg(2000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
