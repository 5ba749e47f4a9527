#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_WINDOW_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_WINDOW_H_

// The window of feature-track observations: for the newest frame set and a
// trail of past frame sets, every observation of a live track that the visual
// update may still use.
//
// Entry 0 is the newest frame set; entry i >= 1 belongs to filter trail pose
// i - 1, so the window and the filter's pose trail are thinned together: when
// `addFrame` reports that it dropped entry k, the back end drops trail pose
// k - 1. Old entries are thinned by a ladder: the newest frames are kept
// consecutively, and a few old slots keep frames whose ages roughly double
// from slot to slot.
//
// Typical frame (done by the back end):
//   window.frame(0).frameId = id; window.frame(0).time = t;
//   ... intake fills window.frame(0).observations, then pruneObservations();
//   ... visual update reads the window through the queries below ...
//   const int dropped = window.addFrame(nextId, nextTime);
//
// A new window has no entries; the back end adds the first one with
// addFrame(0, 0.0). Index arguments are entry indices (0 = newest); an index
// outside the window throws std::out_of_range. Not thread safe: the window
// belongs to the odometry thread.

#include <absl/container/flat_hash_map.h>

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "tracker/camera/frame_visualization.h"
#include "util/grow_only_matrix.h"

namespace odometry {

struct Parameters;
struct TrailCameraPose;

// One observation of a track: window entry and frame-set camera index.
struct ObservationRef {
  int32_t frameIndex = 0;
  int64_t cameraIndex = 0;
};

// One track in one window entry: its view in the primary camera and in that
// camera's stereo partner, and the stereo point when both saw it.
struct TrackObservation {
  struct View {
    Eigen::Vector2d pixel = Eigen::Vector2d(-1.0, -1.0);
    // Normalised image coordinates (x/z, y/z of the camera ray) used by the
    // updates; rawNormalized unless the rolling-shutter correction moved them.
    Eigen::Vector2d normalized = Eigen::Vector2d(-1.0, -1.0);
    // Image-plane velocity of rawNormalized, normalised units per second.
    Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
    Eigen::Vector2d rawNormalized = Eigen::Vector2d(-1.0, -1.0);
    // Position of the pixel in the readout order (row or column fraction).
    double shutterFraction = 0.0;
  };

  // The stereo point and the camera indices come first, next to the map key:
  // a walk over a window map reads the key and the stereo point of every
  // observation, and here they share a cache line whenever the map slot
  // (six lines long, the key at its start) begins in the first half of a
  // line. The camera index and views[0] then follow on the same or the next
  // line.
  // Stereo point in the primary camera, (X/Z, Y/Z, 1/Z); a positive third
  // component means the observation has one.
  Eigen::Vector3d inverseDepthPoint = Eigen::Vector3d::Zero();
  int32_t cameraIndex = -1;        // primary camera; -1 when absent
  int32_t stereoCameraIndex = -1;  // partner camera; -1 when none usable
  std::array<View, 2> views;
  // d inverseDepthPoint / d(x0, y0, x1, y1), the normalised coordinates of
  // views[0] and views[1].
  Eigen::Matrix<double, 3, 4> inverseDepthJacobian = Eigen::Matrix<double, 3, 4>::Zero();
  // Covariance of inverseDepthPoint for unit noise on those coordinates.
  Eigen::Matrix3d inverseDepthCovariance = Eigen::Matrix3d::Zero();
  bool usedInUpdate = false;
  bool hasStereoDepth = false;
};

// n * fraction rounded half away from zero (0 for a negative or NaN product).
std::size_t roundedCount(double fraction, std::size_t n);

class TrackWindow {
 public:
  using Observations = absl::flat_hash_map<int32_t, TrackObservation>;

  struct Frame {
    int32_t frameId = 0;
    double time = 0.0;
    Observations observations;
  };

