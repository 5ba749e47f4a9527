/*
 * Tests for PointCloudHandler. They check which queued lidar sweep processLidar turns into a cloud
 * at a given time, and how empty sweeps, a missing trail pose and uncalibrated lidar models are
 * handled. They also check what a DebugAPI receiver is sent, how stereo depth fills feature
 * depths, how key-frame clouds are coloured, and how track points are collected. LidarQueueTest
 * keeps one handler and a two-pose adapter per test, and each call reads the first point of the
 * output cloud. StereoDepthTest renders a plane into a stereo rig and builds tracker images from
 * it for each case.
 */
#include "odometry/pipeline/point_cloud_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "odometry/pipeline/lidar_test_helpers.h"
#include "odometry/pipeline/side_input_test_helpers.h"
#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/track_window.h"
#include "testing/plane_view.h"
#include "testing/renderer.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "tracker/features/tracker_output.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"

namespace odometry {
namespace {

// Remembers the clouds it was sent.
class CloudRecorder : public DebugAPI {
 public:
  // Records only the frame number, point count, whether colours came with the cloud, and the kind,
  // so tests can count and sort the calls.
  void addPointCloud(unsigned frameNumber, const util::PointCloud &cloud,
                     const util::PointColors *colors, int kind) override {
    clouds.push_back({frameNumber, cloud.points.size(), colors != nullptr, kind});
  }
  struct Record {
    unsigned frameNumber;
    std::size_t points;
    bool hasColors;
    int kind;
  };
  std::vector<Record> clouds;
};

// One point 3 m ahead of the lidar; its lateral offset `tag` tells which
// sweep it came from.
std::shared_ptr<util::LidarSample> taggedSweep(int model, double start, double end, float tag) {
  // The sample covers [start, end], and its single point is stamped with the end time and marked
  // valid.
  auto sample = std::make_shared<util::LidarSample>();
  sample->model = model;
  sample->time = start;
  sample->endTime = end;
  util::LidarPoint p;
  p.x = 3.0f;
  p.y = tag;
  p.time = end;
  p.valid = true;
  sample->points.push_back(p);
  return sample;
}

class LidarQueueTest : public ::testing::Test {
 protected:
  LidarQueueTest() {
    LidarMount mount;
    mount.model = 0;
    parameters.lidars.push_back(mount);
    handler = PointCloudHandler::create(parameters);
    // The first pose is taken as the current pose at 5.0 and the second as a trail pose at 0.0,
    // both identity. Removing the second one leaves no trail, which
    // SweepsWaitForTheTrailAndForPoints relies on.
    adapter.poses = {{5.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)},
                     {0.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)}};
  }

  // Back-to-back sweeps of model 0 with tags 1, 2 and 3, ending at 1.0, 1.1 and 1.2.
  LidarSampleList threeSweeps() {
    return {taggedSweep(0, 0.9, 1.0, 1.0f), taggedSweep(0, 1.0, 1.1, 2.0f),
            taggedSweep(0, 1.1, 1.2, 3.0f)};
  }

  // Tag of the sweep processed into the cloud; 0 when none.
  float process(LidarSampleList &samples, double t) {
    // Frame number 7 is passed through so the debug receiver's record can be checked against it.
    handler->processLidar(adapter, samples, cloud, 7, t, Eigen::Matrix4d::Identity());
    // taggedSweep puts the tag in y, so reading y of the first point shows which sweep was
    // processed.
    return cloud.points.empty() ? 0.0f : cloud.points.front().y();
  }

  Parameters parameters;
  std::unique_ptr<PointCloudHandler> handler;
  test::PoseListAdapter adapter;
  util::PointCloud cloud;
};

