/*
 * Manages the per-camera frames of one time step: refilling them from host input or from another
 * set while reusing existing frame objects, and listing frames by the roles named in the attached
 * configuration. Role lists are index lists into the frames vector, and each lookup goes through
 * checkedAt, so an index beyond the current frame count throws out_of_range. Without a
 * configuration, lookups fall back to one default configuration created on first use. The images
 * member is dropped on each reset or refill and shared on copy.
 */
#include "tracker/camera/frame_set.h"

#include <stdexcept>

#include "tracker/camera/frame_impl.h"
#include "tracker/camera/frame_visualization.h"

namespace tracker {

FrameSet::FrameSet() = default;

FrameSet::~FrameSet() {
  // Images may refer to frame bitmaps; release them first.
  images = {};
  extraRecords.clear();
  frames.clear();
  visualization.reset();
  config.reset();
}

// Keeps the frame objects and their count but empties each one, so a later refill can reuse them.
void FrameSet::reset(double t, int i, std::shared_ptr<const FrameSetConfig> c) {
  time = t;
  index = i;
  config = std::move(c);
  for (auto &frame : frames) frame->clear();
  extraRecords.clear();
  images = {};
}

void FrameSet::setFromInputFrames(const orvandel::InputFrameSet &input,
                                  std::shared_ptr<const FrameSetConfig> c, int count) {
  if (input.frameCount > 0 && input.frames == nullptr) {
    throw std::invalid_argument("InputFrameSet.frames is nullptr but frameCount is not zero");
  }
  // A negative count means all of the host's frames; a count larger than the host provides throws
  // before any member changes.
  const std::size_t n = count < 0 ? input.frameCount : static_cast<std::size_t>(count);
  // Never read past the host's array.
  if (n > input.frameCount) throw std::out_of_range("invalid vector subscript");
  config = std::move(c);
  time = input.time;
  index = input.tag;
  resizeFrames(n);
  for (std::size_t i = 0; i < n; ++i) frames[i]->setFromInputFrame(input.frames[i]);
  images = {};
}

void FrameSet::copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> c, int count) {
  const std::size_t n = count < 0 ? other.frames.size() : static_cast<std::size_t>(count);
  if (n > other.frames.size()) throw std::out_of_range("invalid vector subscript");
  config = std::move(c);
  time = other.time;
  index = other.index;
  resizeFrames(n);
  for (std::size_t i = 0; i < n; ++i) frames[i]->copyFrom(*other.frames[i]);
  if (&other != this) extraRecords = other.extraRecords;
  images = other.images;
}

void FrameSet::resizeFrames(std::size_t n) {
  // Shrinking destroys trailing frames; growing appends fresh FrameImpl objects, while frames
  // already present are kept and refilled by the caller.
  if (frames.size() > n) frames.resize(n);
  while (frames.size() < n) frames.push_back(std::make_unique<FrameImpl>());
}

void FrameSet::collect(const std::vector<std::size_t> &indices, std::vector<Frame *> &out) const {
  out.clear();
  for (const std::size_t i : indices) out.push_back(checkedAt(frames, i).get());
}

namespace {

const FrameSetConfig &requireConfig(const std::shared_ptr<const FrameSetConfig> &config) {
  // Created once and shared by every frame set that has no configuration.
  static const std::unique_ptr<FrameSetConfig> empty = FrameSetConfig::create();
  return config ? *config : *empty;
}

}  // namespace

void FrameSet::getTrackingFrames(std::vector<Frame *> &out) const {
  collect(requireConfig(config).getTrackingFrames().frames, out);
}

void FrameSet::getPairedFrames(std::vector<Frame *> &out) const {
  collect(requireConfig(config).getPairedFrames().frames, out);
}

void FrameSet::getImageFrames(std::vector<Frame *> &out) const {
  collect(requireConfig(config).getImageFrames().frames, out);
}

void FrameSet::getDescriptorFrames(std::vector<Frame *> &out) const {
  collect(requireConfig(config).getDescriptorFrames(), out);
}

void FrameSet::getDepthTrackingFrames(std::vector<Frame *> &out) const {
  out.clear();
  for (const std::size_t i : requireConfig(config).getDepthTrackingFrames().frames) {
    Frame *frame = checkedAt(frames, i).get();
    // The list stops at the first frame without an image, so later depth-tracking frames are left
    // out even when they have one.
    if (!frame->image) break;
    out.push_back(frame);
  }
}

void FrameSet::getFramesToTrack(std::vector<Frame *> &out) const {
  // Descriptor frames take precedence, then explicitly defined tracking frames, then image frames.
  if (usesDescriptors()) {
    getDescriptorFrames(out);
  } else if (hasTrackingFrames()) {
    getTrackingFrames(out);
  } else {
    getImageFrames(out);
  }
}

bool FrameSet::hasTrackingFrames() const {
  return requireConfig(config).getTrackingFrames().defined;
}
bool FrameSet::hasImageFrames() const { return requireConfig(config).getImageFrames().defined; }
bool FrameSet::hasDepthTrackingFrames() const {
  return requireConfig(config).getDepthTrackingFrames().defined;
}
bool FrameSet::hasPairedFrames() const { return requireConfig(config).getPairedFrames().defined; }
int FrameSet::descriptorKind() const {
  return static_cast<int>(requireConfig(config).getDescriptorKind());
}
bool FrameSet::usesDescriptors() const { return descriptorKind() != 0; }

void FrameSet::findOverlappingFramePairs(const std::vector<Frame *> &list,
                                         std::vector<OverlappingFramePair> &pairs) {
  pairs.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Frames that build has not attached are skipped, both as the first member of a pair and as a
    // partner.
    const CameraSetup *setup = frameImpl(*list[i]).setup();
    if (setup == nullptr) continue;
    for (const OverlapRect &entry : setup->overlaps) {
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (j == i) continue;
        const CameraSetup *other = frameImpl(*list[j]).setup();
        if (other == nullptr || other->cameraIndex != entry.second) continue;
        // Each overlap entry yields at most one pair, with the first other frame in the list whose
        // camera index matches; the stored i and j are positions in the list, not camera indices.
        pairs.push_back({list[i], list[j], entry.x0, entry.y0, entry.x1, entry.y1, i, j});
        break;
      }
    }
  }
}

}  // namespace tracker
