// Test-only extension `orvandel_fixtures`: native records of the public
// interface, built in C++ the way the engine hands them out, so that the
// Python tests can read them through the module `orvandel`. Built with the
// tests, never installed.
//
// Its functions return the records as the module's own classes: pybind11
// shares class registrations between extensions built alike.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvandel/bitmap.h"
#include "orvandel/camera.h"
#include "orvandel/mapping.h"
#include "orvandel/output.h"
#include "orvandel/replay.h"
#include "orvandel/types.h"
#include "orvandel/vio.h"
#include "python/callbacks.h"
#include "python/configuration_text.h"
#include "python/depthai.h"
#include "python/version_check.h"

namespace py = pybind11;
namespace mapping = orvandel::mapping;
using orvandel::Matrix4d;

namespace {

std::atomic<int> liveOutputs{0};

Matrix4d multiply(const Matrix4d &a, const Matrix4d &b) {
  Matrix4d product{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) product[i][j] += a[i][k] * b[k][j];
  return product;
}

Matrix4d translation(double x, double y, double z) {
  return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}}};
}

std::shared_ptr<const orvandel::Camera> pinholeCamera() {
  const orvandel::Matrix3d intrinsics{{{400.0, 0.0, 320.0}, {0.0, 410.0, 200.0}, {0.0, 0.0, 1.0}}};
  return orvandel::Camera::buildPinhole(intrinsics, 640, 400);
}

// An output as the engine makes one: camera poses from the body pose and
// each camera's camera-to-body matrix.
class FixtureOutput : public orvandel::VioOutput {
 public:
  FixtureOutput() { ++liveOutputs; }
  ~FixtureOutput() override { --liveOutputs; }

  orvandel::CameraPose getCameraPose(int index) const override {
    if (index < 0 || static_cast<std::size_t>(index) >= cameras.size()) {
      throw std::out_of_range("invalid vector subscript");
    }
    orvandel::CameraPose cameraPose;
    cameraPose.pose =
        orvandel::Pose::fromMatrix(pose.time, multiply(pose.asMatrix(), cameraToBody[index]));
    cameraPose.camera = cameras[index];
    return cameraPose;
  }
  std::string asJson() const override { return json; }

  std::vector<std::shared_ptr<const orvandel::Camera>> cameras;
  std::vector<Matrix4d> cameraToBody;
  std::string json;
};

// A global pose that keeps only a weak reference to the output carrying it,
// as the interface allows: it needs that output's cameras.
class FixtureGnssOutput : public orvandel::GnssVioOutput {
 public:
  orvandel::CameraPose getEnuCameraPose(int cameraIndex,
                                        orvandel::WgsCoordinates origin) const override {
    const auto output = carrier.lock();
    if (!output) throw std::runtime_error("the carrying output was released");
    orvandel::CameraPose cameraPose = output->getCameraPose(cameraIndex);
    // One degree is 1000 m in both directions here.
    cameraPose.pose.position.x += (coordinates.longitude - origin.longitude) * 1000.0;
    cameraPose.pose.position.y += (coordinates.latitude - origin.latitude) * 1000.0;
    cameraPose.pose.position.z += coordinates.altitude - origin.altitude;
    return cameraPose;
  }

  std::weak_ptr<const orvandel::VioOutput> carrier;
};

