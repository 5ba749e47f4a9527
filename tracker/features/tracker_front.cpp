#include "tracker/features/tracker_front.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/debug_observer.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/features/legacy_tracker.h"
#include "tracker/features/multi_camera_tracker.h"
#include "tracker/features/ransac_pipeline.h"
#include "tracker/features/track_statistics.h"
#include "tracker/image/image.h"
#include "util/logging.h"
#include "util/stage_profile.h"

namespace tracker {

int featureSpacing(double exponent, int width, int height, double spacingFactor) {
  const double s = std::round(std::pow(1.3, exponent) * std::min(width, height) * spacingFactor);
  return std::max(2, static_cast<int>(s));
}

namespace {

int trackedCount(const Feature &f) {
  return static_cast<int>(isTracked(f.status[0])) + static_cast<int>(isTracked(f.status[1]));
}

void cull(Feature &f) {
  f.status[0] = TrackStatus::CULLED;
  if (f.status[1] != TrackStatus::NONE) f.status[1] = TrackStatus::CULLED;
}

}  // namespace

void cullNearDuplicates(std::vector<Feature> &tracks, int spacing, DuplicateCullWork &work) {
  // Only pairs within the threshold are ever walked, so the others are not
  // kept. The pairs are sorted by (key, j, k), a total order, so the order in
  // which they are found does not matter: the candidates are swept in order
  // of x, and a sweep stops where the x distance alone exceeds the threshold.
  // Equal keys stay in (j, k) order, the order of a stable sort of the pairs
  // of the list walked in order, without its buffer.
  const double threshold = std::max(2.0, spacing * spacing * 0.0625);
  std::vector<DuplicatePair> &pairs = work.pairs;
  std::vector<DuplicateCandidate> &candidates = work.candidates;
  pairs.clear();
  candidates.clear();
  for (std::size_t j = 0; j < tracks.size(); ++j) {
    const Feature &f = tracks[j];
    // A NaN x gives a NaN key, never within the threshold; it would also
    // break the ordering of the sweep.
    if (!isTracked(f.status[0]) || std::isnan(f.points[0].x)) continue;
    candidates.push_back({f.points[0].x, f.points[0].y, f.cameras[0], f.cameras[1], j});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const DuplicateCandidate &a, const DuplicateCandidate &b) {
              return a.x != b.x ? a.x < b.x : a.index < b.index;
            });
  for (std::size_t m = 0; m < candidates.size(); ++m) {
    const DuplicateCandidate &a = candidates[m];
    for (std::size_t n = m + 1; n < candidates.size(); ++n) {
      const DuplicateCandidate &b = candidates[n];
      // The same float difference and double square as the key below: b.x >=
      // a.x, rounding is monotonic, and adding dy^2 >= 0 cannot lower the
      // key, so no later candidate is within the threshold either.
      const float dx = a.x - b.x;
      if (static_cast<double>(dx) * dx > threshold) break;
      if (a.camera0 != b.camera0) continue;
      if (a.camera1 >= 0 && b.camera1 >= 0 && a.camera1 != b.camera1) continue;
      // Computed as from the earlier track of the list; the float difference
      // only changes sign the other way round, which the square removes.
      const DuplicateCandidate &first = a.index < b.index ? a : b;
      const DuplicateCandidate &second = a.index < b.index ? b : a;
      const float ex = first.x - second.x;
      const float ey = first.y - second.y;
      const double key = static_cast<double>(ex) * ex + static_cast<double>(ey) * ey;
      if (key <= threshold) pairs.push_back({key, first.index, second.index});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const DuplicatePair &a, const DuplicatePair &b) {
    if (a.key != b.key) return a.key < b.key;
    return a.j != b.j ? a.j < b.j : a.k < b.k;
  });
  for (const DuplicatePair &pair : pairs) {
    Feature &a = tracks[pair.j];
    Feature &b = tracks[pair.k];
    if (a.status[0] == TrackStatus::CULLED || b.status[0] == TrackStatus::CULLED) continue;
    const int ca = trackedCount(a);
    const int cb = trackedCount(b);
    if (ca != cb) {
      cull(ca < cb ? a : b);
    } else if (a.age != b.age) {
      cull(a.age < b.age ? a : b);
    } else {
      cull(b);
    }
  }
}

