#ifndef ORVANDEL_SLAM_ENGINE_FRAME_SET_WRAPPER_H_
#define ORVANDEL_SLAM_ENGINE_FRAME_SET_WRAPPER_H_

// The camera frames of one key frame as the host sees them in a mapper
// output (primary, secondary, RGB and depth frames, each optional), with the
// two image operations of the public frame set: undistortion to a pinhole
// camera and depth alignment to another frame's camera.
//
// The per-camera tables of both operations live in caches that all frame
// sets of one mapper share, so each is built once per camera. The caches
// take a lock while they look up or build a table; the tables themselves are
// immutable, so frame sets of any outputs may be used from any threads at
// once.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "orvandel/camera.h"
#include "orvandel/mapping.h"
#include "slam/map/frame_set_access.h"

namespace tracker {
class FrameSet;
}

namespace slam {

class Aligner;
class Undistorter;

// Undistorters by source camera and aligners by target camera, keyed by the
// camera object.
class FrameCaches {
 public:
  using CameraPointer = std::shared_ptr<const orvandel::Camera>;

  // The undistorter of the camera, built for images of width x height on
  // first use.
  std::shared_ptr<const Undistorter> undistorter(const CameraPointer &camera, int width,
                                                 int height);
  // The aligner of the target camera, made by `build` on first use; a cached
  // aligner keeps what its first use gave it.
  std::shared_ptr<const Aligner> aligner(const CameraPointer &target,
                                         const std::function<std::shared_ptr<Aligner>()> &build);

  std::size_t undistorterCount() const;
  std::size_t alignerCount() const;

 private:
  mutable std::mutex mutex;
  std::map<CameraPointer, std::shared_ptr<const Undistorter>> undistorters;
  std::map<CameraPointer, std::shared_ptr<const Aligner>> aligners;
};

class FrameSetWrapper : public orvandel::mapping::FrameSet {
 public:
  struct Cameras {
    std::shared_ptr<const orvandel::Camera> primary;
    std::shared_ptr<const orvandel::Camera> secondary;
    std::shared_ptr<const orvandel::Camera> depth;
  };

  // Frames from the frame set, each with its own copy of its image (the
  // frame set's bitmaps are pooled by the odometry), poses left at their
  // defaults:
  // - primary: the primary camera with the first tracker image's bitmap (no
  //   image without tracker images);
  // - RGB, when the frame set keeps a colour bitmap of its first image (or,
  //   without tracker images, the first frame's bitmap): the primary camera;
  // - depth, when the frame set has a depth frame holding a 16-bit depth
  //   bitmap: the depth camera with the depth frame's scale;
  // - secondary, when the second tracker image has a bitmap of its own: the
  //   secondary camera.
  FrameSetWrapper(const tracker::FrameSet &frameSet, const Cameras &cameras,
                  bool depthSharesPrimaryCamera, std::shared_ptr<FrameCaches> caches,
                  FrameBuffer &frames);

  // A frame set for one output: new frame records with the same poses,
  // cameras, images and depth scales, and the same caches. Later changes to
  // this frame set's records do not reach the copy.
  std::shared_ptr<FrameSetWrapper> copyFrames() const;

  // Drops the images of this frame set's own records.
  void releaseImages();

  bool depthSharesPrimaryCamera() const { return depthSharesPrimary; }

  // Throws std::invalid_argument "getAlignedDepthFrame called with null
  // target" for a target without an image and "getAlignedDepthFrame called
  // with null depth frame" when this frame set's depth frame has none.
  std::shared_ptr<orvandel::mapping::Frame> getAlignedDepthFrame(
      const std::shared_ptr<const orvandel::mapping::Frame> &target) const override;
  // Throws std::invalid_argument "getUndistortedFrame called with null
  // distortedFrame" for a frame without an image.
  std::shared_ptr<orvandel::mapping::Frame> getUndistortedFrame(
      const std::shared_ptr<const orvandel::mapping::Frame> &frame) const override;

 private:
  FrameSetWrapper(const FrameSetWrapper &other);

  bool depthSharesPrimary = false;
  std::shared_ptr<FrameCaches> caches;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_FRAME_SET_WRAPPER_H_