  // One observation of an entry as a walk over the whole window reads it:
  // its track, whether it holds a stereo point (inverseDepthPoint.z() > 0),
  // and where it lies in the entry's map.
  struct ObservationKey {
    int32_t trackId = 0;
    bool hasPoint = false;
    const TrackObservation *observation = nullptr;
  };

  // The parameters must outlive the window; they are read at each use.
  // Throws std::invalid_argument, naming the key, for a negative
  // `pointStateCount`, an `observationSampleRatio` outside [0, 1] (a larger
  // one would draw from an empty candidate list), a zero `trailLadderPeriod`
  // together with a positive `trailLadderReserve` (the ladder divides by the
  // period), and ladder sizes that leave fewer than two consecutive slots
  // (`cameraTrailLength` - `trailLadderSlots` - `trailLadderReserve` < 2, or
  // a negative size), whose thinning targets would fall outside the window.
  explicit TrackWindow(const Parameters &parameters);

  // --- Entries and trail thinning -----------------------------------------

  // Makes room when the window already holds more than `cameraTrailLength`
  // entries, then inserts an empty entry at index 0. Returns the index
  // (counted before the insertion) of the entry it dropped, or
  // `cameraTrailLength` when it dropped none.
  int addFrame(int32_t frameId, double time);
  // The thinning policy: removes one entry and returns its index.
  int selectFrameToDrop();
  // Removes entry `index` unless SLAM still needs its frame.
  bool dropFrameIfUnprotected(int index);
  // Removes entry 0 and empties the entry that takes its place (which keeps
  // its frame id and time).
  void discardNewestFrame();
  // Removes observations of tracks that are no longer in entry 0, frees the
  // point slots of such tracks, and empties every entry older than the first
  // entry that this leaves without observations.
  void pruneObservations();

  int frameCount() const { return static_cast<int>(frames_.size()); }
  // Writable access to entry `index`; it marks the entry's key list (see
  // observationKeys) out of date until the next prune.
  Frame &frame(int index);
  const Frame &frame(int index) const;
  int32_t frameId(int index) const { return frame(index).frameId; }
  double frameTime(int index) const { return frame(index).time; }
  // Smallest index with this frame id; -1 when none.
  int findFrame(int32_t frameId) const;
  // Index of the entry nearest in time (the smaller index on a tie); 0 for an
  // empty window.
  int nearestFrame(double t) const;
  // One ref per entry, in index order, all with the given camera index.
  void frameIndexList(std::vector<ObservationRef> &out, int64_t cameraIndex) const;

  // --- Filter point slots ---------------------------------------------------

  // Track id per filter point block, -1 for a free block.
  const std::vector<int32_t> &pointSlotTracks() const { return pointSlotTracks_; }
  void resetPointSlots();
  // Puts the track into the first free slot and returns it; -1 when full.
  int assignPointSlot(int32_t trackId);
  // track id -> slot, for every slot in increasing order (so an id held twice
  // maps to its last slot, and -1 to the last free slot).
  void pointSlotIndexMap(std::map<int32_t, int32_t> &out) const;

  // --- Frames that SLAM still needs ------------------------------------------

  void addSlamFrameId(int32_t frameId);
  // Drops pending ids smaller than frameId from the front.
  void dropSlamFrameIdsBefore(int32_t frameId);
  void setSlamFrameIds(const std::vector<int32_t> &frameIds);

  // --- Queries that walk one track through the window ------------------------
  //
  // Scan rule: unless stated otherwise, a walk over entries 0, 1, 2, ...
  // stops at the first entry without the track, or skips such entries when
  // `monoTracksInUpdate` is set.

  // Largest index holding the track, looking at every entry; the number of
  // entries when none holds it.
  std::size_t oldestObservationIndex(int32_t trackId) const;

