// Remapping a 640 x 480 gray frame through a lens-like warp: our precomputed
// fixed-point remap against OpenCV's bilinear remap on the same maps. OpenCV
// runs on one thread, like ours, so the figures compare the inner loops.

#include <benchmark/benchmark.h>

#include <chrono>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/image_remap.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Built once and shared by every benchmark: the blurred random frame, the float maps, OpenCV's
// fixed-point form of them and our remap precomputed from the same maps, so all four benchmarks
// time the same work.
struct Setup {
  cv::Mat source;
  cv::Mat destination;
  cv::Mat mapX;
  cv::Mat mapY;
  cv::Mat fixedMap;  // OpenCV's own fast layout of the same maps
  cv::Mat fixedFraction;
  std::unique_ptr<util::ImageRemap> remap;

  Setup() {
    // Runs before any OpenCV call here, because every benchmark reaches OpenCV only after building
    // this instance.
    cv::setNumThreads(1);
    source.create(kHeight, kWidth, CV_8UC1);
    cv::randu(source, 0, 256);
    // The blur makes neighbouring pixels correlate, unlike raw uniform noise.
    cv::GaussianBlur(source, source, cv::Size(5, 5), 1.5);
    destination.create(kHeight, kWidth, CV_8UC1);
    mapX.create(kHeight, kWidth, CV_32FC1);
    mapY.create(kHeight, kWidth, CV_32FC1);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // u runs from -0.5 to just under 0.5, and likewise v; at a corner u² + v² = 0.5, so scale
        // reaches 0.9 + 0.125 = 1.025 and x = 0 maps to 320 - 320 · 1.025 = -8, outside the
        // source, so both remaps also meet pixels without a source.
        const float u = (x - kWidth / 2.0f) / kWidth, v = (y - kHeight / 2.0f) / kHeight;
        const float scale = 0.9f + 0.25f * (u * u + v * v);
        mapX.at<float>(y, x) = kWidth / 2.0f + u * kWidth * scale;
        mapY.at<float>(y, x) = kHeight / 2.0f + v * kHeight * scale;
      }
    }
    // Integer positions in CV_16SC2 plus a table of fractions, the layout cv::remap takes as
    // fixed-point maps.
    cv::convertMaps(mapX, mapY, fixedMap, fixedFraction, CV_16SC2);
    // The mapping reads mapX and mapY only while create runs, so both must be filled first.
    remap = util::ImageRemap::create(kWidth, kHeight, kWidth, kHeight, [this](int x, int y) {
      return util::ImageRemap::Point{mapX.at<float>(y, x), mapY.at<float>(y, x)};
    });
  }

  void runOurs() { remap->remap(source.data, 1, 1, true, destination.data); }
  void runOpenCv() {
    cv::remap(source, destination, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  }
};

Setup &setup() {
  // A function-local static, built on the first benchmark's call before its timed loop starts.
  static Setup instance;
  return instance;
}

void BM_ImageRemap(benchmark::State &state) {
  Setup &s = setup();
  for (auto _ : state) {
    s.runOurs();
    benchmark::DoNotOptimize(s.destination.data);
    // These keep the compiler from dropping or moving the stores into destination, which nothing
    // else reads.
    benchmark::ClobberMemory();
  }
  // One item per destination pixel, so the reported rate is pixels per second.
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_ImageRemap)->Unit(benchmark::kMicrosecond);

void BM_OpenCvRemapFloatMaps(benchmark::State &state) {
  Setup &s = setup();
  for (auto _ : state) {
    s.runOpenCv();
    benchmark::DoNotOptimize(s.destination.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_OpenCvRemapFloatMaps)->Unit(benchmark::kMicrosecond);

void BM_OpenCvRemapFixedMaps(benchmark::State &state) {
  Setup &s = setup();
  for (auto _ : state) {
    cv::remap(s.source, s.destination, s.fixedMap, s.fixedFraction, cv::INTER_LINEAR,
              cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(s.destination.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_OpenCvRemapFixedMaps)->Unit(benchmark::kMicrosecond);

// Both remaps timed alternately in the same loop; the counters give each
// mean time and ours divided by OpenCV's (float maps).
void BM_RemapRatio(benchmark::State &state) {
  Setup &s = setup();
  using Clock = std::chrono::steady_clock;
  double oursSeconds = 0, openCvSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    s.runOurs();
    // ClobberMemory before each timestamp keeps the remap's stores from moving across it.
    benchmark::ClobberMemory();
    const auto middle = Clock::now();
    s.runOpenCv();
    benchmark::ClobberMemory();
    const auto end = Clock::now();
    oursSeconds += std::chrono::duration<double>(middle - start).count();
    openCvSeconds += std::chrono::duration<double>(end - middle).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = oursSeconds / n * 1e6;
  state.counters["opencv_us"] = openCvSeconds / n * 1e6;
  // Below 1 means ours is faster: 300 µs against 400 µs gives 0.75.
  state.counters["ratio"] = oursSeconds / openCvSeconds;
}
BENCHMARK(BM_RemapRatio)->Unit(benchmark::kMicrosecond);

}  // namespace
