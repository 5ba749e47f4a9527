#include "util/sample_consensus/random.h"

#include <chrono>
#include <random>

#include "util/logging.h"

namespace theia {
namespace {

// A default-constructed std::mt19937 is seeded with 5489, the standard
// default seed, which is the required starting state of every thread.
std::mt19937 &threadEngine() {
  thread_local std::mt19937 engine;
  return engine;
}

}  // namespace

void swapThreadEngine(std::mt19937 &engine) { std::swap(threadEngine(), engine); }

RandomNumberGenerator::RandomNumberGenerator() {
  seed(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

RandomNumberGenerator::RandomNumberGenerator(unsigned seedValue) { seed(seedValue); }

void RandomNumberGenerator::seed(unsigned seedValue) { threadEngine().seed(seedValue); }

std::uint32_t RandomNumberGenerator::next() { return static_cast<std::uint32_t>(threadEngine()()); }

int RandomNumberGenerator::randInt(int lower, int upper) {
  ORVANDEL_CHECK(lower <= upper);
  // The span is computed unsigned so that the full int range does not
  // overflow; a span of 2^32 wraps to 0 and then every output is in range.
  const std::uint32_t span =
      static_cast<std::uint32_t>(upper) - static_cast<std::uint32_t>(lower) + 1u;
  const std::uint32_t draw = next();
  const std::uint32_t offset = span == 0 ? draw : draw % span;
  return static_cast<int>(static_cast<std::uint32_t>(lower) + offset);
}

double RandomNumberGenerator::randDouble(double lower, double upper) {
  std::uniform_real_distribution<double> distribution(lower, upper);
  return distribution(threadEngine());
}

float RandomNumberGenerator::randFloat(float lower, float upper) {
  std::uniform_real_distribution<float> distribution(lower, upper);
  return distribution(threadEngine());
}

double RandomNumberGenerator::randGaussian(double mean, double standardDeviation) {
  std::normal_distribution<double> distribution(mean, standardDeviation);
  return distribution(threadEngine());
}

}  // namespace theia
