/*
 * Tests the frame-set assembler through a fixture that parses a two-camera JSON calibration,
 * applies optional parameter changes, and records every frame set that is handed over or observed.
 * HostFrames builds host input frame sets with patterned pixels, and frameSetFrom fills a pooled
 * frame set from them. The tests cover camera caching and rebuilding, model codes and the
 * field-of-view limit, configuration changes across layouts, pairing, the FREAK hand-over filter,
 * frame sets made from tracker images, rectified output cameras, colour and grey copies, and depth
 * headers.
 */
#include "api/frames/frame_set_assembler.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <sstream>

#include "api/values/camera_impl.h"
#include "api/values/conversions.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"

namespace api {
namespace {

// Two pinhole cameras 10 cm apart, the second one shifted along x.
const char *kStereoCalibration = R"({"cameras": [
  {"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 300, "focalLengthY": 300},
  {"imuToCamera": [[1,0,0,-0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 300, "focalLengthY": 300}]})";

// Holds everything a test needs. parameters is a reference into `parsed`, so a configure callback
// edits the same values the calibration and the assembler later read.
struct Fixture {
  CommandLineParameters parsed{0, nullptr, true};
  odometry::Parameters &parameters = parsed.parameters;
  std::unique_ptr<Calibration> calibration;
  std::vector<std::shared_ptr<tracker::FrameSet>> handedOver;
  std::vector<std::shared_ptr<const tracker::FrameSet>> observed;
  std::unique_ptr<FrameSetAssembler> assembler;

  explicit Fixture(const std::function<void(odometry::Parameters &)> &configure = nullptr,
                   const char *calibrationText = kStereoCalibration) {
    std::istringstream in(calibrationText);
    parseCalibration(in, parsed);
    // Runs before the calibration and the assembler are created, so both see the changed
    // parameters.
    if (configure) configure(parameters);
    calibration = Calibration::create(parsed.cameras, {}, parameters);
    // The callbacks capture `this`, so the fixture must stay where it was constructed.
    assembler = FrameSetAssembler::create(
        parameters, *calibration,
        [this](const std::shared_ptr<tracker::FrameSet> &fs) { handedOver.push_back(fs); });
    assembler->setObserver(
        [this](const std::shared_ptr<const tracker::FrameSet> &fs) { observed.push_back(fs); });
  }

  tracker::CameraModelDefinition definition(int index, int width, int height) {
    // Resolves the definition the same way processFrameSet does, with default CameraParameters, so
    // the tests pass definitions equal to the ones frame sets produce.
    return resolveCameraModel(*calibration, parameters, CameraParameters(), width, height, index);
  }
};

// A host frame set of grey frames with a gradient, so that tracking has
// texture, held by the caller while the frame set refers to it.
struct HostFrames {
  std::vector<std::vector<std::uint8_t>> pixels;
  std::vector<orvandel::InputFrame> frames;
  orvandel::InputFrameSet set;

