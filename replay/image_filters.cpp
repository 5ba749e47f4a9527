/*
 * Two input filters that wrap an inner filter: each next() first pulls a sample from the inner
 * one, then changes its images and camera entries in place before passing it on. FilterReadImages
 * reads each listed camera's image from its video input by frame number, stamps the delivered
 * color format and scales the recorded intrinsics. On any failed read it strips the sample's frame
 * parts, so only the sample's other data goes on. When the recording has no videos it instead
 * fills in camera sizes cached from the first frame sample, and it rewinds every video when frame
 * numbers start over at 0. FilterMatchIntensities turns images grey and evens out their
 * brightness, either between the two stereo cameras of one sample or between successive camera-0
 * images, keeping the last delivered image as the next reference.
 */
#include "replay/image_filters.h"

#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "parameters/parameters.h"
#include "tracker/image/image_functions.h"
#include "util/bitmap.h"
#include "util/file_utils.h"
#include "util/logging.h"

namespace replay {
namespace {

using odometry::InputSample;
using orvandel::ColorFormat;

class FilterReadImages : public odometry::InputFilter {
 public:
  FilterReadImages(InputFilterPtr inner, std::vector<int> &cameras,
                   std::unique_ptr<VideoInputSetup> setup, bool readImages, bool rotateSecondCamera,
                   std::shared_ptr<std::atomic<int>> discarded)
      : inner(std::move(inner)),
        cameras(cameras),
        setup(std::move(setup)),
        readImages(readImages),
        rotateSecondCamera(rotateSecondCamera),
        discarded(std::move(discarded)) {}

  // A sample without frames, such as a sensor-only sample, passes through untouched.
  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    if (!sample.frames) return true;
    const int frameNumber = sample.frameNumber;
    // A frame number falling back to 0 after a positive one means the recording started over; e.g.
    // numbers 0, 1, 0 rewind once, at the third sample.
    if (frameNumber == 0 && lastFrameNumber > 0) rewind();
    lastFrameNumber = frameNumber;
    // From here on a frame sample always has an image map, possibly empty.
    if (!sample.images) sample.images.emplace();
    // Only on the first frame sample can the list be empty: it becomes 0 to n-1 for the sample's n
    // entries, and noVideo sends every later sample to setSizes.
    if (readImages && cameras.empty()) {
      for (std::size_t i = 0; i < sample.frames->size(); ++i) cameras.push_back(int(i));
      noVideo = true;
    }
    if (readImages && !noVideo) {
      attachImages(sample);
    } else {
      setSizes(sample);
    }
    return true;
  }

 private:
  // The recording started over (a repeated replay): every video starts over.
  // Cameras without a video input have nothing to rewind.
  void rewind() {
    for (int camera : cameras) {
      const auto input = setup->inputs.find(camera);
      if (input != setup->inputs.end()) input->second->reset();
    }
  }