// The outputs' values, which the tests know:
//   status TRACKING, tag 7, pose at t = 1.5 at (1, 2, 3) turned 90 degrees
//   about z, velocity (0.1, 0.2, 0.3), angular velocity (0.01, 0.02, 0.03),
//   position covariance [[1, .1, 0], [.1, 2, 0], [0, 0, 3]], velocity
//   covariance diag(4, 5, 6), a trail at t = 1.3, 1.4, 1.5 with x = 0.3, 0.4,
//   0.5; camera 1 sits 0.1 m along the body's x axis.
std::shared_ptr<orvandel::VioOutput> makeOutput(int cameraCount, bool withGnss) {
  auto output = std::make_shared<FixtureOutput>();
  output->status = orvandel::TrackingStatus::TRACKING;
  const double half = std::sqrt(0.5);
  output->pose = {1.5, {1.0, 2.0, 3.0}, {0.0, 0.0, half, half}};
  output->velocity = {0.1, 0.2, 0.3};
  output->angularVelocity = {0.01, 0.02, 0.03};
  output->acceleration = {0.0, 0.0, 9.81};
  output->positionCovariance = {{{1.0, 0.1, 0.0}, {0.1, 2.0, 0.0}, {0.0, 0.0, 3.0}}};
  output->velocityCovariance = {{{4.0, 0.0, 0.0}, {0.0, 5.0, 0.0}, {0.0, 0.0, 6.0}}};
  for (int i = 3; i <= 5; ++i) {
    output->poseTrail.push_back({i / 10.0 + 1.0, {i / 10.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0}});
  }
  output->tag = 7;
  for (int i = 0; i < cameraCount; ++i) {
    output->cameras.push_back(pinholeCamera());
    output->cameraToBody.push_back(translation(0.1 * i, 0.0, 0.0));
  }
  output->json = "{\"name\":\"\xc3\xb6rvandel\",\"time\":1.5}";
  if (withGnss) {
    auto gnss = std::make_shared<FixtureGnssOutput>();
    gnss->coordinates = {60.1, 24.9, 15.0};
    gnss->orientation = {0.0, 0.0, 0.0, 1.0};
    gnss->velocity = {1.0, 2.0, 0.5};
    gnss->enuPositionCovariance = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 2.0}}};
    gnss->velocityCovariance = {{{0.1, 0.0, 0.0}, {0.0, 0.1, 0.0}, {0.0, 0.0, 0.2}}};
    gnss->carrier = output;
    output->globalPose = gnss;
  }
  return output;
}

// Sample k of a bitmap (bytes for 8-bit formats, 16-bit values for GRAY16,
// floats for FLOAT32) is (7k + 3) mod 256, (257k + 1000) mod 65536 or k / 2.
std::shared_ptr<orvandel::Bitmap> makeBitmap(int width, int height, int format) {
  const auto colorFormat = static_cast<orvandel::ColorFormat>(format);
  std::shared_ptr<orvandel::Bitmap> bitmap = orvandel::Bitmap::create(width, height, colorFormat);
  const int channels = colorFormat == orvandel::ColorFormat::RGB    ? 3
                       : colorFormat == orvandel::ColorFormat::RGBA ? 4
                                                                    : 1;
  const std::size_t samples = static_cast<std::size_t>(width) * height * channels;
  if (samples == 0) return bitmap;
  std::uint8_t *data = bitmap->getData();
  for (std::size_t k = 0; k < samples; ++k) {
    if (colorFormat == orvandel::ColorFormat::GRAY16) {
      const auto value = static_cast<std::uint16_t>((257 * k + 1000) % 65536);
      std::memcpy(data + 2 * k, &value, 2);
    } else if (colorFormat == orvandel::ColorFormat::FLOAT32) {
      const float value = static_cast<float>(k) / 2.0f;
      std::memcpy(data + 4 * k, &value, 4);
    } else {
      data[k] = static_cast<std::uint8_t>((7 * k + 3) % 256);
    }
  }
  return bitmap;
}

// The pattern of makeBitmap inside a wider image: every row is followed by
// `padding` pixels whose bytes are 0xEE, as in the bitmap of a host frame
// with a row stride.
std::shared_ptr<orvandel::Bitmap> makePaddedBitmap(int width, int height, int format, int padding) {
  const auto packed = makeBitmap(width, height, format);
  const cv::Mat source = packed->asOpenCV(false);
  cv::Mat wide(height, width + padding, source.type(), cv::Scalar::all(0xEE));
  cv::Mat padded = wide(cv::Rect(0, 0, width, height));
  source.copyTo(padded);
  return orvandel::Bitmap::createReference(padded);
}

// An output's extended-callback frame: the output's camera pose and a small
// gray image, or no image.
std::shared_ptr<orvandel::Frame> makeFrame(int index, bool withImage) {
  auto frame = std::make_shared<orvandel::Frame>();
  frame->index = index;
  frame->cameraPose = makeOutput(2, false)->getCameraPose(index);
  if (withImage) frame->image = makeBitmap(64, 48, static_cast<int>(orvandel::ColorFormat::GRAY));
  return frame;
}