  HostFrames(int count, int width, int height, int channels = 1) {
    pixels.resize(count);
    frames.resize(count);
    for (int i = 0; i < count; ++i) {
      pixels[i].resize(static_cast<std::size_t>(width * height * channels));
      // Pixel k of frame i is (7k + i) mod 251. For example, pixel 2 of frame 1 is 15, so frames
      // differ and neighbouring pixels differ.
      for (std::size_t k = 0; k < pixels[i].size(); ++k) pixels[i][k] = (k * 7 + i) % 251;
      frames[i].data = pixels[i].data();
      frames[i].width = width;
      frames[i].height = height;
      frames[i].colorFormat =
          channels == 1 ? orvandel::ColorFormat::GRAY : orvandel::ColorFormat::BGR;
    }
    // set points into `frames`, so the HostFrames must outlive the frame sets made from it and
    // must not be resized.
    set.frames = frames.data();
    set.frameCount = frames.size();
    set.time = 1.0;
    // The tag reappears as the frame set's index (checked as 3 below).
    set.tag = 3;
  }
};

std::shared_ptr<tracker::FrameSet> frameSetFrom(Fixture &f, const HostFrames &host) {
  auto fs = f.assembler->newFrameSet(host.set.time, host.set.tag);
  fs->setFromInputFrames(host.set, fs->config, -1);
  return fs;
}

TEST(FrameSetAssemblerTest, CameraOfAnIndexIsBuiltOnceUnlessRebuilt) {
  // An output offset of 0.5 along x, which is combined with camera 1's offset below.
  Fixture f([](odometry::Parameters &p) { p.imuToOutput(0, 3) = 0.5; });
  const auto first = f.assembler->getCamera(1, f.definition(1, 640, 480), 640, 480, false);
  // Same index, different size, no rebuild: the cached camera comes back.
  const auto again = f.assembler->getCamera(1, f.definition(1, 320, 240), 320, 240, false);
  EXPECT_EQ(first, again);
  // A rebuild at the new size makes a new camera with width 320.
  const auto rebuilt = f.assembler->getCamera(1, f.definition(1, 320, 240), 320, 240, true);
  EXPECT_NE(first, rebuilt);
  int w = 0, h = 0;
  rebuilt->getImageSize(w, h);
  EXPECT_EQ(w, 320);

  MatrixList matrices;
  CameraList cameras;
  f.assembler->copyOutputCameras(matrices, cameras);
  // Two slots, because index 1 was requested, while index 0 was never built.
  ASSERT_EQ(matrices.size(), 2u);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_FALSE(cameras[0]);  // not built yet
  EXPECT_EQ(matrices[0], orvandel::Matrix4d{});
  // imuToOutput * imuToCamera^-1: camera 1 sits at x = 0.1 in the IMU frame.
  EXPECT_NEAR(matrices[1][0][3], 0.6, 1e-15);
  EXPECT_EQ(matrices[1][0][0], 1.0);
  // The calibration has only two cameras, so index 2 throws.
  EXPECT_THROW(f.assembler->getCamera(2, f.definition(0, 640, 480), 640, 480, false),
               std::out_of_range);
}

// A rebuild from the intrinsics and size the camera was built from keeps it;
// any change builds a new one.
TEST(FrameSetAssemblerTest, RebuildWithUnchangedIntrinsicsKeepsTheCamera) {
  Fixture f;
  // rebuild is true even on the first call, when no camera exists yet, so this builds one.
  const auto first = f.assembler->getCamera(0, f.definition(0, 640, 480), 640, 480, true);
  // Same definition and size as the last build, so the rebuild keeps the camera.
  EXPECT_EQ(f.assembler->getCamera(0, f.definition(0, 640, 480), 640, 480, true), first);
  tracker::CameraModelDefinition moved = f.definition(0, 640, 480);
  // A one-pixel principal-point change makes same() fail, so a new camera is built.
  moved.principalPointX += 1.0;
  const auto shifted = f.assembler->getCamera(0, moved, 640, 480, true);
  EXPECT_NE(shifted, first);
  EXPECT_EQ(shifted->getModelDefinition().principalPointX, moved.principalPointX);
  EXPECT_EQ(f.assembler->getCamera(0, moved, 640, 480, true), shifted);
  tracker::CameraModelDefinition distorted = moved;
  // Only the distortion changes, and that alone forces a new camera.
  distorted.distortionCoefficients = {0.01, 0.0, 0.0};
  EXPECT_NE(f.assembler->getCamera(0, distorted, 640, 480, true), shifted);
  const auto resized = f.assembler->getCamera(0, f.definition(0, 320, 240), 320, 240, true);
  int w = 0, h = 0;
  resized->getImageSize(w, h);
  EXPECT_EQ(w, 320);
  // Going back to 640x480 builds anew, because builtFrom remembers only the 320x240 build.
  EXPECT_NE(f.assembler->getCamera(0, f.definition(0, 640, 480), 640, 480, true), resized);
}

TEST(FrameSetAssemblerTest, CameraTakesTheCalibrationModelAndTheConfiguredLimit) {
  const char *fisheye = R"({"cameras": [
    {"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
     "focalLengthX": 100, "focalLengthY": 100},
    {"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "kannala-brandt4",
     "focalLengthX": 100, "focalLengthY": 100, "distortionCoefficients": [0,0,0,0]}]})";
  // Camera 1 uses a four-coefficient fisheye model, with its limit set to a 90-degree field of
  // view.
  Fixture f([](odometry::Parameters &p) { p.tracker.fisheyeFieldOfView = 90.0f; }, fisheye);
  // The frame description carries the forced fisheye code; the camera keeps
  // the file's model.
  ASSERT_EQ(f.definition(0, 640, 480).model, 1);
  const auto pinhole = f.assembler->getCamera(0, f.definition(0, 640, 480), 640, 480, false);
  // Camera 0 keeps model code 0 from the file, even though the definition carries code 1.
  EXPECT_EQ(pinhole->getModelDefinition().model, 0);
  const auto kb = f.assembler->getCamera(1, f.definition(1, 640, 480), 640, 480, false);
  EXPECT_EQ(kb->getModelDefinition().model, 1);
  // 60 degrees off the axis is outside a 90-degree field of view.
  Eigen::Vector2d pixel;
  // The ray (0.5, 0, 1) is about 27 degrees off the axis, inside the 45-degree half-angle.
  EXPECT_TRUE(kb->rayToPixel(Eigen::Vector3d(0.5, 0, 1), pixel));
  EXPECT_FALSE(kb->rayToPixel(Eigen::Vector3d(std::sqrt(3.0), 0, 1), pixel));
}

