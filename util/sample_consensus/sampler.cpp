#include "util/sample_consensus/sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace theia {

Sampler::Sampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : rng_(rng ? std::move(rng) : std::make_shared<RandomNumberGenerator>()),
      sampleSize_(sampleSize) {}

Sampler::~Sampler() = default;

RandomSampler::RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : Sampler(std::move(rng), sampleSize) {}

bool RandomSampler::initialize(int numData) {
  if (sampleSize_ < 1 || numData < sampleSize_) return false;
  numData_ = numData;
  permutation_.resize(static_cast<std::size_t>(numData));
  std::iota(permutation_.begin(), permutation_.end(), 0);
  return true;
}

bool RandomSampler::sample(std::vector<int> *indices) {
  indices->resize(static_cast<std::size_t>(sampleSize_));
  // Position i receives a uniformly chosen element of the not yet chosen
  // tail, so the first sampleSize positions form a uniform sample.
  for (int i = 0; i < sampleSize_; ++i) {
    std::swap(permutation_[i], permutation_[rng_->randInt(i, numData_ - 1)]);
    (*indices)[i] = permutation_[i];
  }
  return true;
}

ProsacSampler::ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : Sampler(std::move(rng), sampleSize) {}

bool ProsacSampler::initialize(int numData) {
  if (sampleSize_ < 1 || numData < sampleSize_) return false;
  numData_ = numData;
  sampleNumber_ = 0;
  poolSize_ = sampleSize_;
  // T_m = T_N * prod_{i<m} (m - i) / (N - i): among T_N uniform samples from
  // all N data, the expected number drawn from the best m only.
  meanSamples_ = kConvergenceIterations;
  for (int i = 0; i < sampleSize_; ++i) {
    meanSamples_ *= static_cast<double>(sampleSize_ - i) / static_cast<double>(numData - i);
  }
  sampleBound_ = 1.0;
  return true;
}

void ProsacSampler::drawDistinct(int poolSize, int count, std::vector<int> *indices) {
  for (int drawn = 0; drawn < count; ++drawn) {
    int index;
    do {
      index = rng_->randInt(0, poolSize - 1);
    } while (std::find(indices->begin(), indices->end(), index) != indices->end());
    indices->push_back(index);
  }
}

bool ProsacSampler::sample(std::vector<int> *indices) {
  ++sampleNumber_;
  // Grow the pool once the samples due to it have been drawn:
  // T_{n+1} = T_n (n + 1) / (n + 1 - m), T'_{n+1} = T'_n + ceil(T_{n+1} - T_n).
  if (sampleNumber_ > sampleBound_ && poolSize_ < numData_) {
    const double next = meanSamples_ * (poolSize_ + 1.0) / (poolSize_ + 1.0 - sampleSize_);
    sampleBound_ += std::ceil(next - meanSamples_);
    meanSamples_ = next;
    ++poolSize_;
  }
  indices->clear();
  if (sampleBound_ < sampleNumber_) {
    // The pool has had its share: m data uniformly from the pool.
    drawDistinct(poolSize_, sampleSize_, indices);
  } else {
    // m - 1 data from the pool without its last member, plus that member, so
    // that every sample drawn while the pool has this size contains the
    // newest datum.
    drawDistinct(poolSize_ - 1, sampleSize_ - 1, indices);
    indices->push_back(poolSize_ - 1);
  }
  return true;
}

ExhaustiveSampler::ExhaustiveSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : Sampler(std::move(rng), sampleSize) {}

bool ExhaustiveSampler::initialize(int numData) {
  if (sampleSize_ < 1 || numData < sampleSize_) return false;
  numData_ = numData;
  combination_.clear();  // the next sample is the first combination
  return true;
}

bool ExhaustiveSampler::sample(std::vector<int> *indices) {
  const int k = sampleSize_;
  bool restart = combination_.empty();
  if (!restart) {
    // Advance to the next combination: bump the rightmost position that can
    // still grow and lay the following positions right after it.
    int i = k - 1;
    while (i >= 0 && combination_[i] == numData_ - k + i) --i;
    if (i < 0) {
      restart = true;
    } else {
      ++combination_[i];
      for (int j = i + 1; j < k; ++j) combination_[j] = combination_[j - 1] + 1;
    }
  }
  if (restart) {
    combination_.resize(static_cast<std::size_t>(k));
    std::iota(combination_.begin(), combination_.end(), 0);
  }
  *indices = combination_;
  return true;
}

}  // namespace theia