class FixturePointCloud : public mapping::PointCloud {
 public:
  std::size_t size() const override { return positions.size(); }
  bool empty() const override { return positions.empty(); }
  bool hasNormals() const override { return !normals.empty(); }
  bool hasColors() const override { return !colors.empty(); }
  orvandel::Vector3f getPosition(std::uint64_t index) const override {
    return at(positions, index);
  }
  orvandel::Vector3f getNormal(std::uint64_t index) const override { return at(normals, index); }
  std::array<std::uint8_t, 3> getRGB24(std::uint64_t index) const override {
    if (index >= positions.size() || colors.empty()) {
      throw std::out_of_range("invalid vector subscript");
    }
    if (colorChannels == 1) return {colors[index], colors[index], colors[index]};
    return {colors[3 * index], colors[3 * index + 1], colors[3 * index + 2]};
  }
  const float *getPositionData() const override {
    return positions.empty() ? nullptr : &positions[0].x;
  }
  const float *getNormalData() const override { return normals.empty() ? nullptr : &normals[0].x; }
  // Filled on the first call and kept, three bytes per point.
  const std::uint8_t *getRGB24Data() const override {
    if (colors.empty()) return nullptr;
    if (rgb24.empty()) {
      for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto rgb = getRGB24(i);
        rgb24.insert(rgb24.end(), rgb.begin(), rgb.end());
      }
    }
    return rgb24.data();
  }

  std::vector<orvandel::Vector3f> positions;
  std::vector<orvandel::Vector3f> normals;
  std::vector<std::uint8_t> colors;
  int colorChannels = 3;

 private:
  static orvandel::Vector3f at(const std::vector<orvandel::Vector3f> &list, std::uint64_t index) {
    if (index >= list.size()) throw std::out_of_range("invalid vector subscript");
    return list[index];
  }
  mutable std::vector<std::uint8_t> rgb24;
};

class FixtureMesh : public mapping::Mesh {
 public:
  bool empty() const override { return positions.empty(); }
  bool hasNormals() const override { return !normals.empty(); }
  std::size_t vertexCount() const override { return positions.size() / 3; }
  std::size_t normalCount() const override { return normals.size() / 3; }
  std::size_t faceCount() const override { return faceVertices.size() / 3; }
  Face getFace(std::size_t) const override { throw std::logic_error("not used by the bindings"); }
  const float *getPositionData() const override {
    return positions.empty() ? nullptr : positions.data();
  }
  const float *getNormalData() const override { return normals.empty() ? nullptr : normals.data(); }
  const std::uint32_t *getFaceVertices() const override {
    return positions.empty() ? nullptr : faceVertices.data();
  }
  const std::uint32_t *getFaceNormals() const override {
    return normals.empty() ? nullptr : faceNormals.data();
  }
  void saveObj(const std::string &) const override {
    throw std::logic_error("not used by the bindings");
  }

  std::vector<float> positions;
  std::vector<float> normals;
  std::vector<std::uint32_t> faceVertices;
  std::vector<std::uint32_t> faceNormals;
};

std::shared_ptr<mapping::Frame> mappingFrame(int cameraIndex, int width, int height, int format,
                                             double depthScale) {
  auto frame = std::make_shared<mapping::Frame>();
  frame->cameraPose = makeOutput(2, false)->getCameraPose(cameraIndex);
  if (width > 0) frame->image = makeBitmap(width, height, format);
  frame->depthScale = depthScale;
  return frame;
}

// Undistortion treats the frames of `distortedCameras` as distorted; the
// depth frame is aligned to the RGB camera.
class FixtureFrameSet : public mapping::FrameSet {
 public:
  std::shared_ptr<mapping::Frame> getAlignedDepthFrame(
      const std::shared_ptr<const mapping::Frame> &target) const override {
    if (target->cameraPose.camera == rgbFrame->cameraPose.camera) return depthFrame;
    auto aligned = std::make_shared<mapping::Frame>();
    aligned->cameraPose = target->cameraPose;
    aligned->image = makeBitmap(target->image->getWidth(), target->image->getHeight(),
                                static_cast<int>(orvandel::ColorFormat::GRAY16));
    aligned->depthScale = depthFrame->depthScale;
    return aligned;
  }
  std::shared_ptr<mapping::Frame> getUndistortedFrame(
      const std::shared_ptr<const mapping::Frame> &frame) const override {
    if (frame != distorted) return std::const_pointer_cast<mapping::Frame>(frame);
    auto undistorted = std::make_shared<mapping::Frame>(*frame);
    undistorted->image = makeBitmap(frame->image->getWidth(), frame->image->getHeight(),
                                    static_cast<int>(frame->image->getColorFormat()));
    return undistorted;
  }

