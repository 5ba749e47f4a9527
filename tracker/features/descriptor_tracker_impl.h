#ifndef ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACKER_IMPL_H_
#define ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACKER_IMPL_H_

// The descriptor tracker's implementation, shared by its two source files
// only: the step (descriptor_tracker.cpp) and the matching
// (descriptor_matching.cpp). One class template, instantiated for ORB and for
// FREAK key points; the two run the same algorithm and differ only in the
// feature list they read, the descriptor length and whether key points have a
// size.

#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "tracker/camera/descriptor_features.h"
#include "tracker/camera/frame.h"
#include "tracker/features/descriptor_observation.h"
#include "tracker/features/descriptor_track_culling.h"
#include "tracker/features/descriptor_tracker.h"
#include "tracker/features/ransac_pipeline.h"
#include "util/point_grid.h"
#include "util/unique_matcher.h"

namespace tracker {

struct OrbKeyPoints {
  using Record = OrbDescriptorFeature;
  static constexpr std::size_t kBytes = 32;
  static const std::vector<Record> &of(const Frame &frame) { return frame.orbFeatures; }
  // ORB key points carry no size.
  static float size(const Record &) { return -1.0f; }
};

struct FreakKeyPoints {
  using Record = odometry::FreakDescriptorFeature;
  static constexpr std::size_t kBytes = 64;
  static const std::vector<Record> &of(const Frame &frame) { return frame.freakFeatures; }
  static float size(const Record &record) { return record.size; }
};

template <typename KeyPoints>
class DescriptorTrackerImpl : public DescriptorTracker {
 public:
  static constexpr std::size_t N = KeyPoints::kBytes;

  // One key point of one frame as the tracker keeps it.
  struct Observation {
    std::array<std::uint8_t, N> descriptor;
    float x, y;
    std::int32_t trackId = -1;
    float size = -1.0f;
    // Cleared inside a lower-numbered camera's overlap: such key points start
    // no tracks and are not matched from, only matched to.
    bool usable = true;
  };
  using Observations = std::vector<Observation>;

  // One matching pass: temporal (a camera's previous key points to its
  // current ones) or stereo (a camera's current key points to those of an
  // overlapping higher-numbered camera).
  struct MatchPass {
    const Observations *source;
    const Observations *target;
    const util::PointGrid *targetGrid;
    const Frame *fromFrame;
    const Frame *toFrame;
    int fromTime;  // 0 current frame set, 1 previous
    int toTime;
    int kind;  // kTemporalPass or kStereoPass
  };
  static constexpr int kTemporalPass = 1;
  static constexpr int kStereoPass = 2;

  struct Match {
    std::size_t source;
    std::size_t target;
    float score;
  };

  DescriptorTrackerImpl(const std::vector<OverlapRect> *overlaps,
                        const odometry::Parameters &parameters);

  void process(const std::vector<Frame *> &frames, const FeaturePredictor &predictor, double time,
               int frameNumber, TrackerOutput &output,
               odometry::FrameVisualization *visualization) override;
  void setObserver(odometry::DebugObserver *observer) override { observer_ = observer; }

  // descriptor_matching.cpp: fills `matches` with the accepted matches of the
  // pass, best score first.
  void match(const MatchPass &pass, std::vector<Match> &matches);
  // Carries track ids from source to target observations and updates the
  // tracks; `camera` is the target frame's position (stereo passes).
  void applyMatches(const Observations &source, Observations &target,
                    const std::vector<Match> &matches, int camera, int frameNumber, bool temporal);
  void storeTrackDescriptor(const Observation &observation, const Feature &track);
  void cullTracks(const std::vector<Frame *> &frames, absl::flat_hash_set<int> &removed,
                  int frameNumber);

 private:
  void buildObservations(const std::vector<Frame *> &frames);
  void matchTemporal(const std::vector<Frame *> &frames, std::size_t n, int frameNumber);
  void startNewTracks(std::size_t n, int frameNumber);
  void matchStereo(const std::vector<Frame *> &frames, std::size_t n, int frameNumber);
  void rejectOutliers(const std::vector<Frame *> &frames, int frameNumber);
  void writeOutput(int frameNumber, TrackerOutput &output);

  const odometry::Parameters &parameters_;
  std::unique_ptr<RansacPipeline> ransac_;
  std::unique_ptr<util::UniqueMatcher> matcher_;
  std::vector<OverlapRect> overlaps_;
  std::vector<std::size_t> overlapOrder_;
  std::int32_t trackBudget_;
  std::mt19937 random_;
  // The previous frame set's observations (when there was one) and the
  // current ones, one list per frame.
  std::deque<std::vector<Observations>> observationHistory_;
  std::vector<util::PointGrid> searchGrids_;
  std::int32_t nextTrackId_ = 1;
  std::map<int, Feature> tracks_;
  std::map<int, Feature> previousTracks_;
  std::array<std::map<int, slam::DescriptorObservationImpl<N>>, 2> trackDescriptors_;
  std::int32_t previousFrameNumber_ = -1;
  odometry::DebugObserver *observer_ = nullptr;

  // The step's inputs, for the passes.
  const FeaturePredictor *predictor_ = nullptr;
  odometry::FrameVisualization *visualization_ = nullptr;

  // Work buffers, reused from step to step.
  std::vector<Match> matches_;
  DescriptorTrackCulling culling_;
  absl::flat_hash_set<int> removedTrackIds_;
  std::vector<Feature::Point> points_;
  std::vector<Feature::Point> predicted_;
  std::vector<int> ids_;
  std::vector<std::size_t> candidates_;
  std::vector<Feature::Point> curve_;
  std::vector<Feature> ransacPrevious_;
  std::vector<Feature> ransacCurrent_;
  std::vector<Feature> observed_;
  std::vector<Feature::Point> drawnSource_;
  std::vector<Feature::Point> drawnTarget_;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACKER_IMPL_H_