  // Chooses the track's observations for an update. mode: 0 the unused ones
  // plus the oldest, 1 all, 2 a random subset of the unused ones (always with
  // entry 0), drawn from `rng`. Returns the layout of `refs`:
  //   1: every selected frame twice, primary camera first, then partner;
  //   2: primary camera only;
  //   0: per-view refs of a multi-camera stereo track (stereo with
  //      `monoTracksInUpdate`).
  // count: number of selected frames (code 0: frames seen by both cameras).
  // An unknown mode is a fatal internal error; an empty selection leaves
  // `refs` empty with count 0 (code 2, or 0 for multi-camera stereo).
  int selectObservationRefs(int32_t trackId, std::vector<ObservationRef> &refs, int mode,
                            std::mt19937 &rng, bool stereo, uint64_t &count);
  // z = the normalised coordinates of each ref, stacked (x, y); the same
  // coordinates and their velocities are appended to the two lists. With a
  // camera-to-IMU time shift s each coordinate is moved to the time of its
  // trail pose, z + s v (v its image velocity).
  void gatherObservations(int32_t trackId, const std::vector<ObservationRef> &refs,
                          std::vector<Eigen::Vector2d> &normalized,
                          std::vector<Eigen::Vector2d> &velocities, util::GrowOnlyVector &z,
                          double timeShift = 0.0) const;
  // Copies each ref's stereo point into poses[j]; true when every observation
  // had one (also for no refs). With a time shift s the point moves as its
  // views do, by its Jacobian times s (v0, v1); a view without a partner
  // moves the partner's coordinates with its own velocity.
  bool gatherStereoPoints(int32_t trackId, const std::vector<ObservationRef> &refs,
                          std::vector<TrailCameraPose> &poses, double timeShift = 0.0) const;
  // Flags the observations an update consumed: mode 0 all of the track's,
  // mode 2 those of `refs`, otherwise none.
  void setTrackUsed(int32_t trackId, const std::vector<ObservationRef> &refs, int mode);
  // Depth along the optical axis of the stereo point in entry 0; -1 without.
  float newestStereoDepth(int32_t trackId) const;
  // The newest of entries 0 and 1 that holds the track in a primary camera.
  bool findRecentObservation(int32_t trackId, Eigen::Vector2f &pixel, std::size_t &index,
                             int32_t &cameraIndex) const;
  // The first entry from `start` whose observation has a stereo point, as a
  // Euclidean point in its primary camera. count 0 means the whole window. A
  // missing track ends the search, except at entry 0.
  bool findObservationWithDepth(int32_t trackId, std::size_t &index, int32_t &cameraIndex,
                                Eigen::Vector3d &point, std::size_t start, std::size_t count) const;
  // The newest and oldest entries holding the track in a primary camera;
  // true when they differ.
  bool findFirstAndLastObservation(int32_t trackId, std::size_t &first, std::size_t &last,
                                   int32_t &cameraIndex, Eigen::Vector2d &firstNormalized,
                                   Eigen::Vector2d &lastNormalized) const;
  // Each track's primary pixels, newest entry first, for drawing.
  void collectTrackTrails(std::map<int, TrackTrail> &trails) const;

  // The observation of a track in entry `index`, null when absent.
  const TrackObservation *find(int index, int32_t trackId) const;

  // The observations of entry `index` in the order of its map, as the last
  // prune left them: a walk over every observation of the window reads these
  // small keys instead of the map's slots, each six cache lines long. Null
  // when the entry was handed out for writing since that prune (frame()), so
  // that its map may differ, or when the prune has not listed it; the map
  // itself must then be walked. Also null from a write through
  // observationForWriting until the next addFrame or prune.
  const std::vector<ObservationKey> *observationKeys(int index) const;
  // The track's observation in entry `index` for writing what it holds (its
  // stereo point, its views), not which tracks the entry holds: unlike
  // frame(), it keeps the entry's key list, whose stereo-point flags are read
  // again by the next addFrame or prune. std::out_of_range when absent.
  TrackObservation &observationForWriting(int index, int32_t trackId);

  // --- Observation intake (observation_intake.cpp) ---------------------------

