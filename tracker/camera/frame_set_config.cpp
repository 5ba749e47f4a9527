/*
 * Implements the run's frame-set configuration. `build` turns a frame set and the calibration's
 * per-camera lists into camera set-ups and role lists, and `update` decides whether a freshly
 * built clone replaces the shared configuration. `build` runs in a fixed order, and each step
 * relies on the one before: add set-ups for new cameras, refresh every set-up's size and attach
 * each frame to it, compute overlaps for the new cameras, fill the roles not yet defined, then
 * check them. Frames hold pointers into the set-up vector, so the configuration they end up
 * attached to must outlive them and must not be refilled while they point into it.
 */
#include "tracker/camera/frame_set_config.h"

#include <array>
#include <stdexcept>

#include "parameters/parameters.h"
#include "tracker/camera/camera_overlap.h"
#include "tracker/camera/frame_impl.h"
#include "tracker/camera/frame_set.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace tracker {
namespace {

bool hasImage(const Frame &frame) { return frame.image != nullptr; }
bool hasDepth(const Frame &frame) { return frame.depth != nullptr; }

// Set-ups and roles are public fields so that `copyInto` can refill them directly. The setters go
// through `define`, which marks a role defined, and `defineRoles` only fills a role whose flag is
// still false. Most roles therefore stay as they are in later builds; the image-frame list is the
// one that is rewritten.
class FrameSetConfigImpl : public FrameSetConfig {
 public:
  void setPairedFrames(const std::vector<std::size_t> &f) override { define(pairedFrames, f); }
  void setUnpairedFrames(const std::vector<std::size_t> &f) override { define(unpairedFrames, f); }
  void setDepthTrackingFrames(const std::vector<std::size_t> &f) override {
    define(depthTrackingFrames, f);
  }
  void setColorDepthFrames(int colorIndex, int depthIndex) override {
    colorDepthDefined = true;
    colorFrame = colorIndex;
    depthFrame = depthIndex;
  }
  void setAlignedDepthFrame(std::size_t index) override {
    alignedDepthDefined = true;
    alignedDepthFrame = index;
  }
  void setDepthFeatureFrame(std::size_t index) override {
    depthFeatureDefined = true;
    depthFeatureFrame = index;
  }
  // No defined flag here: the kind itself is the marker, and `defineRoles` fills the descriptor
  // frames only while the kind is still NONE.
  void setDescriptorFrames(const std::vector<std::size_t> &f, FrameDescriptorKind kind) override {
    descriptorFrames = f;
    descriptorKind = kind;
  }

  void build(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera,
             const std::vector<RollingShutter> &rollingShutters,
             const odometry::Parameters &parameters) override;
  bool equals(const FrameSetConfig &other) const override;
  void reconcile(const FrameSetConfig &) override {}

  const std::vector<CameraSetup> &getCameraSetups() const override { return setups; }
  const FrameRole &getTrackingFrames() const override { return trackingFrames; }
  const FrameRole &getPairedFrames() const override { return pairedFrames; }
  const FrameRole &getUnpairedFrames() const override { return unpairedFrames; }
  const FrameRole &getDepthTrackingFrames() const override { return depthTrackingFrames; }
  const FrameRole &getImageFrames() const override { return imageFrames; }
  bool hasColorDepthFrames() const override { return colorDepthDefined; }
  int getColorFrame() const override { return colorFrame; }
  int getDepthFrame() const override { return depthFrame; }
  bool hasAlignedDepthFrame() const override { return alignedDepthDefined; }
  std::size_t getAlignedDepthFrame() const override { return alignedDepthFrame; }
  bool hasDepthFeatureFrame() const override { return depthFeatureDefined; }
  std::size_t getDepthFeatureFrame() const override { return depthFeatureFrame; }
  FrameDescriptorKind getDescriptorKind() const override { return descriptorKind; }
  const std::vector<std::size_t> &getDescriptorFrames() const override { return descriptorFrames; }

  // Frames keep pointers to these elements through `attach`, so a push_back that grows this vector
  // moves what they point at; `refreshSizes` reattaches every frame after `addSetups` has grown
  // it.
  std::vector<CameraSetup> setups;
  FrameRole trackingFrames;
  FrameRole pairedFrames;
  FrameRole unpairedFrames;
  FrameRole depthTrackingFrames;
  bool colorDepthDefined = false;
  int colorFrame = -1;
  int depthFrame = -1;
  bool alignedDepthDefined = false;
  std::size_t alignedDepthFrame = 0;
  bool depthFeatureDefined = false;
  std::size_t depthFeatureFrame = 0;
  FrameRole imageFrames;
  FrameDescriptorKind descriptorKind = FrameDescriptorKind::NONE;
  std::vector<std::size_t> descriptorFrames;