TEST(FrameSetAssemblerTest, FrameSetsOfFramesBuildCamerasAndConfigurations) {
  // Stereo is off, so single-frame sets are valid.
  Fixture f([](odometry::Parameters &p) { p.tracker.useStereo = false; });
  HostFrames wide(1, 64, 48), narrow(1, 32, 48);
  auto first = frameSetFrom(f, wide);
  // The first set fixes camera 0 at 64 pixels wide. The narrow sets after it reuse that camera,
  // because processFrameSet never rebuilds.
  f.assembler->processFrameSet(first, true);
  auto second = frameSetFrom(f, narrow);
  f.assembler->processFrameSet(second, true);
  auto third = frameSetFrom(f, narrow);
  f.assembler->processFrameSet(third, true);
  ASSERT_EQ(f.handedOver.size(), 3u);
  EXPECT_EQ(f.observed.size(), 3u);
  // Camera 0 was built by the first frame set and kept.
  EXPECT_EQ(first->frames[0]->camera, second->frames[0]->camera);
  // Each layout change makes a new configuration; the same layout keeps it.
  EXPECT_NE(first->config, second->config);
  EXPECT_EQ(second->config, third->config);
  EXPECT_EQ(first->config->getCameraSetups()[0].width, 64);
  // The frames no longer refer to the host's pixels.
  EXPECT_NE(second->frames[0]->image->getMat().data, narrow.pixels[0].data());
  // The copy is in pooled memory but holds the host's values, for example pixel 1, which is 7.
  EXPECT_EQ(second->frames[0]->image->getMat().at<std::uint8_t>(0, 1), narrow.pixels[0][1]);
  // Tag 3 from HostFrames becomes the index.
  EXPECT_EQ(second->index, 3);
}

