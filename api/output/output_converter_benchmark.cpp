// Cost of converting one odometry output into a public output, and of its
// JSON text.

#include <benchmark/benchmark.h>

#include "api/output/output_converter.h"
#include "api/output/output_test_helpers.h"
#include "odometry/pipeline/output.h"
#include "parameters/parameters.h"
#include "util/gnss_converter.h"

namespace api {
namespace {

// Keeps only the latest output instead of collecting them, so delivered records do not pile up
// over the iterations.
class DroppingProcessor : public CollectingProcessor {
 public:
  void addVioOutput(std::shared_ptr<const orvandel::VioOutput> output) override {
    last = std::move(output);
  }
  std::shared_ptr<const orvandel::VioOutput> last;
};

// 20 trail poses, at times 1.0 down to 0.05 in steps of 0.05 with positions (i, i, i), and 100
// default point features.
odometry::Output typicalOutput() {
  odometry::Output o;
  o.time = 1.0;
  o.statusLabel = 2;
  o.setPosition(Eigen::Vector3d(1, 2, 3));
  o.setOrientation(Eigen::Vector4d(0.5, 0.5, 0.5, 0.5));
  o.setPoseTrail(std::make_shared<std::vector<odometry::Output::PoseTrailPose>>());
  for (int i = 0; i < 20; ++i) {
    o.setPoseTrailPose(i, 1.0 - 0.05 * i, Eigen::Vector3d::Constant(i), o.orientation());
  }
  o.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(100);
  return o;
}

// translatedFrame puts 0.1 in the x translation of imuToOutput so that the lever-arm path runs.
// The camera source copies two matrices and two cameras for each output.
void convert(benchmark::State &state, bool extras, bool translatedFrame) {
  odometry::Parameters parameters;
  parameters.odometry.outputJsonExtras = extras;
  if (translatedFrame) parameters.imuToOutput(0, 3) = 0.1;
  auto gnss = util::GnssConverter::create();
  DroppingProcessor processor;
  MatrixList matrices(2, orvandel::Matrix4d{});
  CameraList cameras(2);
  auto converter = OutputConverter::create(
      parameters, *gnss,
      [&](MatrixList &m, CameraList &c) {
        m = matrices;
        c = cameras;
      },
      processor);
  odometry::Output o = typicalOutput();
  for (auto _ : state) {
    // Advances the time by 0.1 s per iteration so that each output has a new time.
    o.time += 0.1;
    converter->convert(o);
    // Dropping the last reference lets the next convert reuse the record, as it would for a host
    // that consumes each output.
    processor.last.reset();
  }
  state.SetLabel("20 trail poses, 100 points, 2 cameras");
}

void BM_ConvertOutput(benchmark::State &state) { convert(state, false, false); }
void BM_ConvertOutputTranslatedFrame(benchmark::State &state) { convert(state, false, true); }
void BM_ConvertOutputWithJsonExtras(benchmark::State &state) { convert(state, true, false); }

// The argument turns the extra JSON on (1) or off (0). One output is converted once, with no
// cameras, and only asJson is timed.
void BM_OutputAsJson(benchmark::State &state) {
  odometry::Parameters parameters;
  parameters.odometry.outputJsonExtras = state.range(0) != 0;
  auto gnss = util::GnssConverter::create();
  DroppingProcessor processor;
  auto converter = OutputConverter::create(
      parameters, *gnss, [](MatrixList &, CameraList &) {}, processor);
  converter->convert(typicalOutput());
  for (auto _ : state) benchmark::DoNotOptimize(processor.last->asJson());
}

BENCHMARK(BM_ConvertOutput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertOutputTranslatedFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertOutputWithJsonExtras)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutputAsJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace api