 private:
  static void define(FrameRole &role, const std::vector<std::size_t> &frames) {
    role.defined = true;
    role.frames = frames;
  }

  void addSetups(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera,
                 const std::vector<RollingShutter> &rollingShutters);
  void refreshSizes(FrameSet &frameSet);
  void defineRoles(FrameSet &frameSet, std::size_t start, const odometry::Parameters &parameters);
  void checkRoles(const FrameSet &frameSet) const;
};

void FrameSetConfigImpl::addSetups(FrameSet &frameSet,
                                   const std::vector<Eigen::Matrix4d> &imuToCamera,
                                   const std::vector<RollingShutter> &rollingShutters) {
  // Starts at the current set-up count, so only cameras new since the last build get a set-up.
  // Existing set-ups keep their pairing, partner and matrix, and `checkRoles` later verifies that
  // the frames still agree with them.
  for (std::size_t i = setups.size(); i < frameSet.frames.size(); ++i) {
    const FrameImpl &frame = frameImpl(*frameSet.frames[i]);
    CameraSetup setup;
    setup.cameraIndex = i;
    setup.paired = frame.ownPaired();
    setup.partnerIndex = frame.ownPartnerIndex();
    setup.frameIndices = frame.ownFrameIndices();
    // The frame's own matrix wins when it was set; else the calibration's.
    setup.imuToCamera =
        frame.ownImuToCamera().isZero(0.0) ? checkedAt(imuToCamera, i) : frame.ownImuToCamera();
    // A camera past the end of the rolling-shutter list keeps the default RollingShutter; a
    // one-element list leaves camera 1 at 0 seconds.
    if (i < rollingShutters.size()) setup.rollingShutter = rollingShutters[i];
    setups.push_back(std::move(setup));
  }
}

void FrameSetConfigImpl::refreshSizes(FrameSet &frameSet) {
  // Covers every frame, not only new ones, because sizes can change between frame sets and
  // `equals` compares them. Later sources win: frame dimensions over the depth image over the
  // colour image. For example, an 8x6 image with a 16x12 depth gives 16x12, and positive explicit
  // dimensions would override both.
  for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
    FrameImpl &frame = frameImpl(*frameSet.frames[i]);
    CameraSetup &setup = setups[i];
    if (frame.image) {
      setup.width = frame.image->getWidth();
      setup.height = frame.image->getHeight();
    }
    if (frame.depth) {
      setup.width = frame.depth->getWidth();
      setup.height = frame.depth->getHeight();
    }
    if (frame.getWidth() > 0 && frame.getHeight() > 0) {
      setup.width = frame.getWidth();
      setup.height = frame.getHeight();
    }
    // Reached only when none of the three sources gave a size to a set-up that still has -1; an
    // existing set-up keeps its earlier size instead.
    if (setup.width < 0 || setup.height < 0) {
      util::fatal("Missing bitmaps and frame dimensions in Frame.");
    }
    // Attaching here, after `addSetups` has finished growing the vector, keeps the pointer valid
    // until the set-ups change again.
    frame.attach(&setup);
  }
}