// With the pairing switch the frames of a frame set are paired frames and
// the first two with images are taken as a stereo pair; without it they are
// unpaired and no pair is formed.
TEST(FrameSetAssemblerTest, PairingSwitchPairsTheFramesOfFrameSets) {
  for (bool pairing : {false, true}) {
    SCOPED_TRACE(pairing ? "pairing" : "no pairing");
    Fixture f([pairing](odometry::Parameters &p) { p.tracker.pairInputFrames = pairing; });
    HostFrames host(2, 64, 48);
    // Two steps, and the second frame set is the one checked.
    for (int step = 0; step < 2; ++step) {
      f.assembler->processFrameSet(frameSetFrom(f, host), true);
    }
    ASSERT_EQ(f.handedOver.size(), 2u);
    const tracker::FrameSet &fs = *f.handedOver[1];
    ASSERT_EQ(fs.frames.size(), 2u);
    for (const auto &frame : fs.frames) EXPECT_EQ(frame->isPaired(), pairing);
    EXPECT_EQ(fs.config->getPairedFrames().defined, pairing);
    EXPECT_EQ(fs.config->getUnpairedFrames().defined, !pairing);
    // The pair's first frame turns (column, row, disparity, 1) into a point.
    EXPECT_EQ(fs.frames[0]->disparityToPoint.isZero(), !pairing);
    EXPECT_TRUE(fs.frames[1]->disparityToPoint.isZero());
  }
}

TEST(FrameSetAssemblerTest, FreakFrameSetsWithoutDescriptorsAreNotHandedOver) {
  // FREAK feature files make the frame sets FREAK frame sets.
  Fixture f([](odometry::Parameters &p) { p.tracker.freakFeatureFiles = true; });
  HostFrames host(2, 32, 24);
  f.assembler->processFrameSet(frameSetFrom(f, host), true);
  // The frame set is finished, so the observer sees it, but it carries no features and is not
  // handed over.
  EXPECT_EQ(f.observed.size(), 1u);
  EXPECT_TRUE(f.handedOver.empty());

  orvandel::FreakKeyPoint keyPoint{};
  keyPoint.x = 3;
  const orvandel::FreakKeyPointList list{&keyPoint, 1};
  // The keypoint list lives on the stack until this call, and giving features to just one of the
  // two frames is enough.
  host.frames[1].extraData = &list;
  host.frames[1].extraDataType = orvandel::InputFrame::kFreakKeyPoints;
  f.assembler->processFrameSet(frameSetFrom(f, host), true);
  EXPECT_EQ(f.handedOver.size(), 1u);
}

TEST(FrameSetAssemblerTest, FrameSetOfTrackerImages) {
  Fixture f;
  HostFrames host(2, 64, 48);
  auto left = util::Bitmap::createReference(64, 48, 1, util::Bitmap::DataType::UINT8,
                                            host.pixels[0].data(), 0);
  auto right = util::Bitmap::createReference(64, 48, 1, util::Bitmap::DataType::UINT8,
                                             host.pixels[1].data(), 0);
  // The cameras are built first, so both tracker images refer to cached models.
  const auto c0 = f.assembler->getCamera(0, f.definition(0, 64, 48), 64, 48, false);
  const auto c1 = f.assembler->getCamera(1, f.definition(1, 64, 48), 64, 48, false);
  auto fs = f.assembler->newFrameSet(2.0, 5);
  auto images = f.assembler->makeStereoImages(*left, *right, c0, c1);
  fs->images[0] = std::move(images.first);
  fs->images[1] = std::move(images.second);
  // Both images are present, so finishFrameSet derives two frames from them.
  f.assembler->submit(fs);
  ASSERT_EQ(f.handedOver.size(), 1u);
  ASSERT_EQ(fs->frames.size(), 2u);
  EXPECT_EQ(fs->frames[1]->camera, fs->images[1]->getCamera());
  EXPECT_EQ(fs->frames[0]->getWidth(), 64);
  EXPECT_EQ(fs->config->getCameraSetups().size(), 2u);
}

