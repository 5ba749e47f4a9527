#ifndef ORVANDEL_TRACKER_CAMERA_FRAME_SET_CONFIG_H_
#define ORVANDEL_TRACKER_CAMERA_FRAME_SET_CONFIG_H_

// The layout of the frame sets of one run: one camera set-up per camera and
// which frames play which role (tracked, paired, depth, colour, descriptor
// source). Built by the public interface from the first frame sets; shared,
// immutable, as std::shared_ptr<const FrameSetConfig> by every frame set of
// the run. A configuration that frame sets already share is never changed:
// `build` runs on a private clone and the clone replaces the shared one.

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/camera/frame.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

// One ordered camera pair and a rectangle, in the second camera's pixels, that
// the first camera also sees (x from x0 to x1, y from y0 to y1).
struct OverlapRect {
  std::size_t first = 0;
  std::size_t second = 0;
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;

  bool operator==(const OverlapRect &o) const {
    return first == o.first && second == o.second && x0 == o.x0 && y0 == o.y0 && x1 == o.x1 &&
           y1 == o.y1;
  }
};

// What the run knows about one camera.
struct CameraSetup {
  std::size_t cameraIndex = static_cast<std::size_t>(-1);  // the frame's position
  int width = -1;
  int height = -1;
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
  RollingShutter rollingShutter;
  std::vector<std::size_t> frameIndices;
  bool paired = false;
  int partnerIndex = -1;
  std::vector<OverlapRect> overlaps;
};

enum class FrameDescriptorKind : int { NONE = 0, ORB = 1, FREAK = 2 };

// A role: whether it was defined, and the frame indices that play it.
struct FrameRole {
  bool defined = false;
  std::vector<std::size_t> frames;
};

class FrameSetConfig {
 public:
  virtual ~FrameSetConfig() = default;

  // Each setter stores the role and marks it defined.
  virtual void setPairedFrames(const std::vector<std::size_t> &frames) = 0;
  virtual void setUnpairedFrames(const std::vector<std::size_t> &frames) = 0;
  virtual void setDepthTrackingFrames(const std::vector<std::size_t> &frames) = 0;
  virtual void setColorDepthFrames(int colorIndex, int depthIndex) = 0;
  virtual void setAlignedDepthFrame(std::size_t index) = 0;
  virtual void setDepthFeatureFrame(std::size_t index) = 0;
  virtual void setDescriptorFrames(const std::vector<std::size_t> &frames,
                                   FrameDescriptorKind kind) = 0;

  // Adds set-ups for the frames that have none yet, refreshes the set-up sizes
  // from the frames, attaches each frame to its set-up, computes the overlaps
  // of new cameras and defines the roles not yet defined. `imuToCamera` and
  // `rollingShutters` are the calibration's per-camera lists.
  virtual void build(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera,
                     const std::vector<RollingShutter> &rollingShutters,
                     const odometry::Parameters &parameters) = 0;
  // Exact comparison of every set-up and role (a NaN anywhere makes them differ).
  virtual bool equals(const FrameSetConfig &other) const = 0;
  // Kept for callers that reconcile a changed layout; does nothing.
  virtual void reconcile(const FrameSetConfig &other) = 0;

  virtual const std::vector<CameraSetup> &getCameraSetups() const = 0;
  virtual const FrameRole &getTrackingFrames() const = 0;
  virtual const FrameRole &getPairedFrames() const = 0;
  virtual const FrameRole &getUnpairedFrames() const = 0;
  virtual const FrameRole &getDepthTrackingFrames() const = 0;
  virtual const FrameRole &getImageFrames() const = 0;
  virtual bool hasColorDepthFrames() const = 0;
  virtual int getColorFrame() const = 0;  // -1 when none
  virtual int getDepthFrame() const = 0;  // -1 when none
  virtual bool hasAlignedDepthFrame() const = 0;
  virtual std::size_t getAlignedDepthFrame() const = 0;
  virtual bool hasDepthFeatureFrame() const = 0;
  virtual std::size_t getDepthFeatureFrame() const = 0;
  virtual FrameDescriptorKind getDescriptorKind() const = 0;
  virtual const std::vector<std::size_t> &getDescriptorFrames() const = 0;

  // The safe way to build while frame sets of the run are queued: `build` runs
  // on a clone of `current` (or on a new configuration when there is none), so
  // the configuration that queued frame sets share never changes under them.
  // When the clone equals `current`, `current` is kept; otherwise the clone
  // becomes the run's configuration. Either way the frame set is attached to
  // the returned configuration and holds it.
  //
  // A caller that updates once per frame set passes the same `scratch` every
  // time: the clone that turned out equal to `current` is kept there and
  // refilled from `current` on the next call, instead of a new clone each
  // frame set. A scratch clone that became the run's configuration is never
  // reused.
  struct UpdateScratch {
    std::shared_ptr<FrameSetConfig> spare;      // not shared with any frame set
    std::vector<const CameraSetup *> attached;  // the frames' set-ups before `build`
  };
  static std::shared_ptr<const FrameSetConfig> update(
      const std::shared_ptr<const FrameSetConfig> &current, FrameSet &frameSet,
      const std::vector<Eigen::Matrix4d> &imuToCamera,
      const std::vector<RollingShutter> &rollingShutters, const odometry::Parameters &parameters,
      UpdateScratch *scratch = nullptr);

  // An empty configuration: no set-ups, no roles, colour and depth -1, kind 0.
  static std::unique_ptr<FrameSetConfig> create();
  // A copy of every field.
  static std::unique_ptr<FrameSetConfig> clone(const FrameSetConfig &other);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_FRAME_SET_CONFIG_H_