std::vector<MaskRectangle> maskRectangles(const std::vector<double> &fractions, int width,
                                          int height) {
  // Truncated as int() would, but kept in double precision: a fraction far
  // outside the image must not overflow an integer.
  std::vector<MaskRectangle> rectangles;
  for (std::size_t i = 0; i + 4 <= fractions.size(); i += 4) {
    rectangles.push_back({std::trunc(fractions[i] * width), std::trunc(fractions[i + 1] * height),
                          std::trunc(fractions[i + 2] * width),
                          std::trunc(fractions[i + 3] * height)});
  }
  return rectangles;
}

void applyFeatureMasks(std::vector<Feature> &features,
                       const std::vector<MaskRectangle> &rectangles) {
  for (const MaskRectangle &m : rectangles) {
    for (Feature &f : features) {
      for (int k = 0; k < 2; ++k) {
        if (f.cameras[k] != 0) continue;
        // Any track is looked at, lost ones too, whose position may be NaN or
        // far beyond any integer: truncated in double precision, never
        // converted, and NaN fails every comparison.
        const double px = std::trunc(static_cast<double>(f.points[k].x));
        const double py = std::trunc(static_cast<double>(f.points[k].y));
        if (m.x0 <= px && px <= m.x1 && m.y0 <= py && py <= m.y1) {
          f.status = {{TrackStatus::MASKED, TrackStatus::MASKED}};
        }
      }
    }
  }
}

namespace {

class TrackerImpl : public Tracker {
 public:
  explicit TrackerImpl(const odometry::Parameters &parameters) : parameters_(parameters) {
    tracks_.reserve(static_cast<std::size_t>(std::max(0, parameters.tracker.maxTracks)));
  }

  void process(const TrackerInput &input, std::vector<Feature> &output) override {
    FrameSet &frameSet = *input.frameSet;
    frameSet.getFramesToTrack(frames_);
    if (!legacy_ && !multi_) {
      // Tracking frames carry their own images, which only the multi-camera
      // tracker reads; the legacy tracker reads the image slots and would
      // pair the tracking frames' cameras with other frames' pixels.
      if (frameSet.hasTrackingFrames()) {
        multi_ = TrackerMulti::build(frameSet, input.overlaps, parameters_);
      } else if (frameSet.hasImageFrames()) {
        legacy_ = TrackerLegacy::build(static_cast<int>(std::min<std::size_t>(frames_.size(), 2)),
                                       parameters_);
      } else {
        return;
      }
    }
    if (previousFrameSet_) {
      if (!ransac_) ransac_ = RansacPipeline::build(parameters_);
      if (!statistics_ && parameters_.tracker.trackStatistics) {
        statistics_ =
            TrackStatistics::build(frames_[0]->getCameraWidth(), frames_[0]->getCameraHeight());
      }
      step(input, output);
    }
    previousFrameSet_ = input.frameSet;
  }

  void removeTrack(int id) override { toRemove_.push_back(id); }

  void setObserver(odometry::DebugObserver *observer) override { observer_ = observer; }

 private:
  void step(const TrackerInput &input, std::vector<Feature> &output) {
    const auto &p = parameters_.tracker;
    FrameSet &frameSet = *input.frameSet;
    const int width = frames_[0]->getCameraWidth();
    const int height = frames_[0]->getCameraHeight();
    const int n = static_cast<int>(frames_.size());

    spacingExponent_ += static_cast<int>(tracks_.size()) < p.maxTracks ? -1.0 : 0.5;
    spacingExponent_ = std::clamp(spacingExponent_, -5.0, 5.0);
    const int spacing = featureSpacing(spacingExponent_, width, height, p.featureSpacing);

    if (!toRemove_.empty()) {
      std::sort(toRemove_.begin(), toRemove_.end());
      tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                                   [&](const Feature &f) {
                                     return std::binary_search(toRemove_.begin(), toRemove_.end(),
                                                               f.id);
                                   }),
                    tracks_.end());
      toRemove_.clear();
    }
    previousTracks_ = tracks_;
    for (Feature &f : tracks_) f.frameNumber = frameSet.frameNumber;