TEST(FrameSetAssemblerTest, RectifiedCamerasAreReportedFromTheFirstFrameSet) {
  Fixture f([](odometry::Parameters &p) { p.tracker.useRectification = true; });
  HostFrames host(1, 64, 48);
  auto bitmap = util::Bitmap::createReference(64, 48, 1, util::Bitmap::DataType::UINT8,
                                              host.pixels[0].data(), 0);
  // Camera 0 is built before any frame set, so `before` and `plain` record the unrectified matrix
  // and camera.
  f.assembler->getCamera(0, f.definition(0, 64, 48), 64, 48, false);
  MatrixList before;
  CameraList plain;
  f.assembler->copyOutputCameras(before, plain);
  // A rectified model carries the rectification rotation Q.
  const Eigen::Matrix3d Q = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const std::shared_ptr<const tracker::Camera> rectified(
      tracker::Camera::build(f.definition(0, 64, 48), 64, 48, &Q));
  // Two frame sets are submitted. Only the first fills the output camera, so the second must not
  // rotate the matrix again.
  for (int step = 0; step < 2; ++step) {
    auto fs = f.assembler->newFrameSet(1.0 + step, step);
    fs->images[0] = f.assembler->makeImage(*bitmap, rectified, 0);
    f.assembler->submit(fs);
  }
  MatrixList matrices;
  CameraList cameras;
  f.assembler->copyOutputCameras(matrices, cameras);
  ASSERT_EQ(cameras.size(), 1u);
  ASSERT_TRUE(cameras[0]);
  // The reported camera is the rectified one, not the plain one.
  EXPECT_NE(cameras[0], plain[0]);
  EXPECT_EQ(static_cast<const CameraImpl &>(*cameras[0]).model(), rectified);
  // C * [[Q^T, 0], [0, 1]], applied once.
  Eigen::Matrix4d expected = matrix4FromArray(before[0]);
  expected.topLeftCorner<3, 3>() *= Q.transpose();
  EXPECT_TRUE(matrix4FromArray(matrices[0]).isApprox(expected, 1e-15));
  EXPECT_EQ(f.handedOver.size(), 2u);
}

TEST(FrameSetAssemblerTest, ColourAndGreyCopies) {
  Fixture f;
  // One BGR pixel (blue 200, green 100, red 10), one pixel per format.
  std::uint8_t bgr[3] = {200, 100, 10};
  auto bgrBitmap = util::Bitmap::createReference(1, 1, 3, util::Bitmap::DataType::UINT8, bgr, 0);
  auto rgb = f.assembler->copyAsColorFrame(*bgrBitmap, orvandel::ColorFormat::BGR);
  // BGR is reversed to RGB.
  EXPECT_EQ(rgb->getMat().at<cv::Vec3b>(0, 0), cv::Vec3b(10, 100, 200));
  auto same = f.assembler->copyAsColorFrame(*bgrBitmap, orvandel::ColorFormat::RGB);
  // RGB is copied unchanged.
  EXPECT_EQ(same->getMat().at<cv::Vec3b>(0, 0), cv::Vec3b(200, 100, 10));

  std::uint8_t grey[1] = {77};
  auto greyBitmap = util::Bitmap::createReference(1, 1, 1, util::Bitmap::DataType::UINT8, grey, 0);
  EXPECT_EQ(f.assembler->copyAsColorFrame(*greyBitmap, orvandel::ColorFormat::GRAY)
                ->getMat()
                .at<cv::Vec3b>(0, 0),
            cv::Vec3b(77, 77, 77));

  std::uint8_t rgba[4] = {1, 2, 3, 4};
  auto rgbaBitmap = util::Bitmap::createReference(1, 1, 4, util::Bitmap::DataType::UINT8, rgba, 0);
  // RGBA keeps four channels in its copy.
  EXPECT_EQ(f.assembler->copyAsColorFrame(*rgbaBitmap, orvandel::ColorFormat::RGBA)->getChannels(),
            4);
  // BGRA drops alpha and reverses: (1, 2, 3, 4) becomes (3, 2, 1).
  EXPECT_EQ(f.assembler->copyAsColorFrame(*rgbaBitmap, orvandel::ColorFormat::BGRA)
                ->getMat()
                .at<cv::Vec3b>(0, 0),
            cv::Vec3b(3, 2, 1));

  // Luminance 0.299 R + 0.587 G + 0.114 B with each order's own weights.
  const int bgrGrey = f.assembler->copyAsGrayFrame(*bgrBitmap, orvandel::ColorFormat::BGR)
                          ->getMat()
                          .at<std::uint8_t>(0, 0);
  EXPECT_NEAR(bgrGrey, 0.299 * 10 + 0.587 * 100 + 0.114 * 200, 1.0);
  const int rgbGrey = f.assembler->copyAsGrayFrame(*bgrBitmap, orvandel::ColorFormat::RGB)
                          ->getMat()
                          .at<std::uint8_t>(0, 0);
  EXPECT_NEAR(rgbGrey, 0.299 * 200 + 0.587 * 100 + 0.114 * 10, 1.0);

  std::uint8_t two[2] = {1, 2};
  auto twoChannels = util::Bitmap::createReference(1, 1, 2, util::Bitmap::DataType::UINT8, two, 0);
  // Both copy methods reject two channels with the same message.
  for (int copy = 0; copy < 2; ++copy) {
    try {
      if (copy == 0) {
        f.assembler->copyAsColorFrame(*twoChannels, orvandel::ColorFormat::GRAY);
      } else {
        f.assembler->copyAsGrayFrame(*twoChannels, orvandel::ColorFormat::GRAY);
      }
      FAIL();
    } catch (const std::invalid_argument &e) {
      EXPECT_STREQ(e.what(), "unsuppored number of channels 2");
    }
  }
}

