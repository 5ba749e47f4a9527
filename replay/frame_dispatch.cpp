// The frames of a sample to the Vio: the frame input is chosen from the
// recording's entries and the cameras that have videos. Every image is handed
// on with its real format, and every buffer is checked against what the Vio
// will read from it (its size and format), so no input reads past an image.

#include <stdexcept>
#include <string>

#include "parameters/command_line_parameters.h"
#include "replay/internal_replay_impl.h"
#include "replay/video_input.h"
#include "util/logging.h"

namespace replay {
namespace {

using odometry::InputSample;
using orvandel::ColorFormat;

// The image of camera k. A camera without a video or PNG folder has none:
// std::runtime_error naming the files looked for in `folder`.
const util::Bitmap &imageOf(const InputSample &sample, int k, const std::string &folder) {
  // A camera with no entry in the image map at all has no video set up and gets the message with
  // the paths looked for; an entry that exists but holds a null or empty bitmap throws
  // std::out_of_range instead.
  if (!sample.images || !sample.images->count(k)) {
    throw std::runtime_error("Frame " + std::to_string(sample.frameNumber) +
                             " needs the image of camera " + std::to_string(k) +
                             ", but the recording has no video or PNG folder for it (" +
                             videoPathsText(folder, k) + ")");
  }
  const std::shared_ptr<util::Bitmap> &image = sample.images->at(k);
  if (!image || image->empty()) {
    throw std::out_of_range("frame " + std::to_string(sample.frameNumber) +
                            " has no image of camera " + std::to_string(k));
  }
  return *image;
}

// Null when the sample has no entry k, e.g. k = 1 in a one-entry sample; once entry k exists, a
// missing image of camera k still throws through imageOf.
const util::Bitmap *optionalImage(const InputSample &sample, int k, const std::string &folder) {
  return static_cast<int>(sample.frames->size()) > k ? &imageOf(sample, k, folder) : nullptr;
}

// Refuses an image the Vio would read as `width` x `height` packed pixels of
// `format` when it holds fewer bytes.
void requireImage(const util::Bitmap *image, int width, int height, ColorFormat format,
                  const InputSample &sample, const char *what) {
  // A null image is an optional image that is absent, and it passes.
  if (!image) return;
  // Continuity is required as well as size and format, because the Vio is given only a data
  // pointer and reads the rows back to back with no stride.
  if (image->getWidth() == width && image->getHeight() == height &&
      image->getColorFormat() == format && image->getMat().isContinuous()) {
    return;
  }
  throw std::runtime_error(
      "The " + std::string(what) + " of frame " + std::to_string(sample.frameNumber) + " is " +
      std::to_string(image->getWidth()) + "x" + std::to_string(image->getHeight()) +
      ", unlike its recorded size or its other images");
}

// An absent image reaches the Vio as a null pointer together with format NONE.
const std::uint8_t *dataOf(const util::Bitmap *image) { return image ? image->getData() : nullptr; }

ColorFormat formatOf(const util::Bitmap *image) {
  return image ? image->getColorFormat() : ColorFormat::NONE;
}

}  // namespace

// Builds the Vio's feature list in slot 0 of monoFeatures, reusing its capacity; the returned
// pointer lasts until monoFeatures is next changed, here or by feedInputFrameSet, so it must reach
// the Vio before that.
const orvandel::MonocularFeature *InternalReplayImpl::monocularFeatures(
    const Sample::CameraFrame &frame) {
  monoFeatures.resize(1);
  std::vector<orvandel::MonocularFeature> &features = monoFeatures[0];
  features.clear();
  for (const Sample::Feature &feature : frame.features) {
    features.push_back({feature.id, {feature.x, feature.y}});
  }
  return features.data();
}

void InternalReplayImpl::dispatchFrames(Sample &sample) {
  const std::vector<Sample::CameraFrame> &frames = *sample.frames;
  // With extended output the tag is the replay's own running counter, otherwise the recording's
  // frame number.
  int tag = extendedOutputWanted.load() ? frameCounter : sample.frameNumber;
  // With an RGB video the outputs with a positive tag are those of triggers,
  // whose tags number the RGB frames.
  if (rgbVideo) tag = 0;
  // The timer advances before the frame-set inputs return, so every input mode counts the frame.
  if (replayTimer) replayTimer->nextFrame();
  const CommandLineOptions &options = parameters->options;
  // The tracker frame set wins when both frame-set options are on.
  if (options.useFrameSets) return feedTrackerFrameSet(sample, tag);
  if (options.useInputFrameSets) return feedInputFrameSet(sample, tag);

  orvandel::Vio &vio = *engine.vio;
  const Sample::CameraFrame &e0 = frames.at(0);
  const std::size_t n = cameraIndices.size();
  // Because this catches every entry 0 with a depth scale when stereo is off, the depth branch for
  // entry 0 below is reached only with useStereo on.
  const bool depthOnly = !parameters->parameters.tracker.useStereo && e0.hasDepthScale;
  // The branches go by n, the number of cameras with a video, and the depth scales of entries 0
  // and 1; a depth entry without stereo, or an entry without a color format, gets only its
  // recorded features and no image.
  if (depthOnly || e0.colorFormat == ColorFormat::NONE) {
    vio.addMonoFeatures(e0.time, e0.width, e0.height, monocularFeatures(e0), e0.features.size(),
                        tag);
  } else if (n == 1 && !e0.hasDepthScale) {
    // A stereo recording whose second video is missing: name the file, not
    // the Vio's advice to switch stereo off.
    if (parameters->parameters.tracker.useStereo && frames.size() >= 2) {
      throw std::runtime_error("Frame " + std::to_string(sample.frameNumber) +
                               " has 2 cameras, but the recording has no video or PNG folder "
                               "for camera 1 (" +
                               videoPathsText(dataFolder, 1) +
                               "); add it, or set `useStereo: false` to replay camera 0 alone");
    }
    // The size and format passed are the decoded bitmap's, not the recorded entry's.
    const util::Bitmap &image = imageOf(sample, 0, dataFolder);
    vio.addMonoFrame(e0.time, image.getWidth(), image.getHeight(), image.getData(),
                     image.getColorFormat(), tag);
  } else if (n == 2 && frames.size() >= 2 && frames[1].hasDepthScale) {
    const Sample::CameraFrame &e1 = frames[1];
    const util::Bitmap &image = imageOf(sample, 0, dataFolder);
    const util::Bitmap &depth = imageOf(sample, 1, dataFolder);
    // A multi-channel depth image skips the whole frame, so nothing is fed; warnedDepthChannels
    // makes the warning appear once per replay.
    if (depth.getChannels() != 1) {
      if (!warnedDepthChannels) {
        util::warn(
            "Depth images of more than one channel are not replayed; frame %d and later "
            "ones like it are skipped.\n",
            sample.frameNumber);
        warnedDepthChannels = true;
      }
      return;
    }
    // alignedDepth is only set here and below, never cleared, so one aligned frame marks the whole
    // replay.
    if (!e1.notAligned) alignedDepth.store(true);
    // Both Vio methods take the same arguments, so a member-function pointer picks one and a
    // single call serves both.
    const auto add =
        e1.notAligned ? &orvandel::Vio::addUnalignedRGBDFrame : &orvandel::Vio::addAlignedRGBDFrame;
    (vio.*add)(e0.time, image.getWidth(), image.getHeight(), depth.getWidth(), depth.getHeight(),
               image.getData(), depth.getData(), image.getColorFormat(), depth.getColorFormat(),
               e1.depthScale, tag);
  } else if (n >= 1 && e0.hasDepthScale) {
    // Here camera 0 carries the depth image, and camera 1, when the sample has a second entry, the
    // color image.
    depthInFirstFrame.store(true);
    const util::Bitmap &depth = imageOf(sample, 0, dataFolder);
    const util::Bitmap *image = optionalImage(sample, 1, dataFolder);
    const ColorFormat imageFormat = formatOf(image);
    // Unaligned: the depth image must be the recorded depth size and the color image the recorded
    // color size, each checked against its own format.
    if (e0.notAligned) {
      requireImage(&depth, e0.depthWidth, e0.depthHeight, depth.getColorFormat(), sample,
                   "depth image");
      requireImage(image, e0.width, e0.height, imageFormat, sample, "image");
      vio.addUnalignedDepthFeatures(e0.time, e0.width, e0.height, monocularFeatures(e0),
                                    e0.features.size(), e0.depthWidth, e0.depthHeight,
                                    depth.getData(), depth.getColorFormat(), e0.depthScale,
                                    dataOf(image), imageFormat, tag);
    } else {
      // Aligned: depth, color and the optional third image must all be the recorded color size,
      // and the third must share the color image's format since the Vio takes one format for both.
      alignedDepth.store(true);
      const util::Bitmap *second = optionalImage(sample, 2, dataFolder);
      requireImage(&depth, e0.width, e0.height, depth.getColorFormat(), sample, "depth image");
      requireImage(image, e0.width, e0.height, imageFormat, sample, "image");
      requireImage(second, e0.width, e0.height, imageFormat, sample, "second image");
      vio.addDepthFeatures(e0.time, e0.width, e0.height, monocularFeatures(e0), e0.features.size(),
                           depth.getData(), depth.getColorFormat(), dataOf(image), dataOf(second),
                           imageFormat, e0.depthScale, tag);
    }
  } else if (n >= 2) {
    // Stereo: one width, height and format are passed for both images, so the second must equal
    // the first; e.g. a 640x480 first image with a 1280x720 second throws.
    const util::Bitmap &first = imageOf(sample, 0, dataFolder);
    const util::Bitmap &second = imageOf(sample, 1, dataFolder);
    requireImage(&second, first.getWidth(), first.getHeight(), first.getColorFormat(), sample,
                 "second image");
    vio.addStereoFrames(e0.time, first.getWidth(), first.getHeight(), first.getData(),
                        second.getData(), first.getColorFormat(), tag);
  } else {
    // Reached only when no camera has a video (n is 0) while entry 0 has a color format and no
    // depth scale.
    throw std::runtime_error("Unknown data/video combination");
  }
}

// The engine's own frame-set input: each entry's features and key points, and
// the image (or, for entries with a depth scale, the depth image) of each
// camera with a video.
void InternalReplayImpl::feedTrackerFrameSet(const Sample &sample, int tag) {
  const std::vector<Sample::CameraFrame> &entries = *sample.frames;
  // One tracker frame per recorded entry, all stamped with entry 0's time and the tag.
  frameSet.resizeFrames(entries.size());
  frameSet.reset(entries.at(0).time, tag, nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    tracker::Frame &frame = *frameSet.frames[i];
    for (const Sample::Feature &feature : entries[i].features) {
      frame.features.push_back({feature.id, {feature.x, feature.y}});
    }
    for (const Sample::DescriptorKeyPoint &point : entries[i].descriptorFeatures) {
      // The key point's three attributes map to the FREAK attribute, size and response, in that
      // order.
      odometry::FreakDescriptorFeature freak;
      freak.descriptor = point.descriptor;
      freak.x = point.x;
      freak.y = point.y;
      freak.attribute = point.attribute1;
      freak.size = point.attribute2;
      freak.response = point.attribute3;
      frame.freakFeatures.push_back(freak);
    }
  }
  // Index j serves both as entry index and as position in cameraIndices, so the j-th camera with a
  // video feeds entry j; more cameras than entries throws std::out_of_range.
  for (std::size_t j = 0; j < cameraIndices.size(); ++j) {
    tracker::Frame &frame = *frameSet.frames.at(j);
    const Sample::CameraFrame &entry = entries.at(j);
    std::shared_ptr<util::Bitmap> image;
    if (sample.images) {
      const auto found = sample.images->find(cameraIndices[j]);
      if (found != sample.images->end()) image = found->second;
    }
    // An entry with a depth scale puts its image in the depth slot; an entry with no image still
    // gets its recorded size.
    if (image) {
      (entry.hasDepthScale ? frame.depth : frame.image) = image;
    } else {
      frame.setWidth(entry.width);
      frame.setHeight(entry.height);
    }
  }
  engine.internals->addTrackerFrameSet(frameSet);
}

// The public frame-set input, with the recorded key points as FREAK lists.
void InternalReplayImpl::feedInputFrameSet(const Sample &sample, int tag) {
  const std::vector<Sample::CameraFrame> &entries = *sample.frames;
  const std::size_t n = entries.size();
  // All per-entry buffers are rebuilt on each call, and the InputFrames point into them, so they
  // must stay unchanged until addFrameSet below has run; monoFeatures is shared with
  // monocularFeatures.
  inputFrames.assign(n, orvandel::InputFrame());
  inputFeatureLists.assign(n, orvandel::FreakKeyPointList{nullptr, 0});
  inputFeatures.assign(n, {});
  monoFeatures.assign(n, {});
  for (std::size_t i = 0; i < n; ++i) {
    orvandel::InputFrame &input = inputFrames[i];
    // Format NONE until an image is attached below, so an entry without one carries features only.
    input.colorFormat = ColorFormat::NONE;
    for (const Sample::Feature &feature : entries[i].features) {
      monoFeatures[i].push_back({feature.id, {feature.x, feature.y}});
    }
    input.features = monoFeatures[i].data();
    input.featureCount = monoFeatures[i].size();
    // An entry without key points keeps the InputFrame's default extra data.
    if (entries[i].descriptorFeatures.empty()) continue;
    for (const Sample::DescriptorKeyPoint &point : entries[i].descriptorFeatures) {
      orvandel::FreakKeyPoint key = {};
      std::copy(point.descriptor.begin(), point.descriptor.end(), key.descriptor);
      key.x = point.x;
      key.y = point.y;
      key.attribute = point.attribute1;
      // reserved gets all bits set; attribute2 is narrowed to a 32-bit size, and attribute3 is not
      // carried.
      key.reserved = static_cast<std::uint32_t>(-1);
      key.size = static_cast<std::int32_t>(point.attribute2);
      inputFeatures[i].push_back(key);
    }
    // inputFeatures[i] is not resized again in this call, so the list's pointer stays valid.
    inputFeatureLists[i] = {inputFeatures[i].data(), inputFeatures[i].size()};
    input.extraData = &inputFeatureLists[i];
    input.extraDataType = orvandel::InputFrame::kFreakKeyPoints;
  }
  for (std::size_t j = 0; j < cameraIndices.size(); ++j) {
    orvandel::InputFrame &input = inputFrames.at(j);
    const Sample::CameraFrame &entry = entries.at(j);
    // The recorded size and depth settings come first; an image found below replaces the size with
    // the bitmap's own.
    input.width = entry.width;
    input.height = entry.height;
    input.isDepthFrame = entry.hasDepthScale;
    input.depthScale = static_cast<float>(entry.depthScale);
    if (!sample.images) continue;
    const auto image = sample.images->find(cameraIndices[j]);
    // A missing, null or empty image leaves the recorded size and format NONE.
    if (image == sample.images->end() || !image->second || image->second->empty()) continue;
    const util::Bitmap &bitmap = *image->second;
    input.data = bitmap.getData();
    input.width = bitmap.getWidth();
    input.height = bitmap.getHeight();
    // The stride is the matrix's bytes per row, so rows are read as the matrix lays them out even
    // when a row is longer than width times pixel size.
    input.stride = static_cast<std::int32_t>(bitmap.getMat().step[0]);
    input.colorFormat = bitmap.getColorFormat();
  }
  // The set lives on the stack and points into the member buffers; its time is entry 0's.
  const orvandel::InputFrameSet set{inputFrames.data(), inputFrames.size(), entries.at(0).time,
                                    tag};
  engine.vio->addFrameSet(&set);
}

}  // namespace replay