  void attachImages(InputSample &sample) {
    std::vector<InputSample::CameraFrame> &frames = *sample.frames;
    bool ok = true;
    for (int camera : cameras) {
      // Stops at the first listed camera the sample has no entry for; cameras listed after it are
      // not read either.
      if (camera >= static_cast<int>(frames.size())) break;
      InputSample::CameraFrame &frame = frames[camera];
      // A listed camera without an input or info entry throws std::out_of_range.
      VideoInput &input = *setup->inputs.at(camera);
      const CameraVideoInfo &info = setup->info.at(camera);
      // A missing bitmap is not read from the input, so that camera's video does not advance for
      // this frame.
      if (frame.missingBitmap) {
        // A black image of the recorded size stands in for the missing one.
        int format = 0;
        if (input.getColorFormat(format)) {
          frame.colorFormat = static_cast<ColorFormat>(format);
          (*sample.images)[camera] = util::Bitmap::createFilled(info.sourceWidth, info.sourceHeight,
                                                                static_cast<ColorFormat>(format));
        } else {
          // Without a color format no black image can be made, and the frame parts are dropped.
          ok = false;
        }
      } else {
        std::shared_ptr<util::Bitmap> image = input.read(sample.frameNumber);
        (*sample.images)[camera] = image;
        if (!image) {
          ok = false;
        } else if (image->getWidth() == 0 && image->getHeight() == 0) {
          warnUnreadFrame(sample.frameNumber, camera);
          ok = false;
        } else if (ok) {
          int format = 0;
          if (input.getColorFormat(format)) {
            frame.colorFormat = static_cast<ColorFormat>(format);
          } else {
            // The entry keeps its recorded color format.
            util::warn("Failed to probe color format.\n");
          }
        }
      }
      // E.g. a scale of 0.5 turns a recorded focal length of 400 into 200.
      if (info.scale != 1.0) scaleIntrinsics(frame, info.scale);
      if (rotateSecondCamera && camera == 1) {
        const std::shared_ptr<util::Bitmap> &image = (*sample.images)[1];
        if (image && !image->empty()) tracker::rotateImage(image->getMat(), image->getMat(), 2);
      }
    }
    // Only the frame parts go; the sample is still returned, so its other data, such as gyroscope
    // readings, still passes, and frameNumber -1 marks it.
    if (!ok) {
      sample.images.reset();
      sample.frames.reset();
      sample.frameNumber = -1;
      if (discarded) ++*discarded;
    }
  }

  // A frame of a PNG folder whose file is not there names the file.
  void warnUnreadFrame(int frameNumber, int camera) const {
    bool isImageFolder = false;
    const std::string path = findVideoPath(setup->folder, camera, isImageFolder);
    // Only a PNG folder has a per-frame file to name, and only for a non-negative frame number.
    if (isImageFolder && frameNumber >= 0) {
      char name[32];
      // Eight digits, zero-padded, e.g. frame 4 gives 00000004.png.
      std::snprintf(name, sizeof(name), "%08d.png", frameNumber);
      const std::string file = util::joinPath(path, name);
      if (!util::fileExists(file)) {
        util::warn("Discarding a bad frame %d of camera %d: its image %s is missing.\n",
                   frameNumber, camera, file.c_str());
        return;
      }
    }
    util::warn("Discarding a bad frame %d of camera %d.\n", frameNumber, camera);
  }

  // Only the intrinsics a recording gives are scaled; -1 keeps meaning "not
  // given".
  static void scaleIntrinsics(InputSample::CameraFrame &frame, double scale) {
    for (double *value : {&frame.focalLengthX, &frame.focalLengthY, &frame.principalPointX,
                          &frame.principalPointY}) {
      // Only non-negative values are scaled; a recorded -1 stays -1.
      if (*value >= 0.0) *value *= scale;
    }
  }

  void setSizes(InputSample &sample) {
    std::vector<InputSample::CameraFrame> &frames = *sample.frames;
    // Sizes are collected once, on the first call, and then stamped on every later sample,
    // overriding its own; e.g. a later width of 10 for camera 1 still becomes the first frame's
    // 640.
    if (sizes.size() < cameras.size()) {
      sizes.clear();
      for (int camera : cameras) {
        const InputSample::CameraFrame &frame = frames.at(camera);
        const auto input = setup->inputs.find(camera);
        // Precedence: the recorded size, then the video's resolution, else an error.
        if (frame.width > 0 && frame.height > 0) {
          sizes.emplace_back(frame.width, frame.height);
        } else if (input != setup->inputs.end()) {
          int width = 0, height = 0;
          input->second->getResolution(width, height);
          sizes.emplace_back(width, height);
        } else {
          throw std::runtime_error(
              "Frame " + std::to_string(sample.frameNumber) + " of camera " +
              std::to_string(camera) +
              " has no \"width\" and \"height\", and the recording has no video or PNG "
              "folder for the camera to take them from (" +
              videoPathsText(setup->folder, camera) + ")");
        }
      }
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      InputSample::CameraFrame &frame = frames.at(cameras[i]);
      frame.width = sizes[i].first;
      frame.height = sizes[i].second;
    }
  }