void FrameSetConfigImpl::defineRoles(FrameSet &frameSet, std::size_t start,
                                     const odometry::Parameters &parameters) {
  const auto &frames = frameSet.frames;
  const std::size_t n = frames.size();
  // A collects the paired frames with an image, T the tracked frames and U the unpaired frames.
  // Only frames from `start` on are scanned, so a rebuild considers only the new cameras.
  std::vector<std::size_t> A, T, U;
  for (std::size_t i = start; i < n; ++i) {
    if (!hasImage(*frames[i])) continue;
    if (frames[i]->isPaired()) {
      A.push_back(i);
      T.push_back(i);
    } else {
      U.push_back(i);
    }
  }
  // Unpaired frames are tracked too, unless a tracked frame is their partner
  // (then they are tracked as that frame's second image).
  for (std::size_t i = start; i < n; ++i) {
    if (!hasImage(*frames[i]) || frames[i]->isPaired()) continue;
    bool partnerOfTracked = false;
    // Example: with frames 0 and 1 unpaired and 2 and 3 paired with partners 0 and 1, the first
    // loop gives A = T = {2,3}. Frames 0 and 1 are partners of tracked frames, so they stay out of
    // T, and U = {0,1}.
    for (const std::size_t t : T) {
      if (frames[t]->getPartnerIndex() == static_cast<int>(i)) partnerOfTracked = true;
    }
    if (!partnerOfTracked) T.push_back(i);
  }
  // The frames given as images (of the first two): written in place, so
  // that a refilled configuration keeps the list's storage.
  bool anyImage = false;
  // Only the first two frames can be image frames, matching the two image slots of a frame set.
  for (std::size_t i = 0; i < 2 && i < n; ++i) anyImage = anyImage || frameSet.images[i];
  if (anyImage) {
    imageFrames.defined = true;
    imageFrames.frames.clear();
    for (std::size_t i = 0; i < 2 && i < n; ++i) {
      if (frameSet.images[i]) imageFrames.frames.push_back(i);
    }
  }

  bool anyDepth = false;
  // Depth in any frame, old or new, switches the role assignment to the depth branch below, and
  // the tracking, paired and unpaired roles are then left as they were.
  for (const auto &frame : frames) anyDepth = anyDepth || hasDepth(*frame);

  // The role definitions inside this loop are guarded by their defined flags (or, for descriptors,
  // by the kind), so each takes effect at most once per build. The colour and depth search is the
  // part that depends on j.
  for (std::size_t j = 0; j < n; ++j) {
    const Frame &frame = *frames[j];
    // The first frame with both a depth image and features becomes the depth-feature frame.
    if (!depthFeatureDefined && hasDepth(frame) && !frame.features.empty()) {
      setDepthFeatureFrame(j);
    }
    // With depth images the last non-empty of T, A and U is depth-tracked.
    if (anyDepth) {
      if (!depthTrackingFrames.defined) {
        const std::vector<std::size_t> *last = nullptr;
        // Going through T, A, U and keeping the last non-empty list prefers U, then A, then T.
        // With an unpaired colour frame 0 and a depth-only frame 1, T = U = {0}, so the
        // depth-tracking list is {0}.
        for (const auto *list : {&T, &A, &U}) {
          if (!list->empty()) last = list;
        }
        if (last != nullptr) setDepthTrackingFrames(*last);
      }
    } else {
      // Without depth images the three lists become the tracking, paired and unpaired roles. An
      // empty list leaves its role undefined; for example, two unpaired frames leave the paired
      // role undefined.
      if (!T.empty() && !trackingFrames.defined) define(trackingFrames, T);
      if (!A.empty() && !pairedFrames.defined) setPairedFrames(A);
      if (!U.empty() && !unpairedFrames.defined) setUnpairedFrames(U);
    }
    // Finds the first frame with an image and the first with depth. When they are the same frame,
    // it becomes the aligned depth frame and both indices go back to -1; otherwise the two form a
    // colour/depth pair. Image in 0 and depth in 1 gives colour 0 and depth 1; one frame holding
    // both gives aligned frame 0 with -1 and -1.
    if (!colorDepthDefined && !alignedDepthDefined) {
      if (colorFrame < 0 && hasImage(frame)) colorFrame = static_cast<int>(j);
      if (depthFrame < 0 && hasDepth(frame)) depthFrame = static_cast<int>(j);
      if (colorFrame >= 0 && depthFrame >= 0) {
        if (colorFrame == depthFrame) {
          setAlignedDepthFrame(static_cast<std::size_t>(colorFrame));
          colorFrame = -1;
          depthFrame = -1;
        } else {
          setColorDepthFrames(colorFrame, depthFrame);
        }
      }
    }
    const bool freak =
        parameters.tracker.freakFeatureFiles || parameters.tracker.freakFeatureParser;
    // ORB takes precedence when both flags are set; the descriptor role then lists every frame of
    // the set, 0 to n-1.
    if (descriptorKind == FrameDescriptorKind::NONE &&
        (parameters.tracker.orbDescriptors || freak)) {
      std::vector<std::size_t> all(n);
      for (std::size_t i = 0; i < n; ++i) all[i] = i;
      setDescriptorFrames(all, parameters.tracker.orbDescriptors ? FrameDescriptorKind::ORB
                                                                 : FrameDescriptorKind::FREAK);
    }
  }
}

