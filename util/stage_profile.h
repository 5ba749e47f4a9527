#ifndef ORVANDEL_UTIL_STAGE_PROFILE_H_
#define ORVANDEL_UTIL_STAGE_PROFILE_H_

// Thread CPU time split by processing stage, for benchmarks.
//
// A thread that wants the split installs a StageProfile for itself; the
// code marks its stages with ScopedStage. Each moment of the thread's CPU
// time is booked to exactly one stage, the innermost one open: a stage opened
// inside another (an image pyramid built on demand inside optical flow)
// takes its own time out of the outer one, so the stages add up to the
// thread's CPU time. With no profile installed (the normal case) a marker
// costs one thread-local load and a branch, and nothing is ever measured;
// nothing the stages mark reads the profile, so results do not depend on it.
//
//   util::StageProfile profile;
//   util::installStageProfile(&profile);
//   ...                                   // work with ScopedStage markers
//   util::installStageProfile(nullptr);
//   profile.seconds(util::Stage::OpticalFlow);

#include <array>
#include <cstddef>

namespace util {

enum class Stage : int {
  Other,  // whatever no marker covers
  ImagePreparation,
  Detection,
  OpticalFlow,
  Ransac,
  TrackBookkeeping,
  Triangulation,
  VisualUpdate,
  Prediction,
  Output,
};
constexpr std::size_t kStageCount = 10;

// "other", "image preparation", "detection", "optical flow", "RANSAC",
// "track bookkeeping", "triangulation", "visual update", "prediction",
// "output".
const char *stageName(Stage stage);

// The calling thread's CPU time, in seconds.
double threadCpuSeconds();

class StageProfile {
 public:
  StageProfile();

  // Books the time since the last switch to the open stage and opens
  // `stage`; returns the stage that was open.
  Stage enter(Stage stage);
  // Books the time since the last switch to the open stage, so that the
  // totals are up to date.
  void flush();
  // Starts the next interval now, booking nothing (the time in between was
  // not the thread's work on what is measured).
  void restartClock();

  double seconds(Stage stage) const { return seconds_[static_cast<std::size_t>(stage)]; }
  const std::array<double, kStageCount> &allSeconds() const { return seconds_; }

 private:
  std::array<double, kStageCount> seconds_{};
  Stage open_ = Stage::Other;
  double last_ = 0.0;
};

namespace stage_profile_internal {
extern thread_local StageProfile *installed;
}  // namespace stage_profile_internal

// Installs `profile` for the calling thread (null: none).
void installStageProfile(StageProfile *profile);

inline StageProfile *installedStageProfile() { return stage_profile_internal::installed; }

// Opens `stage` for the calling thread until the end of the scope.
class ScopedStage {
 public:
  explicit ScopedStage(Stage stage) : profile_(installedStageProfile()) {
    if (profile_) previous_ = profile_->enter(stage);
  }
  ~ScopedStage() {
    if (profile_) profile_->enter(previous_);
  }
  ScopedStage(const ScopedStage &) = delete;
  ScopedStage &operator=(const ScopedStage &) = delete;

 private:
  StageProfile *profile_;
  Stage previous_ = Stage::Other;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_STAGE_PROFILE_H_