TEST_F(LidarQueueTest, WhichSweepIsProcessed) {
  struct Case {
    const char *name;
    double t;
    float processed;
    std::size_t left;
  };
  // Each case gives the time, the expected tag and how many sweeps stay queued. At t = 1.05, sweep
  // 1 (ended at 1.0) is skipped and sweep 2 (ends at 1.1) is processed; both leave the queue and
  // one remains. At t = 1.1, sweep 2 ends exactly at t, which does not count as ended before t. At
  // t = 0.5 no sweep has ended, so the oldest is processed and two remain.
  const Case cases[] = {
      {"newest when t < 0", -1.0, 3.0f, 0},
      {"newest when every sweep ended before t", 5.0, 3.0f, 0},
      {"the first that had not ended at t", 1.05, 2.0f, 1},
      {"ending exactly at t", 1.1, 2.0f, 1},
      {"the oldest when none ended before t", 0.5, 1.0f, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh queue because processing removes sweeps from the list.
    LidarSampleList samples = threeSweeps();
    EXPECT_EQ(process(samples, c.t), c.processed);
    EXPECT_EQ(samples.size(), c.left);
  }
}

TEST_F(LidarQueueTest, SweepsWaitForTheTrailAndForPoints) {
  LidarSampleList samples = threeSweeps();
  // With t < 0 the newest sweep is chosen, but now it has no points. The two older sweeps are
  // dropped, the empty one stays queued, and the cloud stays empty.
  samples.back()->points.clear();
  EXPECT_EQ(process(samples, -1.0), 0.0f);
  ASSERT_EQ(samples.size(), 1u);  // an empty sweep stays queued

  samples = threeSweeps();
  // Only the current pose remains, so no sweep can be processed and the newest waits in the queue.
  adapter.poses.resize(1);  // no trail pose yet
  EXPECT_EQ(process(samples, -1.0), 0.0f);
  EXPECT_EQ(samples.size(), 1u);
}

// A sweep of a lidar the calibration does not place is dropped with one
// warning per model; the public interface refuses it at input.
TEST_F(LidarQueueTest, MissingCalibrationIsAClearError) {
  // Stderr is captured over two calls to check that the warning is printed once for model 3, not
  // once per sweep.
  testing::internal::CaptureStderr();
  for (int k = 0; k < 2; ++k) {
    // Model 3 has no mount in the parameters; only model 0 was added.
    LidarSampleList samples = {taggedSweep(3, 0.0, 1.0, 1.0f)};
    EXPECT_EQ(process(samples, -1.0), 0.0f);
    // The uncalibrated sweep is removed from the queue even though it gives no cloud.
    EXPECT_TRUE(samples.empty());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Missing `imuToLidar` matrix (kind 3). Include it in "
            "`calibration.json`.\n");
  // requireLidarCalibration accepts model 0 and throws invalid_argument for model 3, with the
  // warning's text minus its prefix.
  EXPECT_NO_THROW(requireLidarCalibration(parameters, 0));
  try {
    requireLidarCalibration(parameters, 3);
    FAIL();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(),
                 "Missing `imuToLidar` matrix (kind 3). Include it in `calibration.json`.");
  }
}

TEST_F(LidarQueueTest, DebugReceiverGetsTheCloudAndTheRawView) {
  CloudRecorder recorder;
  handler->connectDebugAPI(&recorder);
  LidarSampleList samples = threeSweeps();
  process(samples, -1.0);
  // Each processed sweep gives two records: kind 0 is the cloud with frame number 7, and kind 1 is
  // a raw view holding the sweep's single point.
  ASSERT_EQ(recorder.clouds.size(), 2u);
  EXPECT_EQ(recorder.clouds[0].kind, 0);
  EXPECT_EQ(recorder.clouds[0].frameNumber, 7u);
  EXPECT_EQ(recorder.clouds[1].kind, 1);
  EXPECT_EQ(recorder.clouds[1].points, 1u);
}

// A column stride of 0 is rejected when the handler is created, not at first use.
TEST(PointCloudHandler, ZeroColumnStrideIsRefused) {
  Parameters parameters;
  parameters.odometry.lidarColumnStride = 0;
  EXPECT_THROW(PointCloudHandler::create(parameters), std::invalid_argument);
}