// Each role index must name an existing frame that has the needed bitmap; the numeric code tells
// which check failed. A role defined in an earlier build is checked against this frame set, so a
// tracked frame that has lost its image stops the build here.
void FrameSetConfigImpl::checkRoles(const FrameSet &frameSet) const {
  const auto &frames = frameSet.frames;
  for (const std::size_t i : trackingFrames.frames) {
    ORVANDEL_CHECK_CODE(hasImage(*checkedAt(frames, i)), 627);
  }
  for (const std::size_t i : pairedFrames.frames) {
    ORVANDEL_CHECK_CODE(hasImage(*checkedAt(frames, i)), 632);
  }
  for (const std::size_t i : unpairedFrames.frames) {
    ORVANDEL_CHECK_CODE(hasImage(*checkedAt(frames, i)), 637);
  }
  if (colorDepthDefined) {
    ORVANDEL_CHECK_CODE(hasImage(*checkedAt(frames, static_cast<std::size_t>(colorFrame))), 641);
    ORVANDEL_CHECK_CODE(hasDepth(*checkedAt(frames, static_cast<std::size_t>(depthFrame))), 642);
  }
  if (alignedDepthDefined) {
    ORVANDEL_CHECK_CODE(hasImage(*checkedAt(frames, alignedDepthFrame)), 645);
    ORVANDEL_CHECK_CODE(hasDepth(*checkedAt(frames, alignedDepthFrame)), 646);
  }
  for (const std::size_t i : imageFrames.frames) {
    if (i >= frameSet.images.size()) throw std::out_of_range("invalid array<T, N> subscript");
    ORVANDEL_CHECK_CODE(frameSet.images[i] != nullptr, 649);
  }
  // Pairing, partner and frame indices are copied into a set-up only when it is created, so a
  // frame whose pairing changed later fails here instead of running with the old set-up.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameImpl &frame = frameImpl(*frames[i]);
    ORVANDEL_CHECK_CODE(frame.ownPaired() == setups[i].paired, 654);
    ORVANDEL_CHECK_CODE(frame.ownPartnerIndex() == setups[i].partnerIndex, 655);
    ORVANDEL_CHECK_CODE(frame.ownFrameIndices() == setups[i].frameIndices, 656);
  }
}

void FrameSetConfigImpl::build(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCamera,
                               const std::vector<RollingShutter> &rollingShutters,
                               const odometry::Parameters &parameters) {
  // Captured before `addSetups` so that the overlap computation and the role scan treat only the
  // cameras this build adds.
  const std::size_t start = setups.size();
  addSetups(frameSet, imuToCamera, rollingShutters);
  // Fails when the frame set has fewer frames than there are set-ups, since `addSetups` only ever
  // adds.
  ORVANDEL_CHECK_CODE(frameSet.frames.size() == setups.size(), 493);
  refreshSizes(frameSet);
  // Receives the set-ups after their sizes were refreshed and the frames attached, together with
  // the index of the first new camera.
  computeCameraOverlaps(frameSet.frames, setups, start, parameters.tracker.cameraOverlapMode,
                        parameters.tracker.cameraOverlapFraction,
                        parameters.tracker.overlapProbeDistance);
  defineRoles(frameSet, start, parameters);
  checkRoles(frameSet);
}

// Every field takes part, the overlap rectangles included, so a changed size, matrix, shutter or
// overlap makes `update` choose a new configuration.
bool sameSetup(const CameraSetup &a, const CameraSetup &b) {
  return a.cameraIndex == b.cameraIndex && a.frameIndices == b.frameIndices &&
         a.paired == b.paired && a.partnerIndex == b.partnerIndex && a.width == b.width &&
         a.height == b.height && (a.imuToCamera.array() == b.imuToCamera.array()).all() &&
         a.rollingShutter.shutterRollTimeSeconds == b.rollingShutter.shutterRollTimeSeconds &&
         a.rollingShutter.rollingShutterLeftToRight == b.rollingShutter.rollingShutterLeftToRight &&
         a.overlaps == b.overlaps;
}

bool sameRole(const FrameRole &a, const FrameRole &b) {
  return a.defined == b.defined && a.frames == b.frames;
}

// Set-ups are compared first, by count and then one by one. Roles compare both their defined flag
// and their index lists.
bool FrameSetConfigImpl::equals(const FrameSetConfig &other) const {
  const auto &o = other;
  const auto &otherSetups = o.getCameraSetups();
  if (setups.size() != otherSetups.size()) return false;
  for (std::size_t i = 0; i < setups.size(); ++i) {
    if (!sameSetup(setups[i], otherSetups[i])) return false;
  }
  return sameRole(trackingFrames, o.getTrackingFrames()) &&
         sameRole(pairedFrames, o.getPairedFrames()) &&
         sameRole(unpairedFrames, o.getUnpairedFrames()) &&
         sameRole(depthTrackingFrames, o.getDepthTrackingFrames()) &&
         sameRole(imageFrames, o.getImageFrames()) &&
         colorDepthDefined == o.hasColorDepthFrames() && colorFrame == o.getColorFrame() &&
         depthFrame == o.getDepthFrame() && alignedDepthDefined == o.hasAlignedDepthFrame() &&
         alignedDepthFrame == o.getAlignedDepthFrame() &&
         depthFeatureDefined == o.hasDepthFeatureFrame() &&
         depthFeatureFrame == o.getDepthFeatureFrame() && descriptorKind == o.getDescriptorKind() &&
         descriptorFrames == o.getDescriptorFrames();
}

}  // namespace

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() {
  return std::make_unique<FrameSetConfigImpl>();
}

