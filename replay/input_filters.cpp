/*
 * Implements the stream filters declared in input_filters.h. Each class holds the stage before it,
 * calls that stage's next into the caller's sample, then edits, thins, empties or rejects the
 * sample in place. The factory functions at the end return shared pointers, so a chain is built by
 * passing one factory's result as the next one's inner stage. Counters, offsets and reference
 * times belong to each instance and advance only inside next. Only the repeat filter calls restart
 * on its inner stage, and the two switchable filters read an atomic flag that toggle may change
 * concurrently.
 */
#include "replay/input_filters.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "util/bitmap.h"
#include "util/logging.h"

namespace replay {
namespace {

using odometry::InputFilter;
using odometry::InputSample;

// True for a sample with no sensor data and no trigger. Together with a time of 0,
// FilterRepeatInput uses it to recognise the leading empty samples of a round.
bool carriesNothing(const InputSample &s) {
  return !s.accelerometer && !s.gyroscope && !s.altitude && !s.vps && !s.frames && !s.images &&
         !s.gnss && !s.lidar && !s.externalPose && !s.poseLine && s.triggerTag == -1;
}

class FilterRepeatInput : public InputFilter {
 public:
  FilterRepeatInput(InputFilterPtr inner, int count) : inner(std::move(inner)), count(count) {}

  // The first round passes with zero offsets. In the test, samples at 100, 130 and 160 with
  // feature ids 7 and 9 come out unchanged. The second round's first frame then gets timeOffset
  // 160 - 100 + 0.0001 = 60.0001 and featureIdOffset 9 + 1 = 10, so it comes out at 160.0001 with
  // id 17.
  bool next(InputSample &sample) override {
    if (!inner->next(sample)) {
      // rounds counts completed rounds from 1 upward, so a count of 0 or below is never matched
      // and the recording repeats without end.
      if (++rounds == count) return false;
      inner->restart();
      // The new round continues after the last sample of the previous one.
      // Its leading samples without a time (the version line) are left out:
      // they would otherwise place the whole round a recording's start time
      // too late. A sample with content at time 0 (a recording whose clock
      // starts there) is the round's first sample.
      do {
        // A recording that yields nothing after the rewind ends the stream here instead of
        // looping.
        if (!inner->next(sample)) return false;
      } while (sample.time == 0.0 && carriesNothing(sample));
      featureIdOffset = std::int64_t(largestFeatureId) + 1;
      // lastOutputTime already includes earlier offsets, so the offsets accumulate. The extra
      // 0.0001 puts the round's first sample strictly after the previous round's last one.
      timeOffset = lastOutputTime - sample.time + 0.0001;
    }
    sample.time += timeOffset;
    if (sample.frames) {
      for (InputSample::CameraFrame &frame : *sample.frames) {
        frame.time += timeOffset;
        for (InputSample::Feature &feature : frame.features) {
          // Feature ids are 32-bit: a round that would shift them past that
          // range cannot be told apart from the earlier ones.
          const std::int64_t id = feature.id + featureIdOffset;
          if (id > std::numeric_limits<std::int32_t>::max()) {
            throw std::runtime_error(
                "The recording's feature ids are too large to repeat it (replayRepeat)");
          }
          feature.id = static_cast<std::int32_t>(id);
          // Tracks shifted ids, so the next round's offset starts past every id of all earlier
          // rounds.
          largestFeatureId = std::max(largestFeatureId, feature.id);
        }
      }
    }
    lastOutputTime = sample.time;
    // Triggers are cleared in every round, including the first.
    sample.triggerTag = -1;
    return true;
  }

 private:
  InputFilterPtr inner;
  const int count;
  int rounds = 0;
  double lastOutputTime = 0.0;
  double timeOffset = 0.0;
  std::int32_t largestFeatureId = 0;
  std::int64_t featureIdOffset = 0;
};

class FilterConsecutiveCheck : public InputFilter {
 public:
  explicit FilterConsecutiveCheck(InputFilterPtr inner) : inner(std::move(inner)) {}

  // Only frame samples are checked; all other samples pass untouched.
  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    if (!sample.frames) return true;
    const int number = sample.frameNumber;
    if (first) {
      if (number > 1) util::warn("First frame number is %d.\n", number);
      first = false;
    } else {
      // Widened to 64 bits so a last frame number of INT_MAX does not overflow. With the numbers
      // 0, 3, 3, the second frame expects 1 and warns "1 -> 3"; the third expects 4 and gets the
      // duplicate warning.
      const std::int64_t expected = std::int64_t(lastFrameNumber) + 1;
      if (number > expected) {
        util::warn("Frame metadata indices are not consecutive: %lld -> %d\n",
                   static_cast<long long>(expected), number);
      } else if (number < expected) {
        util::warn("missing / duplicate / out-of-order frame %d\n", number);
      }
    }
    // Updated even after a backward step, so the next frame is compared with this one.
    lastFrameNumber = number;
    return true;
  }

 private:
  InputFilterPtr inner;
  bool first = true;
  int lastFrameNumber = 0;
};

class FilterFrameSub : public InputFilter {
 public:
  FilterFrameSub(InputFilterPtr inner, int step) : inner(std::move(inner)), step(step) {
    if (step < 1) throw std::invalid_argument("frame sub-sampling step must be at least 1");
  }

  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    // Tests the frame number, not a count of passed frames: numbers 0 to 5 with step 2 keep 0, 2
    // and 4. Images go with their frames.
    if (sample.frames && sample.frameNumber % step != 0) {
      sample.frames.reset();
      sample.images.reset();
    }
    return true;
  }