// A stereo pair looking at a plane 2 m ahead, made into tracker images the way
// the frame-set input makes them.
class StereoDepthTest : public ::testing::Test {
 protected:
  StereoDepthTest()
      : rig(testing_support::makeStereoRig()), renderer(testing_support::makePlaneViewScene()) {}

  // The frame set with both images when `images`, and its frames.
  void makeFrameSet(bool images) {
    // Frames are rebuilt on every call so a case without images does not inherit images from an
    // earlier case.
    frames = std::make_unique<test::BlankRigFrames>(rig, parameters);
    if (!images) return;
    factory = tracker::Image::Factory::build(parameters);
    for (int c = 0; c < 2; ++c) {
      // This matrix maps camera-0 coordinates into camera c. Its inverse, passed to the renderer,
      // is camera c's pose in camera 0's frame.
      const Eigen::Matrix4d firstToCamera =
          rig.cameras[c].imuToCamera * rig.cameras[0].imuToCamera.inverse();
      rendered[c] = renderer.render(*rig.cameras[c].camera, firstToCamera.inverse()).image;
      // The rendered images are kept in a member array that lives as long as the fixture.
      bitmaps[c] = util::Bitmap::createReference(rendered[c]);
    }
    auto pair = factory->makeStereoImages(*bitmaps[0], *bitmaps[1], rig.cameras[0].camera,
                                          rig.cameras[1].camera,
                                          {rig.cameras[0].imuToCamera, rig.cameras[1].imuToCamera});
    frames->frameSet->images[0] = std::move(pair.first);
    frames->frameSet->images[1] = std::move(pair.second);
  }

  // A feature seen only by `camera` at pixel (400, 240). A depth of -1 means no depth.
  static tracker::Feature feature(int camera, float depth) {
    tracker::Feature f;
    f.cameras = {{camera, -1}};
    f.points[0] = {400.0f, 240.0f};
    f.depth = depth;
    return f;
  }

  Parameters parameters;
  testing_support::CameraRig rig;
  testing_support::Renderer renderer;
  std::unique_ptr<tracker::Image::Factory> factory;
  cv::Mat rendered[2];
  std::shared_ptr<util::Bitmap> bitmaps[2];
  std::unique_ptr<test::BlankRigFrames> frames;
};