  InputFilterPtr inner;
  // The caller's own list, held by reference; next() may fill it.
  std::vector<int> &cameras;
  // Parallel to cameras: sizes[i] belongs to cameras[i].
  std::vector<std::pair<int, int>> sizes;
  std::unique_ptr<VideoInputSetup> setup;
  bool noVideo = false;
  const bool readImages;
  const bool rotateSecondCamera;
  const std::shared_ptr<std::atomic<int>> discarded;
  // Starts at 0, so a first sample numbered 0 does not rewind.
  int lastFrameNumber = 0;
};

// Images arrive in RGB channel order (grey ones stay as they are).
void toGray(util::Bitmap &image) {
  cv::Mat &mat = image.getMat();
  // Only 8-bit single-channel images are left as they are; four channels are read as RGBA, others
  // as RGB, converted in place.
  if (mat.type() == CV_8UC1) return;
  cv::cvtColor(mat, mat, mat.channels() == 4 ? cv::COLOR_RGBA2GRAY : cv::COLOR_RGB2GRAY);
}

class FilterMatchIntensities : public odometry::InputFilter {
 public:
  FilterMatchIntensities(InputFilterPtr inner, bool stereo,
                         const odometry::TrackerParameters &parameters)
      : inner(std::move(inner)), stereo(stereo), factor(parameters.intensityMatchStrength) {}

  bool next(InputSample &sample) override {
    if (!inner->next(sample)) return false;
    if (!sample.images) return true;
    std::map<int, std::shared_ptr<util::Bitmap>> &images = *sample.images;
    if (stereo) {
      // Stereo matching needs exactly cameras 0 and 1; otherwise the images pass unchanged and
      // keep their color.
      if (images.size() != 2 || !images.count(0) || !images.count(1)) return true;
      toGray(*images.at(0));
      toGray(*images.at(1));
      // Full strength 1.0 is used here, so intensityMatchStrength plays no part in stereo.
      tracker::matchImageIntensity(images.at(0)->getMat(), images.at(1)->getMat(), 1.0);
      sample.frames.value().at(0).colorFormat = ColorFormat::GRAY;
      sample.frames.value().at(1).colorFormat = ColorFormat::GRAY;
      return true;
    }
    // Without stereo, camera 0 must have an image, or at() throws std::out_of_range.
    util::Bitmap &image = *images.at(0);
    toGray(image);
    // The first image is its own reference, so matching leaves it unchanged.
    if (reference.empty()) reference = image.getMat().clone();
    tracker::matchImageIntensity(reference, image.getMat(), factor);
    sample.frames.value().at(0).colorFormat = ColorFormat::GRAY;
    // The adjusted image, not the raw one, becomes the next reference.
    image.getMat().copyTo(reference);
    return true;
  }

 private:
  InputFilterPtr inner;
  const bool stereo;
  const double factor;
  cv::Mat reference;
};

}  // namespace

InputFilterPtr createFilterReadImages(InputFilterPtr inner, std::vector<int> &cameras,
                                      std::unique_ptr<VideoInputSetup> setup, bool readImages,
                                      bool rotateSecondCamera,
                                      std::shared_ptr<std::atomic<int>> discarded) {
  // cameras is passed on by reference, so the caller's vector must outlive the filter.
  return std::make_shared<FilterReadImages>(std::move(inner), cameras, std::move(setup), readImages,
                                            rotateSecondCamera, std::move(discarded));
}

InputFilterPtr createFilterMatchIntensities(InputFilterPtr inner, bool stereo,
                                            const odometry::TrackerParameters &parameters) {
  return std::make_shared<FilterMatchIntensities>(std::move(inner), stereo, parameters);
}

}  // namespace replay