    odometry::FrameVisualization *visualization = frameSet.visualization.get();
    if (visualization) visualization->predictedPoints.assign(n, {});

    if (multi_) {
      multi_->track(input, *previousFrameSet_, previousTracks_, tracks_, visualization);
    } else {
      legacy_->track(input, *previousFrameSet_, previousTracks_, tracks_, visualization);
    }
    checkRange(tracks_);
    applyMasks(tracks_, width, height);

    previousFrameSet_->getFramesToTrack(previousFrames_);
    {
      const util::ScopedStage stage(util::Stage::Ransac);
      ransac_->process(previousTracks_, tracks_, previousFrames_, frames_, input.overlaps,
                       input.poses);
    }
    if (visualization && p.flowVisualization != 0) {
      visualization->ransacPreviousFeatures = previousTracks_;
      visualization->ransacCurrentFeatures = tracks_;
    }

    const bool preTracked = frameSet.images[0] && frameSet.images[0]->skipsFeaturePrediction();
    const bool publish = observer_ && p.forwardFeatures;
    if (publish) observer_->onTracks(tracks_);
    cullTracks(frameSet.time, preTracked, spacing, n);

    const std::int64_t window = parameters_.odometry.cameraTrailLength;
    for (Feature &f : tracks_) {
      f.age = std::min(window, f.age + 1);
      output.push_back(f);
    }