// First-camera features without a depth get the depth map's depth; the guard
// keeps everything else as it was, and never asks for a depth map that
// cannot be made.
TEST_F(StereoDepthTest, FeatureDepthsFromTheStereoDepthMap) {
  struct Case {
    const char *name;
    bool stereoFeatureDepth, undistort, images, twoFrames;
    bool filled;
  };
  // Only the first case fills a depth. It needs the switch on, undistorted images, actual images
  // and two frames. Each other case turns off exactly one of these.
  const Case cases[] = {
      {"filled", true, true, true, true, true},
      {"switched off", false, true, true, true, false},
      {"no undistortion or rectification", true, false, true, true, false},
      {"single frame", true, true, true, false, false},
      {"no images, no rectified pair", true, true, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    parameters.tracker.stereoFeatureDepth = c.stereoFeatureDepth;
    parameters.tracker.undistortImages = c.undistort;
    makeFrameSet(c.images);
    auto handler = PointCloudHandler::create(parameters);
    tracker::TrackerOutput output;
    // The three features cover the three outcomes: camera 0 without depth (filled when allowed),
    // camera 0 with depth 5 (kept), and camera 1 without depth (kept).
    output.features = {feature(0, -1.0f), feature(0, 5.0f), feature(1, -1.0f)};
    std::vector<tracker::Frame *> list = frames->frames;
    if (!c.twoFrames) list.resize(1);
    handler->addFeatureDepths(*frames->frameSet, list, output);
    if (c.filled) {
      Eigen::Vector3d ray;
      ASSERT_TRUE(frames->frameSet->images[0]->getCamera()->pixelToRay({400, 240}, ray));
      // For the plane at z = 2 in camera 0, the expected depth is 2 / ray.z(). For example,
      // ray.z() = 0.98 gives about 2.04. The 0.06 tolerance absorbs error in the depth map.
      EXPECT_NEAR(output.features[0].depth, 2.0 / ray.z(), 0.06);
    } else {
      EXPECT_EQ(output.features[0].depth, -1.0f);
    }
    EXPECT_EQ(output.features[1].depth, 5.0f);   // had a depth
    EXPECT_EQ(output.features[2].depth, -1.0f);  // second camera
  }
}

// Key-frame clouds take their colours from the first image through the
// first frame's camera.
TEST_F(StereoDepthTest, KeyFrameCloudIsColouredFromItsImage) {
  parameters.tracker.undistortImages = true;
  parameters.tracker.depthPointClouds = true;
  makeFrameSet(true);
  auto handler = PointCloudHandler::create(parameters);
  CloudRecorder recorder;
  handler->connectDebugAPI(&recorder);
  // prepareDepth runs before colorKeyFrameCloud; the cloud it leads to is read back from image 0.
  handler->prepareDepth(*frames->frameSet);
  handler->colorKeyFrameCloud(*frames->frameSet, frames->frames);
  const std::shared_ptr<util::PointCloud> cloud = frames->frameSet->images[0]->getPointCloud();
  ASSERT_TRUE(cloud);
  ASSERT_GT(cloud->points.size(), 100u);
  ASSERT_EQ(cloud->colors.size(), cloud->points.size());
  EXPECT_EQ(cloud->colors.channels, 1);
  const cv::Mat &image = frames->frameSet->images[0]->getBitmap().getMat();
  const tracker::Camera &camera = *frames->frames[0]->camera;
  // Every 97th point is checked. The expected grey value is the image pixel at the truncated
  // projection, or 0 when the projection fails or falls outside the image.
  for (std::size_t k = 0; k < cloud->points.size(); k += 97) {
    Eigen::Vector2d pixel;
    std::uint8_t expected = 0;
    if (camera.rayToPixel(cloud->points[k].cast<double>(), pixel) && pixel.x() >= 0 &&
        pixel.y() >= 0 && pixel.x() < image.cols && pixel.y() < image.rows) {
      expected = image.at<std::uint8_t>(static_cast<int>(pixel.y()), static_cast<int>(pixel.x()));
    }
    EXPECT_EQ(cloud->colors.data[k], expected);
  }
  ASSERT_EQ(recorder.clouds.size(), 1u);
  EXPECT_EQ(recorder.clouds[0].points, cloud->points.size());

  // Without depth the receiver gets an empty cloud.
  parameters.tracker.undistortImages = false;
  // Undistortion is off and there are no images, so no depth can be made. The receiver still gets
  // one call, with an empty cloud and no colours.
  makeFrameSet(false);
  handler->colorKeyFrameCloud(*frames->frameSet, frames->frames);
  ASSERT_EQ(recorder.clouds.size(), 2u);
  EXPECT_EQ(recorder.clouds[1].points, 0u);
  EXPECT_FALSE(recorder.clouds[1].hasColors);
}

// Track points: first-camera observations of window entry 0 whose stereo point
// the adapter gives within the distance limits.
class StereoPointAdapter : public test::PoseListAdapter {
 public:
  // Logs every request so the test can check the limits passed in. Returns the stored point for
  // ids that have one and false otherwise.
  bool trackPoint(int trackId, bool allowTriangulation, double minTriangulatedDistance,
                  double minDistance, double maxDistance,
                  Eigen::Vector3d &worldPoint) const override {
    requests.push_back({allowTriangulation, minTriangulatedDistance, minDistance, maxDistance});
    const auto found = points.find(trackId);
    if (found == points.end()) return false;
    worldPoint = found->second;
    return true;
  }
  struct Request {
    bool allowTriangulation;
    double minTriangulatedDistance, minDistance, maxDistance;
  };
  std::map<int, Eigen::Vector3d> points;
  // Mutable because trackPoint is const but still logs each call.
  mutable std::vector<Request> requests;
};

// Forwards every query to `view` except updateCameraPoses, which only counts how often the handler
// refreshes poses.
class RefreshingAdapter : public EKFVioAdapter {
 public:
  explicit RefreshingAdapter(const StereoPointAdapter &view) : view(view) {}
  void updateCameraPoses(const std::vector<tracker::Frame *> &) override { ++refreshes; }
  bool hasPoses() const override { return true; }
  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &x) const override {
    return view.cameraToWorld(x);
  }
  Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &x) const override {
    return view.previousCameraToWorld(x);
  }
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &x) const override {
    return view.worldToCamera(x);
  }
  Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &x) const override {
    return view.previousWorldToCamera(x);
  }
  bool trackPoint(int id, bool allow, double a, double b, double c,
                  Eigen::Vector3d &p) const override {
    return view.trackPoint(id, allow, a, b, c, p);
  }
  int poseCount() const override { return view.poseCount(); }
  Eigen::Vector3d posePosition(int i) const override { return view.posePosition(i); }
  Eigen::Vector4d poseOrientation(int i) const override { return view.poseOrientation(i); }
  double poseTime(int i) const override { return view.poseTime(i); }
  int poseFrameId(int i) const override { return view.poseFrameId(i); }
  int nearestPose(double t) const override { return view.nearestPose(t); }

  // Held by reference, so the StereoPointAdapter must outlive this adapter.
  const StereoPointAdapter &view;
  int refreshes = 0;
};

