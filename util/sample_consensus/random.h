#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_RANDOM_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_RANDOM_H_

// Random numbers of the sample-consensus kit.
//
// Every thread owns one 32-bit Mersenne twister (standard MT19937). A thread's
// engine starts, at its first use, in the state of the standard default seed
// 5489. The generator object below holds no state of its own: making it with a
// seed reseeds the calling thread's engine, making it without one reseeds that
// engine from the clock. So sampling repeats exactly for the same seed on the
// same thread, and reseeding on one thread never disturbs another thread's
// sequence.

#include <cstdint>
#include <random>

namespace theia {

// Exchanges the calling thread's engine with `engine`. A component that runs
// on whichever thread calls it swaps its own engine in for the call and back
// out afterwards, so its sampling and the caller's both repeat as if each had
// a thread of its own.
void swapThreadEngine(std::mt19937 &engine);

class RandomNumberGenerator {
 public:
  // Reseeds the calling thread's engine from a clock tick count.
  RandomNumberGenerator();
  // Reseeds the calling thread's engine with the given seed.
  explicit RandomNumberGenerator(unsigned seed);

  // Reseeds the calling thread's engine.
  void seed(unsigned seed);

  // Next raw 32-bit output of the calling thread's engine.
  std::uint32_t next();

  // lower + (next output mod (upper - lower + 1)), all in unsigned 32-bit
  // arithmetic. upper must not be below lower.
  int randInt(int lower, int upper);

  // Uniform in [lower, upper).
  double randDouble(double lower, double upper);
  float randFloat(float lower, float upper);

  // Normally distributed with the given mean and standard deviation.
  double randGaussian(double mean, double standardDeviation);
};

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_RANDOM_H_