    // Once the live tracks fill the budget, accept() takes no candidate: unless
    // they are published or drawn, the detection (and for two cameras the
    // candidates' matching into the second image) would be thrown away. The
    // multi-camera tracker still detects, as its shuffle of the candidates
    // draws from the random generator later steps go on drawing from.
    const bool budgetSpent = static_cast<int>(tracks_.size()) >= p.maxTracks;
    const bool unseen = !publish && visualization == nullptr;
    if (budgetSpent && !multi_ && unseen) {
      candidates_.clear();
    } else if (multi_) {
      multi_->detect(input, previousTracks_, candidates_, spacing, visualization);
    } else {
      legacy_->detect(input, previousTracks_, candidates_, spacing,
                      unseen ? acceptableCandidates() : Image::kNoLimit, visualization);
    }
    checkRange(candidates_);
    applyMasks(candidates_, width, height);
    accept(frameSet);
    if (publish) {
      // Every candidate, accepted or not.
      for (Feature &f : candidates_) f.frameNumber = frameSet.frameNumber;
      observer_->onTracks(candidates_);
    }
    if (visualization && statistics_) {
      visualization->trackStatistics = statistics_->getStatistics(frameSet.time);
    }
  }

  void accept(const FrameSet &frameSet) {
    const auto &p = parameters_.tracker;
    const int budget = p.maxTracks - static_cast<int>(tracks_.size());
    int accepted = 0;
    const int passes = p.allowMonoTracks ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      for (Feature &candidate : candidates_) {
        if (accepted >= budget) break;
        if (!isTracked(candidate.status[0])) continue;
        if (passes == 2) {
          const bool both = isTracked(candidate.status[1]);
          if ((pass == 0) != both) continue;
        }
        candidate.id = nextTrackId_++;
        candidate.frameNumber = frameSet.frameNumber;
        candidate.age = 0;
        if (statistics_) statistics_->startTrack(frameSet.time, candidate);
        tracks_.push_back(candidate);
        ++accepted;
      }
    }
  }

  // accept() takes, in order, the candidates tracked in every image first and
  // stops at the budget: while no range check or mask rectangle rejects any
  // after detection, the candidates after the first `budget` such ones are
  // left unread.
  std::size_t acceptableCandidates() const {
    if (checksRange() || !masks_.empty()) return Image::kNoLimit;
    const int budget = parameters_.tracker.maxTracks - static_cast<int>(tracks_.size());
    return static_cast<std::size_t>(std::max(budget, 0));
  }

  bool checksRange() const {
    const auto &p = parameters_.tracker;
    // Written so that a NaN fraction checks too.
    return p.cullUnprojectableTracks || !(p.trackedImageFraction >= 1.0);
  }

  void checkRange(std::vector<Feature> &features) {
    const auto &p = parameters_.tracker;
    const double fraction = p.trackedImageFraction;
    if (!checksRange()) return;
    for (Feature &f : features) {
      for (int k = 0; k < 2; ++k) {
        if (f.cameras[k] == -1 || !isTracked(f.status[k])) continue;
        const Frame &frame = *frames_.at(static_cast<std::size_t>(f.cameras[k]));
        const double w = frame.getCameraWidth();
        const double h = frame.getCameraHeight();
        const double x = f.points[k].x;
        const double y = f.points[k].y;
        bool bad = false;
        if (p.cullUnprojectableTracks) {
          Eigen::Vector3d ray;
          bad = !frame.camera->pixelToRay(Eigen::Vector2d(x, y), ray);
        }
        if (!bad && fraction < 1.0) {
          const double mx = (1.0 - fraction) * w * 0.5;
          const double my = (1.0 - fraction) * h * 0.5;
          bad = !(mx <= x && x < w - mx && my <= y && y < h - my);
        }
        if (bad) {
          f.status = {{TrackStatus::RANGE, TrackStatus::RANGE}};
          break;
        }
      }
    }
  }

  void applyMasks(std::vector<Feature> &features, int width, int height) {
    // The rectangles come from the frame size of their first use.
    if (!masksBuilt_) {
      masks_ = maskRectangles(parameters_.tracker.featureMaskRectangles, width, height);
      masksBuilt_ = true;
    }
    applyFeatureMasks(features, masks_);
  }

  void cullTracks(double time, bool preTracked, int spacing, int n) {
    const auto &p = parameters_.tracker;
    if (!preTracked) cullNearDuplicates(tracks_, spacing, duplicateWork_);

    if (p.allowMonoTracks && n >= 2) {
      single_.clear();
      for (std::size_t k = 0; k < tracks_.size(); ++k) {
        if (isTracked(tracks_[k].status[0]) && !isTracked(tracks_[k].status[1])) {
          single_.push_back(k);
        }
      }
      // Youngest first, equal ages in track order (the indices ascend): the
      // order of a stable sort, without its buffer.
      std::sort(single_.begin(), single_.end(), [&](std::size_t a, std::size_t b) {
        const auto ageA = tracks_[a].age, ageB = tracks_[b].age;
        return ageA != ageB ? ageA < ageB : a < b;
      });
      const int cap = static_cast<int>(static_cast<float>(p.maxTracks) * p.maxMonoTrackFraction);
      const int excess = static_cast<int>(single_.size()) - cap;
      for (int i = 0; i < excess; ++i) {
        tracks_[single_[i]].status = {{TrackStatus::CULLED, TrackStatus::CULLED}};
      }
    }

    for (const Feature &f : tracks_) {
      if (!isTracked(f.status[0]) && f.status[0] != TrackStatus::CULLED && statistics_) {
        statistics_->endTrack(time, f);
      }
    }
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                                 [](const Feature &f) { return !isTracked(f.status[0]); }),
                  tracks_.end());
  }

  const odometry::Parameters &parameters_;
  odometry::DebugObserver *observer_ = nullptr;
  // At most one of the two is ever built, by the first usable frame set.
  std::unique_ptr<TrackerLegacy> legacy_;
  std::unique_ptr<TrackerMulti> multi_;
  std::vector<Feature> tracks_;
  std::vector<Feature> previousTracks_;
  int nextTrackId_ = 1;
  std::unique_ptr<TrackStatistics> statistics_;
  std::unique_ptr<RansacPipeline> ransac_;
  std::shared_ptr<FrameSet> previousFrameSet_;
  // Tracks to drop at the next step; a list that keeps its storage.
  std::vector<int> toRemove_;
  double spacingExponent_ = 0.0;
  std::vector<MaskRectangle> masks_;
  bool masksBuilt_ = false;
  std::vector<Frame *> frames_;
  std::vector<Frame *> previousFrames_;
  std::vector<Feature> candidates_;
  DuplicateCullWork duplicateWork_;
  std::vector<std::size_t> single_;
};

}  // namespace

std::unique_ptr<Tracker> buildTracker(const odometry::Parameters &parameters) {
  return std::make_unique<TrackerImpl>(parameters);
}

}  // namespace tracker