  std::shared_ptr<const mapping::Frame> distorted;
};

// Key frames 1, 2 and 3 (made in the order 3, 1, 2); key frame 1 has a point
// cloud of three coloured points with normals, key frame 2 one of two gray
// points without normals, key frame 3 none. The mesh is "none", "empty",
// "plain" (two faces, no normals) or "normals".
std::shared_ptr<mapping::MapperOutput> makeMapperOutput(const std::string &meshKind,
                                                        bool finalMap) {
  auto output = std::make_shared<mapping::MapperOutput>();
  output->map = std::make_shared<mapping::Map>();
  for (std::int64_t id : {3, 1, 2}) {
    auto keyFrame = std::make_shared<mapping::KeyFrame>();
    keyFrame->id = id;
    auto frameSet = std::make_shared<FixtureFrameSet>();
    const int gray = static_cast<int>(orvandel::ColorFormat::GRAY);
    frameSet->primaryFrame = mappingFrame(0, 32, 24, gray, -1.0);
    frameSet->secondaryFrame = mappingFrame(1, 32, 24, gray, -1.0);
    frameSet->rgbFrame =
        mappingFrame(0, 32, 24, static_cast<int>(orvandel::ColorFormat::RGB), -1.0);
    frameSet->depthFrame =
        mappingFrame(0, 32, 24, static_cast<int>(orvandel::ColorFormat::GRAY16), 0.001);
    // The RGB and depth frames share one camera: the depth is aligned to it.
    frameSet->depthFrame->cameraPose.camera = frameSet->rgbFrame->cameraPose.camera;
    frameSet->distorted = frameSet->secondaryFrame;
    keyFrame->frameSet = frameSet;
    if (id == 1) {
      auto cloud = std::make_shared<FixturePointCloud>();
      cloud->positions = {{0.5f, 1.0f, 2.0f}, {0.1f, 0.2f, 0.3f}, {-1.0f, 0.0f, 4.0f}};
      cloud->normals = {{0.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}};
      cloud->colors = {255, 0, 0, 0, 128, 0, 10, 20, 30};
      keyFrame->pointCloud = cloud;
    } else if (id == 2) {
      auto cloud = std::make_shared<FixturePointCloud>();
      cloud->positions = {{1.0f, 1.0f, 1.0f}, {2.0f, 2.0f, 2.0f}};
      cloud->colors = {77, 200};
      cloud->colorChannels = 1;
      keyFrame->pointCloud = cloud;
    }
    output->map->keyFrames[id] = keyFrame;
  }
  output->updatedKeyFrames = {1, 3};
  if (meshKind != "none") {
    auto mesh = std::make_shared<FixtureMesh>();
    if (meshKind != "empty") {
      mesh->positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0.5f};
      mesh->faceVertices = {0, 1, 2, 1, 3, 2};
    }
    if (meshKind == "normals") {
      mesh->normals = {0, 0, 1, 0, 0.6f, 0.8f};
      mesh->faceNormals = {0, 0, 0, 1, 1, 1};
    }
    output->mesh = mesh;
  }
  output->finalMap = finalMap;
  return output;
}

// Calls `callback` through the module's callback wrapper `count` times from
// each of `threads` native threads, with the interpreter lock free, and
// returns whether the wrapper was a callback at all (None gives none).
bool deliverOnThreads(const python::PythonCallable &callback, int threads, int count) {
  auto native = python::nativeCallback<void(std::shared_ptr<const orvandel::VioOutput>)>(
      callback, [](const std::shared_ptr<const orvandel::VioOutput> &output) {
        return py::make_tuple(std::const_pointer_cast<orvandel::VioOutput>(output));
      });
  if (!native) return false;
  py::gil_scoped_release unlocked;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([native, count] {
      const std::shared_ptr<const orvandel::VioOutput> output = makeOutput(1, false);
      for (int k = 0; k < count; ++k) native(output);
    });
  }
  // The last copy of the wrapper goes on a native thread, which must take
  // the lock to drop the Python callable.
  std::thread([moved = std::move(native)]() mutable { moved = nullptr; }).join();
  for (std::thread &worker : workers) worker.join();
  return true;
}

