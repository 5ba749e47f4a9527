#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_SAMPLER_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_SAMPLER_H_

// Samplers choose the indices of the data that make up one minimal sample.
// They work on indices only, so one sampler serves every kind of datum.

#include <memory>
#include <vector>

#include "util/sample_consensus/random.h"

namespace theia {

class Sampler {
 public:
  // An empty generator is replaced by one seeded from the clock.
  Sampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
  virtual ~Sampler();

  // Prepares sampling from `numData` data; false when a sample of distinct
  // indices cannot be drawn from that many.
  virtual bool initialize(int numData) = 0;

  // Replaces `indices` with the indices of the next sample.
  virtual bool sample(std::vector<int> *indices) = 0;

  int sampleSize() const { return sampleSize_; }

 protected:
  std::shared_ptr<RandomNumberGenerator> rng_;
  int sampleSize_;
  int numData_ = 0;
};

// Distinct indices drawn uniformly by a partial Fisher-Yates shuffle of a
// permutation that carries over from sample to sample.
class RandomSampler : public Sampler {
 public:
  RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
  bool initialize(int numData) override;
  bool sample(std::vector<int> *indices) override;

 private:
  std::vector<int> permutation_;
};

// Progressive sampling (PROSAC, Chum and Matas 2005): the order of the data is
// their quality ranking, best first. Samples start from the best data and the
// pool they are drawn from grows with the number of samples so that, after
// `convergenceIterations` samples, sampling is as uniform as plain RANSAC.
class ProsacSampler : public Sampler {
 public:
  static constexpr double kConvergenceIterations = 20000.0;

  ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
  bool initialize(int numData) override;
  bool sample(std::vector<int> *indices) override;

 private:
  // Adds `count` distinct indices from [0, poolSize) not yet in `indices`.
  void drawDistinct(int poolSize, int count, std::vector<int> *indices);

  int sampleNumber_ = 0;      // t, the number of samples drawn so far
  int poolSize_ = 0;          // n, the size of the pool of best data
  double meanSamples_ = 0.0;  // T_n: expected samples drawn only from the pool
  double sampleBound_ = 0.0;  // T'_n: the sample number at which the pool grows
};

// Enumerates every combination of distinct indices in lexicographic order
// ((0, 1), (0, 2), ... for pairs) and starts again after the last.
class ExhaustiveSampler : public Sampler {
 public:
  ExhaustiveSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
  bool initialize(int numData) override;
  bool sample(std::vector<int> *indices) override;

 private:
  std::vector<int> combination_;
};

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_SAMPLER_H_
