#ifndef ORVANDEL_TESTING_SCENE_RANDOM_H_
#define ORVANDEL_TESTING_SCENE_RANDOM_H_

// The one source of randomness of the synthetic scene kit. The standard
// library's distributions may differ between library versions, so uniform and
// normal numbers are made here from the raw 64-bit Mersenne Twister output:
// a seed gives the same scene, trajectory and noise everywhere.

#include <cmath>
#include <cstdint>
#include <random>

namespace testing_support {

class SceneRandom {
 public:
  explicit SceneRandom(std::uint64_t seed) : engine_(seed) {}

  // Uniform in [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

  double uniform(double low, double high) { return low + (high - low) * uniform(); }

  // Standard normal by the Box-Muller transform (one value per call; the
  // second of each pair is kept for the next call).
  double normal() {
    if (hasSpare_) {
      hasSpare_ = false;
      return spare_;
    }
    const double u1 = 1.0 - uniform();  // in (0, 1], so the logarithm is finite
    const double u2 = uniform();
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * M_PI * u2;
    spare_ = radius * std::sin(angle);
    hasSpare_ = true;
    return radius * std::cos(angle);
  }

  // A seed for a sub-generator, so that parts of a scene drawn from one seed
  // do not shift when another part draws more or fewer numbers.
  std::uint64_t nextSeed() { return engine_(); }

 private:
  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool hasSpare_ = false;
};

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_SCENE_RANDOM_H_