TEST(PointCloudHandler, TrackPointsComeFromStereoPointsOfTheFirstCamera) {
  Parameters parameters;
  const testing_support::CameraRig rig = testing_support::makeStereoRig();
  test::BlankRigFrames frames(rig, parameters);
  TrackWindow window(parameters);
  window.addFrame(0, 0.0);
  // Puts one observation per track id into window entry 0, with the pixel in its first view.
  auto observe = [&](int id, int camera, const Eigen::Vector2d &pixel) {
    TrackObservation observation;
    observation.cameraIndex = camera;
    observation.views[0].pixel = pixel;
    window.frame(0).observations[id] = observation;
  };
  observe(1, 0, {100, 120});
  observe(2, 1, {100, 120});  // second camera
  observe(4, 0, {300, 200});  // no stereo point
  StereoPointAdapter view;
  view.poses.resize(2);
  view.points = {{1, Eigen::Vector3d(1, 2, 3)}, {2, Eigen::Vector3d(4, 5, 6)}};
  RefreshingAdapter adapter(view);
  auto handler = PointCloudHandler::create(parameters);
  // Starts with a stale default entry. The single result below shows that earlier contents are not
  // kept alongside the new point.
  std::vector<PointFeature> out = {PointFeature()};
  handler->collectTrackPoints(adapter, window, *rig.cameras[0].camera, frames.frames,
                              *frames.frameSet, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 1);
  EXPECT_EQ(out[0].kind, 1);
  EXPECT_EQ(out[0].pixelX, 100.0f);
  EXPECT_EQ(out[0].position, Eigen::Vector3d(1, 2, 3));
  // One pose refresh per collectTrackPoints call.
  EXPECT_EQ(adapter.refreshes, 1);
  ASSERT_FALSE(view.requests.empty());
  for (const auto &request : view.requests) {
    // Each request forbids triangulation and uses the odometry's triangulation distance limits as
    // the minimum and maximum distance.
    EXPECT_FALSE(request.allowTriangulation);
    EXPECT_EQ(request.minDistance, parameters.odometry.triangulationMinDistance);
    EXPECT_EQ(request.maxDistance, parameters.odometry.triangulationMaxDistance);
  }
  std::vector<tracker::Frame *> none;
  // An empty frame list makes collectTrackPoints throw std::out_of_range.
  EXPECT_THROW(handler->collectTrackPoints(adapter, window, *rig.cameras[0].camera, none,
                                           *frames.frameSet, out),
               std::out_of_range);
}

}  // namespace
}  // namespace odometry