// The poses of a native replay of `folder` as fast as possible, each as
// (time, x, y, z, qx, qy, qz, qw).
std::vector<std::array<double, 8>> nativeReplayPoses(const std::string &folder,
                                                     const std::string &configuration) {
  py::gil_scoped_release unlocked;
  orvandel::Vio::Builder vioBuilder = orvandel::Vio::builder();
  if (!configuration.empty()) vioBuilder.setConfigurationYAML(configuration);
  std::unique_ptr<orvandel::Replay> replay = orvandel::Replay::builder(folder, vioBuilder).build();
  std::vector<std::array<double, 8>> poses;
  replay->setOutputCallback([&poses](std::shared_ptr<const orvandel::VioOutput> output) {
    const orvandel::Pose &p = output->pose;
    poses.push_back({p.time, p.position.x, p.position.y, p.position.z, p.orientation.x,
                     p.orientation.y, p.orientation.z, p.orientation.w});
  });
  replay->setPlaybackSpeed(-1.0);
  replay->runReplay();
  replay.reset();
  return poses;
}

// A replay of `folder` whose Vio only records its input into
// `recordingFolder`: the replay's own machinery without odometry.
std::shared_ptr<orvandel::Replay> recordingOnlyReplay(const std::string &folder,
                                                      const std::string &recordingFolder) {
  orvandel::Vio::Builder vioBuilder =
      orvandel::Vio::builder().setRecordingOnly(true).setRecordingFolder(recordingFolder);
  std::unique_ptr<orvandel::Replay> replay = orvandel::Replay::builder(folder, vioBuilder).build();
  return std::shared_ptr<orvandel::Replay>(replay.release(), [](orvandel::Replay *released) {
    py::gil_scoped_release unlocked;
    delete released;
  });
}

}  // namespace

PYBIND11_MODULE(orvandel_fixtures, module) {
  module.def("makeOutput", &makeOutput, py::arg("cameras") = 2, py::arg("gnss") = false);
  module.def("liveOutputs", []() { return liveOutputs.load(); });
  module.def("makeBitmap", &makeBitmap, py::arg("width"), py::arg("height"), py::arg("format"));
  module.def("makePaddedBitmap", &makePaddedBitmap, py::arg("width"), py::arg("height"),
             py::arg("format"), py::arg("padding"));
  module.def(
      "bitmapByte",
      [](const std::shared_ptr<orvandel::Bitmap> &bitmap, std::size_t offset) {
        return bitmap->getData()[offset];
      },
      py::arg("bitmap"), py::arg("offset"));
  module.def(
      "setBitmapByte",
      [](const std::shared_ptr<orvandel::Bitmap> &bitmap, std::size_t offset, std::uint8_t value) {
        bitmap->getData()[offset] = value;
      },
      py::arg("bitmap"), py::arg("offset"), py::arg("value"));
  module.def("makeFrame", &makeFrame, py::arg("index"), py::arg("withImage") = true);
  module.def("makeMapperOutput", &makeMapperOutput, py::arg("mesh") = "none",
             py::arg("finalMap") = false);
  module.def("configurationText", &python::configurationText, py::arg("configuration"));
  module.def("deliverOnThreads", &deliverOnThreads, py::arg("callback"), py::arg("threads"),
             py::arg("count"));
  module.def("nativeReplayPoses", &nativeReplayPoses, py::arg("folder"),
             py::arg("configuration") = "");
  module.def("recordingOnlyReplay", &recordingOnlyReplay, py::arg("folder"),
             py::arg("recordingFolder"));
  // A pipeline's hooks record on its own, all six members never assigned.
  module.def("makeDepthaiHooks", []() { return std::make_shared<python::depthai::Hooks>(); });
  module.def("interpreterMismatch", &python::interpreterMismatch, py::arg("compiledFor"),
             py::arg("running"));
}
