/*
 * Decides once, from the first frame set, which frames are undistorted or stereo-rectified, then
 * applies that plan to each later frame set by appending output frames after the input ones. A
 * single frame with a bitmap is undistorted only when undistortImages is set. With two or more,
 * the first two frames with bitmaps are rectified as a pair, with one undistorter per rectified
 * camera and a disparity-to-point matrix. rectify walks pairs_ in the order the constructor added
 * undistorters, so one counter indexes undistorters_ in step. With no bitmap frames the plan is
 * empty and rectify at most resizes.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/stereo_rectifier.h"
#include "tracker/image/undistorter.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

class FrameRectifierImpl : public FrameRectifier {
 public:
  FrameRectifierImpl(const FrameSet &first, const std::vector<Eigen::Matrix4d> &imuToCameras,
                     const odometry::Parameters &parameters) {
    for (std::size_t i = 0; i < first.frames.size(); ++i) {
      if (first.frames[i]->image) withBitmap_.push_back(static_cast<int>(i));
    }
    // The output count starts at the input count; each non-null undistorter adds one output slot.
    inputFrameCount_ = outputFrameCount_ = first.frames.size();
    if (withBitmap_.size() == 1) {
      // -1 marks a missing second camera, which rectify skips.
      pairs_.emplace_back(withBitmap_[0], -1);
      const Frame &frame = *first.frames[withBitmap_[0]];
      // Without undistortion a single camera is left alone and its camera is
      // not needed.
      if (!parameters.tracker.undistortImages) {
        // A null entry keeps undistorters_ aligned with the cameras of pairs_; rectify leaves such
        // a frame as it is.
        addUndistorter(nullptr);
        return;
      }
      requireCamera(first, withBitmap_[0]);
      addUndistorter(Undistorter::build(frame.image->getWidth(), frame.image->getHeight(),
                                        static_cast<float>(frame.camera->getFocalLength()),
                                        parameters.tracker));
    } else if (withBitmap_.size() >= 2) {
      // Only the first two frames with bitmaps form the rectified pair.
      const int i = withBitmap_[0], j = withBitmap_[1];
      requireCamera(first, i);
      requireCamera(first, j);
      pairs_.emplace_back(i, j);
      const Frame &frame = *first.frames[i];
      const int width = frame.image->getWidth(), height = frame.image->getHeight();
      // j is checked before indexing; since i comes before j in withBitmap_, this check covers i
      // too.
      if (imuToCameras.size() <= static_cast<std::size_t>(j)) {
        throw std::out_of_range("invalid vector subscript");
      }
      auto rectifier = StereoRectifier::build(width, height, frame.camera->getModelDefinition(),
                                              first.frames[j]->camera->getModelDefinition(),
                                              {imuToCameras[i], imuToCameras[j]}, parameters);
      // Undistorters follow the rectifier's camera order, and rectify applies them to frame i,
      // then frame j.
      for (const auto &camera : rectifier->getCameras()) {
        addUndistorter(Undistorter::build(width, height, camera, parameters.tracker));
      }
      disparityToPoint_ = rectifier->getDisparityToPointMatrix();
    }
  }

  void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras) final {
    // Grows the set so the output slots exist. Example: two input frames rectified with two
    // undistorters give output frames at 2 and 3 and an output count of 4.
    if (frameSet.frames.size() < outputFrameCount_) frameSet.resizeFrames(outputFrameCount_);
    std::size_t k = inputFrameCount_;
    std::size_t u = 0;
    for (const auto &pair : pairs_) {
      const bool stereo = pair.second >= 0;
      for (const int c : {pair.first, pair.second}) {
        if (c < 0) continue;
        Frame &source = *frameSet.frames.at(c);
        const bool firstOfPair = stereo && c == pair.first;
        if (undistorters_[u]) {
          // Checked on each call, because a later frame set may lack an image or a camera even if
          // the first set had both.
          if (!source.image || !source.camera) {
            throw std::invalid_argument("A frame to undistort has no image or no camera");
          }
          Undistorter::Result result = undistorters_[u]->undistort(*source.image, source.camera);
          Frame &target = *frameSet.frames[k];
          // The output slot is cleared and refilled on every call, marked paired and pointed back
          // to its source frame.
          target.clear();
          target.setPaired(true);
          target.setPartnerIndex(c);
          target.image = result.bitmap;
          target.camera = result.camera;
          // at throws std::out_of_range when fewer transforms than frames are given.
          target.setImuToCamera(imuToCameras.at(c));
          if (firstOfPair) target.disparityToPoint = disparityToPoint_;
          ++k;
        } else if (firstOfPair) {
          source.disparityToPoint = disparityToPoint_;
        }
        // Advances for every camera present, undistorted or not, keeping u aligned with the
        // constructor's order.
        ++u;
      }
    }
  }

 private:
  static void requireCamera(const FrameSet &frameSet, int index) {
    if (!frameSet.frames[index]->camera) {
      throw std::invalid_argument("Frame rectifier: frame " + std::to_string(index) +
                                  " has an image but no camera to undistort or rectify it with");
    }
  }

  void addUndistorter(std::unique_ptr<Undistorter> undistorter) {
    if (undistorter) ++outputFrameCount_;
    undistorters_.push_back(std::move(undistorter));
  }

  std::vector<std::pair<int, int>> pairs_;
  // Stays zero unless a stereo pair was set up.
  Eigen::Matrix4d disparityToPoint_ = Eigen::Matrix4d::Zero();
  std::vector<std::unique_ptr<Undistorter>> undistorters_;
  std::vector<int> withBitmap_;
  std::size_t inputFrameCount_ = 0;
  std::size_t outputFrameCount_ = 0;
};

}  // namespace

std::unique_ptr<FrameRectifier> FrameRectifier::build(
    const FrameSet &first, const std::vector<Eigen::Matrix4d> &imuToCameras,
    const odometry::Parameters &parameters) {
  return std::make_unique<FrameRectifierImpl>(first, imuToCameras, parameters);
}

}  // namespace tracker
