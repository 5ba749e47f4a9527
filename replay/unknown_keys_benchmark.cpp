// How long a configuration full of unknown keys takes to be refused, along
// the two ways a user hands one in: a host's Vio::Builder
// (setConfigurationYAML, then build) and a recording folder's
// vio_config.yaml replayed as the run tool does, whose refusal also names the
// file each key is in. Either must grow with the number of keys, no faster:
// `us_per_key` should stay about the same from 2,000 keys to 20,000.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "orvandel/vio.h"
#include "replay/internal_replay.h"
#include "replay/replay_test_helpers.h"
#include "testing/temporary_directory.h"

namespace {

// `count` keys that no reader knows, eleven of them misspelt known keys that
// draw a suggestion ("maxVisualUpdate", "maxVisualUpdate0" ...).
std::string unknownKeysYaml(int count) {
  std::string yaml = "maxVisualUpdate: 1\n";
  for (int i = 0; i < 10; ++i) yaml += "maxVisualUpdate" + std::to_string(i) + ": 1\n";
  for (int i = 11; i < count; ++i) yaml += "unknownParameter" + std::to_string(i) + ": 1\n";
  return yaml;
}

// Times `refuse`, which must throw the refusal, into the state's counters.
template <typename Refuse>
void timeRefusal(benchmark::State &state, int count, Refuse refuse) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    try {
      refuse();
      state.SkipWithError("the unknown keys were accepted");
    } catch (const std::runtime_error &error) {
      state.counters["message_bytes"] = static_cast<double>(std::string(error.what()).size());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["us_per_key"] = 1e6 * seconds / count;
  }
}

void VioBuilderRefusesUnknownKeys(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const std::string yaml = unknownKeysYaml(count);
  const std::string calibration = replay::test::pinholeCalibration(1);
  timeRefusal(state, count, [&] {
    orvandel::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(calibration).build();
  });
}
BENCHMARK(VioBuilderRefusesUnknownKeys)
    ->Arg(2000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void ReplayRefusesUnknownKeysOfTheFolder(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  testing_support::TemporaryDirectory folder;
  replay::test::writeRecording(folder.path(), {replay::test::gyroLine(1.0)}, 1);
  replay::test::writeText(folder.file("vio_config.yaml"), unknownKeysYaml(count));
  timeRefusal(state, count, [&] {
    replay::ReplayBuilderData data(folder.path(), orvandel::Vio::builder());
    replay::createInternalReplay(data, replay::accessVioBuilder(data.vioBuilder));
  });
}
BENCHMARK(ReplayRefusesUnknownKeysOfTheFolder)
    ->Arg(2000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