  // Image-plane velocities of the track's views in entries 0 and 1: entry 0
  // by the backward difference to entry 1, entry 1 by the central difference
  // over entries 0 and 2 when entry 2 holds the view (else as entry 0). With
  // `rollingShutterCompensation` and a readout time r > 0 the times include
  // each view's place in the readout, and the normalised coordinates of both
  // entries are moved to mid-readout: raw - (shutterFraction - 0.5) r v.
  // A view takes part only where it was observed in both entries; a
  // non-positive time step stops the update of the track. `newest` is the
  // track's observation in entry 0, as the intake just stored it.
  void updateVelocities(int32_t trackId, TrackObservation &newest, double readoutTime);

 private:
  friend float trackParallax(const TrackWindow &, int32_t, float, int);

  bool slamNeedsFrame(int32_t frameId) const;
  void removeFrame(int index);
  // The track's observation in entry `index`; std::out_of_range when absent.
  const TrackObservation &observation(int index, int32_t trackId) const;
  TrackObservation &observation(int index, int32_t trackId);
  bool multiCameraTracks() const;
  // Velocity of view k of a track between its observations A in entry a and
  // B in entry b (a newer); false for a time step that is not positive.
  bool computeVelocity(int a, int b, const TrackObservation &A, const TrackObservation &B, int k,
                       double readoutTime, bool correction, Eigen::Vector2d &velocity) const;

  const Parameters *parameters_;
  std::vector<Frame> frames_;
  int32_t thinningCounter_ = 0;
  std::vector<int32_t> pointSlotTracks_;
  std::vector<int32_t> slamKeyFrameIds_;
  std::vector<int32_t> pendingSlamFrameIds_;  // ascending
  // Marks the track ids of `newest` in liveTrackBits_ (bit id - liveTrackBase_);
  // false, marking nothing, when its ids span too wide a range for a bitmap.
  bool markLiveTracks(const Observations &newest);
  // Lists the observations of entry `index` into its key list.
  void listKeys(std::size_t index);
  // Per entry, in step with frames_: its observation keys and whether they
  // are current. A copied list would point into another window's maps, so
  // a copy starts out of date.
  struct KeyList {
    KeyList() = default;
    KeyList(const KeyList &) {}
    KeyList(KeyList &&) noexcept = default;
    KeyList &operator=(const KeyList &) {
      keys.clear();
      current = false;
      pointsCurrent = true;
      return *this;
    }
    KeyList &operator=(KeyList &&) noexcept = default;
    // Sets the stereo-point flags from the observations.
    void readPoints();
    std::vector<ObservationKey> keys;
    bool current = false;
    // The flags too; false after observationForWriting.
    bool pointsCurrent = true;
  };
  std::vector<KeyList> keyLists_;
  // The list of the last removed entry, emptied, for the next added one.
  std::vector<ObservationKey> spareKeys_;
  // Scratch of pruneObservations: the tracks of one entry that died.
  std::vector<int32_t> deadTracks_;
  // Scratch of pruneObservations, cleared but not freed between calls.
  std::vector<uint64_t> liveTrackBits_;
  int64_t liveTrackBase_ = 0;
  // Scratch of selectObservationRefs, cleared but not freed between calls.
  std::vector<int32_t> selection_;
  std::vector<int32_t> candidates_;
  // The observations of the last removed entry, emptied: the next added
  // entry takes them over, so that filling it reuses their slots instead of
  // growing a new map from nothing.
  Observations spareObservations_;
};

// How far the track moved in the image between its two most recent counted
// observations in the same camera (|dx| + |dy| pixels, times monoWeight for a
// single-camera observation of a multi-camera track); 0 without such a pair.
// Mode 2 instead returns the rounded share of counted observations that
// `observationSampleRatio` would draw. An unknown mode is a fatal internal
// error.
float trackParallax(const TrackWindow &window, int32_t trackId, float monoWeight, int mode);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_WINDOW_H_
