/*
 * Books the calling thread's CPU time to stages: each StageProfile keeps a running total per
 * stage, the stage now open and the clock reading at the last switch. A thread-local pointer holds
 * the profile, if any, for each thread. Every switch through enter first books the interval since
 * the last switch to the stage that was open.
 */
#include "util/stage_profile.h"

#include <ctime>

namespace util {

namespace stage_profile_internal {
thread_local StageProfile *installed = nullptr;
}  // namespace stage_profile_internal

const char *stageName(Stage stage) {
  switch (stage) {
    case Stage::Other:
      return "other";
    case Stage::ImagePreparation:
      return "image preparation";
    case Stage::Detection:
      return "detection";
    case Stage::OpticalFlow:
      return "optical flow";
    case Stage::Ransac:
      return "RANSAC";
    case Stage::TrackBookkeeping:
      return "track bookkeeping";
    case Stage::Triangulation:
      return "triangulation";
    case Stage::VisualUpdate:
      return "visual update";
    case Stage::Prediction:
      return "prediction";
    case Stage::Output:
      return "output";
  }
  return "?";
}

double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

StageProfile::StageProfile() : last_(threadCpuSeconds()) {}

Stage StageProfile::enter(Stage stage) {
  flush();
  const Stage previous = open_;
  open_ = stage;
  return previous;
}

void StageProfile::flush() {
  const double now = threadCpuSeconds();
  // open_ indexes seconds_ directly, so every enumerator must stay below kStageCount.
  seconds_[static_cast<std::size_t>(open_)] += now - last_;
  last_ = now;
}

void StageProfile::restartClock() { last_ = threadCpuSeconds(); }

void installStageProfile(StageProfile *profile) {
  // Restarting the clock keeps the time between the profile's construction and its install out of
  // the Other total.
  if (profile) profile->restartClock();
  stage_profile_internal::installed = profile;
}

}  // namespace util