 private:
  InputFilterPtr inner;
  const int step;
};

class FilterImuSub : public InputFilter {
 public:
  FilterImuSub(InputFilterPtr inner, int step) : inner(std::move(inner)), step(step) {
    if (step < 1) throw std::invalid_argument("IMU sub-sampling step must be at least 1");
  }

  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    // Each kind has its own counter, and it advances only when that kind is present.
    // Post-increment keeps the sample at count 0, so the first one of each kind survives.
    if (sample.accelerometer && accelerometerCount++ % step != 0) sample.accelerometer.reset();
    if (sample.gyroscope && gyroscopeCount++ % step != 0) sample.gyroscope.reset();
    return true;
  }

 private:
  InputFilterPtr inner;
  const int step;
  int accelerometerCount = 0;
  int gyroscopeCount = 0;
};

class FilterSkipUntil : public InputFilter {
 public:
  FilterSkipUntil(InputFilterPtr inner, double seconds)
      : inner(std::move(inner)), duration(seconds) {}

  // referenceTime is taken from the first frame sample, with 0.0 meaning not yet set. Once
  // skipping turns off it stays off. Emptied samples still return true, so the stream goes on with
  // blank samples. With 5 s and frames at 100, 104 and 105, only the frame at 105 (5 >= 5) ends
  // the skipping.
  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    if (sample.frames) {
      if (referenceTime == 0.0) referenceTime = sample.time;
      if (duration <= sample.time - referenceTime) skipping = false;
    }
    if (skipping) sample.clear();
    return true;
  }

 private:
  InputFilterPtr inner;
  const double duration;
  double referenceTime = 0.0;
  bool skipping = true;
};

class FilterMaxFrames : public InputFilter {
 public:
  FilterMaxFrames(InputFilterPtr inner, std::uint64_t limit)
      : inner(std::move(inner)), limit(limit) {}

  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    if (sample.frames) ++frameCount;
    // Returns false on the (limit+1)-th frame sample, which ends the stream. Non-frame samples
    // before it pass. With a limit of 0, only samples ahead of the first frame come out.
    return frameCount <= limit;
  }

 private:
  InputFilterPtr inner;
  const std::uint64_t limit;
  std::uint64_t frameCount = 0;
};

// The on flags are atomic: a host may switch these filters from another
// thread while the chain is being pulled.
bool flip(std::atomic<bool> &flag) {
  // On failure, compare_exchange_weak reloads previous with the current value and the loop
  // retries. Concurrent toggles therefore each take effect, and each returns the state it set.
  bool previous = flag.load();
  while (!flag.compare_exchange_weak(previous, !previous)) {
  }
  return !previous;
}

class InputFilterGnssPauseImpl : public odometry::InputFilterGnssPause {
 public:
  explicit InputFilterGnssPauseImpl(InputFilterPtr inner) : inner(std::move(inner)) {}

  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    // The flag is loaded once, so both fields of a sample are dropped together or kept together,
    // even while another thread toggles.
    if (on.load()) {
      sample.gnss.reset();
      sample.externalPose.reset();
    }
    return true;
  }

  bool toggle() override { return flip(on); }

 private:
  InputFilterPtr inner;
  std::atomic<bool> on{false};
};

class InputFilterSimulatedOcclusionImpl : public odometry::InputFilterSimulatedOcclusion {
 public:
  explicit InputFilterSimulatedOcclusionImpl(InputFilterPtr inner) : inner(std::move(inner)) {}

  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    if (on.load() && sample.images) {
      for (auto &[camera, image] : *sample.images) {
        // An rtype of -1 keeps the pixel type, and the scale of 0.05 saturates. The Mat is changed
        // in place through the pointer, so every holder of the same bitmap sees the darker image.
        if (image && !image->empty()) image->getMat().convertTo(image->getMat(), -1, 0.05f);
      }
    }
    return true;
  }

  bool toggle() override { return flip(on); }

 private:
  InputFilterPtr inner;
  std::atomic<bool> on{false};
};

}  // namespace

InputFilterPtr createFilterRepeatInput(InputFilterPtr inner, int count) {
  return std::make_shared<FilterRepeatInput>(std::move(inner), count);
}

InputFilterPtr createFilterConsecutiveCheck(InputFilterPtr inner) {
  return std::make_shared<FilterConsecutiveCheck>(std::move(inner));
}

InputFilterPtr createFilterFrameSub(InputFilterPtr inner, int step) {
  return std::make_shared<FilterFrameSub>(std::move(inner), step);
}

InputFilterPtr createFilterImuSub(InputFilterPtr inner, int step) {
  return std::make_shared<FilterImuSub>(std::move(inner), step);
}

InputFilterPtr createFilterSkipUntil(InputFilterPtr inner, double seconds) {
  return std::make_shared<FilterSkipUntil>(std::move(inner), seconds);
}

InputFilterPtr createFilterMaxFrames(InputFilterPtr inner, std::uint64_t limit) {
  return std::make_shared<FilterMaxFrames>(std::move(inner), limit);
}

// Returns the switchable interface, so the caller keeps toggle access while also passing the same
// object as the inner stage of the next filter.
std::shared_ptr<odometry::InputFilterGnssPause> createInputFilterGnssPause(InputFilterPtr inner) {
  return std::make_shared<InputFilterGnssPauseImpl>(std::move(inner));
}

std::shared_ptr<odometry::InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    InputFilterPtr inner) {
  return std::make_shared<InputFilterSimulatedOcclusionImpl>(std::move(inner));
}

}  // namespace replay
