#ifndef ORVANDEL_TRACKER_CAMERA_FRAME_SET_H_
#define ORVANDEL_TRACKER_CAMERA_FRAME_SET_H_

// One time step of camera input: a time, an index, one Frame per camera and,
// for the single- and two-camera roads, two slots for the tracker images made
// from them. Frame sets are pooled and refilled for every step; the frame
// objects inside are reused. Which frame plays which role is answered through
// the run's shared configuration.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set_config.h"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class Image;

// An extra per-step record that other components produce and read; the frame
// set only keeps, empties and copies it.
struct FrameSetExtraRecord {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::vector<std::array<std::uint8_t, 20>> items;
};

// A frame of a list that overlaps another frame of the same list.
struct OverlappingFramePair {
  Frame *frame = nullptr;
  Frame *otherFrame = nullptr;
  float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;  // in the other frame's pixels
  std::size_t i = 0;                                 // position of `frame` in the list
  std::size_t j = 0;                                 // position of `otherFrame`
};

class FrameSet {
 public:
  FrameSet();
  ~FrameSet();
  FrameSet(const FrameSet &) = delete;
  FrameSet &operator=(const FrameSet &) = delete;

  std::shared_ptr<const FrameSetConfig> config;
  double time = 0.0;
  int index = -1;
  int frameNumber = 0;
  // Optional drawing record of this step (tracker/frame_visualization.h);
  // null when visualisation is off.
  std::unique_ptr<odometry::FrameVisualization> visualization;
  std::vector<std::unique_ptr<Frame>> frames;
  std::vector<FrameSetExtraRecord> extraRecords;
  std::array<std::shared_ptr<Image>, 2> images;  // slot 0 primary, slot 1 secondary

  // Clears every frame (the objects stay), the extra records and both slots.
  void reset(double time, int index, std::shared_ptr<const FrameSetConfig> config);
  // Frame i from input frame i; a negative count means all input frames.
  void setFromInputFrames(const orvandel::InputFrameSet &input,
                          std::shared_ptr<const FrameSetConfig> config, int count);
  // Frame i from the other's frame i; shares the other's image slots.
  void copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> config, int count);
  // Destroys frames beyond n, appends empty ones up to n.
  void resizeFrames(std::size_t n);

  // Role lists: the frames whose indices the configuration lists, in list
  // order (the vector is emptied first). An index beyond the frame list throws
  // std::out_of_range.
  void getTrackingFrames(std::vector<Frame *> &out) const;
  void getPairedFrames(std::vector<Frame *> &out) const;
  void getImageFrames(std::vector<Frame *> &out) const;
  void getDescriptorFrames(std::vector<Frame *> &out) const;
  // Stops at the first listed frame without an image.
  void getDepthTrackingFrames(std::vector<Frame *> &out) const;
  // Descriptor frames with a descriptor kind, else tracking frames when
  // defined, else image frames.
  void getFramesToTrack(std::vector<Frame *> &out) const;

  bool hasTrackingFrames() const;
  bool hasImageFrames() const;
  bool hasDepthTrackingFrames() const;
  bool hasPairedFrames() const;
  int descriptorKind() const;
  bool usesDescriptors() const;

  // The overlapping pairs among `frames`, from their set-ups' overlap lists.
  static void findOverlappingFramePairs(const std::vector<Frame *> &frames,
                                        std::vector<OverlappingFramePair> &pairs);

 private:
  void collect(const std::vector<std::size_t> &indices, std::vector<Frame *> &out) const;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_FRAME_SET_H_