namespace {

// Every field of `other` into `copy`; its vectors keep their storage where
// it suffices.
void copyInto(FrameSetConfigImpl *copy, const FrameSetConfig &other) {
  // When the target is the update scratch, every field is overwritten here, so nothing of the
  // layout it held before survives into the refilled copy.
  copy->setups = other.getCameraSetups();
  copy->trackingFrames = other.getTrackingFrames();
  copy->pairedFrames = other.getPairedFrames();
  copy->unpairedFrames = other.getUnpairedFrames();
  copy->depthTrackingFrames = other.getDepthTrackingFrames();
  copy->colorDepthDefined = other.hasColorDepthFrames();
  copy->colorFrame = other.getColorFrame();
  copy->depthFrame = other.getDepthFrame();
  copy->alignedDepthDefined = other.hasAlignedDepthFrame();
  copy->alignedDepthFrame = other.getAlignedDepthFrame();
  copy->depthFeatureDefined = other.hasDepthFeatureFrame();
  copy->depthFeatureFrame = other.getDepthFeatureFrame();
  copy->imageFrames = other.getImageFrames();
  copy->descriptorKind = other.getDescriptorKind();
  copy->descriptorFrames = other.getDescriptorFrames();
}

}  // namespace

std::unique_ptr<FrameSetConfig> FrameSetConfig::clone(const FrameSetConfig &other) {
  auto copy = std::make_unique<FrameSetConfigImpl>();
  copyInto(copy.get(), other);
  return copy;
}

std::shared_ptr<const FrameSetConfig> FrameSetConfig::update(
    const std::shared_ptr<const FrameSetConfig> &current, FrameSet &frameSet,
    const std::vector<Eigen::Matrix4d> &imuToCamera,
    const std::vector<RollingShutter> &rollingShutters, const odometry::Parameters &parameters,
    UpdateScratch *scratch) {
  // Without a caller scratch a local one is used, and its spare then dies with this call.
  UpdateScratch local;
  UpdateScratch &s = scratch ? *scratch : local;
  std::shared_ptr<FrameSetConfig> next;
  if (!current) {
    next = create();
  } else if (s.spare && s.spare.use_count() == 1) {
    // Only update() makes the spare, always as a FrameSetConfigImpl.
    copyInto(static_cast<FrameSetConfigImpl *>(s.spare.get()), *current);
    next = s.spare;
  } else {
    next = clone(*current);
  }
  // `build` attaches the frames to the new configuration's set-ups before it
  // may throw; should it, the frames go back to the set-ups they had.
  std::vector<const CameraSetup *> &attached = s.attached;
  // Recorded before `build`, because `build` attaches frames to the new configuration's set-ups;
  // the restore in the catch block needs the old pointers.
  attached.clear();
  for (const auto &frame : frameSet.frames) attached.push_back(frameImpl(*frame).setup());
  try {
    next->build(frameSet, imuToCamera, rollingShutters, parameters);
  } catch (...) {
    for (std::size_t i = 0; i < attached.size() && i < frameSet.frames.size(); ++i) {
      frameImpl(*frameSet.frames[i]).attach(attached[i]);
    }
    throw;
  }
  std::shared_ptr<const FrameSetConfig> result = next;
  if (current && !current->equals(*next)) next->reconcile(*current);
  // `equals` runs again after `reconcile`, so the decision uses the clone as it stands after that
  // call.
  if (current && current->equals(*next)) {
    result = current;
    // Same layout: the frames belong to the configuration that is kept.
    const auto &setups = current->getCameraSetups();
    // The clone is about to be kept as the spare and refilled by the next call, so no frame may
    // keep pointers into its set-ups; `current`'s set-ups have the same content.
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
      frameImpl(*frameSet.frames[i]).attach(&setups[i]);
    }
    // No frame refers to the clone any more: it is the next call's.
    s.spare = next;
  } else {
    s.spare.reset();  // it is the run's configuration now
  }
  // The frame set holds the result, so the configuration and the set-ups its frames point into
  // live at least as long as the frame set keeps it.
  frameSet.config = result;
  return result;
}

}  // namespace tracker