TEST(FrameSetAssemblerTest, BgrFrameSetsBecomeGreyByTheirOwnWeights) {
  Fixture f([](odometry::Parameters &p) { p.tracker.useStereo = false; });
  // An 8x4 three-channel frame whose first pixel is blue 200, green 100, red 10.
  HostFrames host(1, 8, 4, 3);
  host.pixels[0][0] = 200;  // blue
  host.pixels[0][1] = 100;  // green
  host.pixels[0][2] = 10;   // red
  auto fs = frameSetFrom(f, host);
  // Declaring BGR order gives about 84 (see ColourAndGreyCopies), not the roughly 120 that RGB
  // weights would give.
  f.assembler->processFrameSet(fs, true, {orvandel::ColorFormat::BGR});
  EXPECT_NEAR(fs->frames[0]->image->getMat().at<std::uint8_t>(0, 0),
              0.299 * 10 + 0.587 * 100 + 0.114 * 200, 1.0);
}

TEST(FrameSetAssemblerTest, DepthMatrices) {
  std::uint16_t depth[6] = {1, 2, 3, 4, 5, 6};
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(depth);
  const cv::Mat m16 = depthMatrix(3, 2, bytes, orvandel::ColorFormat::GRAY16);
  EXPECT_EQ(m16.type(), CV_16UC1);
  // Row 1, column 2 is sample 1*3 + 2 = 5, which holds 6.
  EXPECT_EQ(m16.at<std::uint16_t>(1, 2), 6);
  EXPECT_EQ(m16.data, bytes);  // not copied
  // The same bytes read as 8-bit give a CV_8UC1 header.
  EXPECT_EQ(depthMatrix(3, 2, bytes, orvandel::ColorFormat::GRAY).type(), CV_8UC1);
  try {
    depthMatrix(3, 2, bytes, orvandel::ColorFormat::FLOAT32);
    FAIL();
  } catch (const std::invalid_argument &e) {
    // The message carries the format's integer value.
    EXPECT_STREQ(e.what(), "Unsupported depth format 8");
  }
}

}  // namespace
}  // namespace api
