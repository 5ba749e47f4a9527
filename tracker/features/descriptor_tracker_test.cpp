/*
 * Tests the descriptor tracker through its public interface only. checkRenderedSequence attaches
 * ORB or retina-style key points to both frames of a moving two-camera rig, runs twelve steps with
 * a truth-based predictor, and checks the output's layout, descriptor slots, id order, budgets and
 * accuracy against world points fixed at each track's first step. SyntheticFrames builds
 * one-camera frame sets with hand-placed key points whose descriptors differ by a chosen number of
 * bits. MatchingLimits uses these to probe the descriptor-distance limit and the image border for
 * predictions, and the last test uses them to check track start and culling on a first frame set.
 */
#include "tracker/features/descriptor_tracker.h"

#include <gtest/gtest.h>

#include <map>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "tracker/camera/frame_set.h"
#include "tracker/features/descriptor_tracker_test_helpers.h"
#include "tracker/features/rig_sequence_test_helpers.h"

namespace tracker {
namespace {

// Runs the descriptor tracker over a rendered stereo sequence with key points
// of the given kind and checks the tracks against the truth.
void checkRenderedSequence(FrameDescriptorKind kind) {
  odometry::Parameters parameters;
  // The two flags follow `kind`, so exactly one descriptor family is enabled in the parameters.
  parameters.tracker.orbDescriptors = kind == FrameDescriptorKind::ORB;
  parameters.tracker.freakFeatureParser = kind == FrameDescriptorKind::FREAK;
  // The descriptor length per record: kBytes of OrbKeyPoints and FreakKeyPoints.
  const std::size_t bytes = kind == FrameDescriptorKind::ORB ? 32 : 64;
  constexpr int kFrameSets = 12;
  test::RigRun run(test::movingSequence(kFrameSets, 11));
  const FeaturePredictor predictor = run.truthPredictor();
  const test::RetinaDescriptor retina;
  std::unique_ptr<DescriptorTracker> tracker;
  std::map<int, Eigen::Vector3d> world;
  // first and second count checks in camera slots 0 and 1 where the truth projects; the Accurate
  // counters count those within two pixels; continued counts tracks aged three or more.
  std::size_t first = 0, firstAccurate = 0, second = 0, secondAccurate = 0, continued = 0;
  std::size_t reported = 0;
  for (int i = 0; i < kFrameSets; ++i) {
    auto frameSet = run.makeFrameSet(i, parameters);
    std::vector<Frame *> frames;
    frameSet->getFramesToTrack(frames);
    ASSERT_EQ(frames.size(), 2u);
    for (std::size_t f = 0; f < frames.size(); ++f) {
      if (kind == FrameDescriptorKind::ORB) {
        frames[f]->orbFeatures = test::orbKeyPoints(run.image(i, static_cast<int>(f)), 500);
      } else {
        frames[f]->freakFeatures = retina.keyPoints(run.image(i, static_cast<int>(f)), 500);
      }
    }
    // Built once, so tracks, ids and history carry across all twelve steps.
    if (!tracker) tracker = DescriptorTracker::build(kind, run.overlaps.get(), parameters);
    TrackerOutput output;
    // The step number is passed as the frame number, so every reported feature's frameNumber must
    // equal i.
    tracker->process(frames, predictor, frameSet->time, i, output, nullptr);

    // One pair of descriptor slots per reported feature.
    ASSERT_EQ(output.featureDescriptors.size(), output.features.size());
    EXPECT_EQ(output.descriptorSize, output.features.empty() ? 0u : bytes);
    EXPECT_EQ(output.descriptorData.size(), output.descriptorRecords.size() * bytes);
    EXPECT_LE(output.features.size(), 400u);
    std::size_t mono = 0;
    int lastId = 0;
    for (std::size_t k = 0; k < output.features.size(); ++k) {
      const Feature &f = output.features[k];
      // Ids strictly increase along the output, and none is zero or negative.
      EXPECT_GT(f.id, lastId);
      lastId = f.id;
      EXPECT_EQ(f.status[0], TrackStatus::TRACKED);
      EXPECT_EQ(f.frameNumber, i);
      const bool stereo = isTracked(f.status[1]);
      mono += !stereo;
      // Both slots hold the descriptor of the observation matched last: the
      // second camera's after a stereo match.
      const auto &slots = output.featureDescriptors[k];
      ASSERT_TRUE(slots[0].present);
      EXPECT_EQ(slots[1].present, stereo);
      // The observation matched last: the second camera's for a stereo track, else the first
      // camera's.
      const int camera = stereo ? f.cameras[1] : f.cameras[0];
      const int keyPoint = stereo ? f.keyPointIndex[1] : f.keyPointIndex[0];
      const std::uint8_t *expected =
          kind == FrameDescriptorKind::ORB
              ? frames[camera]->orbFeatures.at(keyPoint).descriptor.data()
              : frames[camera]->freakFeatures.at(keyPoint).descriptor.data();
      for (int s = 0; s < (stereo ? 2 : 1); ++s) {
        const std::uint8_t *stored = &output.descriptorData[slots[s].index * bytes];
        EXPECT_TRUE(std::equal(expected, expected + bytes, stored)) << f.id;
        // The record's scale is 1 for ORB key points and the retina's default size 28 for FREAK
        // ones.
        EXPECT_EQ(output.descriptorRecords[slots[s].index].scale,
                  kind == FrameDescriptorKind::ORB ? 1.0f : 28.0f);
      }

      ++reported;
      continued += f.age >= 3;
      // A world point is fixed only when the track is in its first step and its camera-0 position
      // unprojects; tracks without one are not scored.
      if (world.count(f.id) == 0) {
        Eigen::Vector3d point;
        if (f.age == 1 && run.unproject(f.points[0], i, f.cameras[0], point)) world[f.id] = point;
        continue;
      }
      Eigen::Vector2d truth;
      for (int s = 0; s < 2; ++s) {
        // Slots not tracked in this step, or whose world point does not project into that camera,
        // are skipped.
        if (!isTracked(f.status[s]) || !run.project(world[f.id], i, f.cameras[s], truth)) continue;
        const bool good = (truth - Eigen::Vector2d(f.points[s].x, f.points[s].y)).norm() < 2.0;
        (s == 0 ? first : second) += 1;
        (s == 0 ? firstAccurate : secondAccurate) += good;
      }
    }
    // Tracks seen in one camera only keep their share of the budget.
    EXPECT_LE(mono, 100u) << i;
  }
  // Key points are found again at about the same place, not followed
  // sub-pixel: within two pixels of the truth (more at the coarser ORB levels).
  ASSERT_GT(first, 1000u);
  // More than nine in ten; with integer division, first = 1200 needs more than 1080 accurate.
  EXPECT_GT(firstAccurate, first * 9 / 10) << firstAccurate << " of " << first;
  ASSERT_GT(second, 500u);
  EXPECT_GT(secondAccurate, second * 9 / 10) << secondAccurate << " of " << second;
  // Most reported tracks have been carried for a while.
  EXPECT_GT(continued, reported / 2) << continued << " of " << reported;
}

TEST(DescriptorTrackerTest, OrbKeyPointsFollowTheTruth) {
  checkRenderedSequence(FrameDescriptorKind::ORB);
}

TEST(DescriptorTrackerTest, FreakKeyPointsFollowTheTruth) {
  checkRenderedSequence(FrameDescriptorKind::FREAK);
}

// A one-camera frame set without an image whose key points are set by hand.
class SyntheticFrames {
 public:
  // Selects the same descriptor family as the tracker the test builds.
  explicit SyntheticFrames(FrameDescriptorKind kind) : kind_(kind) {
    parameters.tracker.orbDescriptors = kind == FrameDescriptorKind::ORB;
    parameters.tracker.freakFeatureParser = kind == FrameDescriptorKind::FREAK;
    // One track alone cannot pass the outlier test (no model from one point).
    parameters.tracker.monoRansac = false;
    parameters.tracker.stereoRansac = false;
  }

  // Key points at the given positions, each with the descriptor `base` with
  // the first `flipped` bits inverted.
  std::shared_ptr<FrameSet> make(const std::vector<Feature::Point> &positions, int flipped,
                                 std::uint8_t base = 0x5a) {
    auto frameSet = std::make_shared<FrameSet>();
    // A single camera with a 640 by 480 pinhole model, so every track is mono.
    frameSet->resizeFrames(1);
    Frame &frame = *frameSet->frames[0];
    frame.camera = Camera::build(testing_support::pinholeDefinition(640, 480), 640, 480);
    frame.setWidth(640);
    frame.setHeight(480);
    for (const Feature::Point &p : positions) {
      auto fill = [&](auto &record) {
        record.x = p.x;
        record.y = p.y;
        record.descriptor.fill(base);
        // Bit b lives in byte b / 8: flipped = 51 inverts bytes 0 to 5 whole (48 bits) and bits 0
        // to 2 of byte 6.
        for (int b = 0; b < flipped; ++b) record.descriptor[b / 8] ^= 1u << (b % 8);
      };
      if (kind_ == FrameDescriptorKind::ORB) {
        fill(frame.orbFeatures.emplace_back());
      } else {
        auto &record = frame.freakFeatures.emplace_back();
        fill(record);
        // The size becomes the descriptor record's scale, checked at the end of the last test.
        record.size = 20.0f;
      }
    }
    // Each call updates the previous configuration, so the frame sets of one instance share a
    // chain of configurations.
    config_ =
        FrameSetConfig::update(config_, *frameSet, {Eigen::Matrix4d::Identity()}, {}, parameters);
    return frameSet;
  }

  odometry::Parameters parameters;

 private:
  FrameDescriptorKind kind_;
  std::shared_ptr<const FrameSetConfig> config_;
};

TEST(DescriptorTrackerTest, MatchingLimits) {
  struct Case {
    const char *name;
    FrameDescriptorKind kind;
    int flipped;       // bits differing between the two frame sets
    float x;           // of the key point, in both frame sets
    float predictedX;  // -1: the prediction is the previous position
    bool continued;
  };
  const FrameDescriptorKind orb = FrameDescriptorKind::ORB, freak = FrameDescriptorKind::FREAK;
  // Distance as a fraction of the bits: 51/256 = 0.199 and 102/512 = 0.199 continue, 52/256 =
  // 0.203 and 103/512 = 0.201 do not.
  const Case cases[] = {
      {"ORB 51 of 256 bits: 0.199, within 0.2", orb, 51, 100, -1, true},
      {"ORB 52 of 256 bits: 0.203, too far", orb, 52, 100, -1, false},
      {"FREAK 102 of 512 bits", freak, 102, 100, -1, true},
      {"FREAK 103 of 512 bits", freak, 103, 100, -1, false},
      {"a prediction at x = width is off the image", orb, 0, 630, 640, false},
      {"a prediction at x = 0 is on it", orb, 0, 2, 0, true},
  };
  for (const Case &c : cases) {
    SyntheticFrames synthetic(c.kind);
    auto tracker = DescriptorTracker::build(c.kind, nullptr, synthetic.parameters);
    // Copies the points, then optionally moves every prediction to predictedX; the remaining
    // arguments are ignored.
    const FeaturePredictor predictor = [&](const std::vector<Feature::Point> &points,
                                           const std::vector<int> &, int, int, int, int,
                                           std::vector<Feature::Point> &output) {
      output = points;
      if (c.predictedX >= 0) {
        for (auto &p : output) p.x = c.predictedX;
      }
    };
    std::vector<Frame *> frames;
    TrackerOutput output;
    // First step: one key point at (x, 100) with the unflipped descriptor, which must start track
    // 1.
    auto first = synthetic.make({{c.x, 100.0f}}, 0);
    first->getFramesToTrack(frames);
    tracker->process(frames, predictor, 0.0, 0, output, nullptr);
    ASSERT_EQ(output.features.size(), 1u) << c.name;
    EXPECT_EQ(output.features[0].id, 1) << c.name;
    EXPECT_EQ(output.features[0].age, 1) << c.name;

    // The key point moves one pixel right; with predictedX = -1 the prediction stays at the old
    // position, one pixel away.
    auto second = synthetic.make({{c.x + 1.0f, 100.0f}}, c.flipped);
    second->getFramesToTrack(frames);
    tracker->process(frames, predictor, 0.1, 1, output, nullptr);
    ASSERT_EQ(output.features.size(), 1u) << c.name;
    const Feature &f = output.features[0];
    // When the match fails the key point starts a new track, and the next free id is 2.
    EXPECT_EQ(f.id, c.continued ? 1 : 2) << c.name;
    EXPECT_EQ(f.age, c.continued ? 2 : 1) << c.name;
    // The reported position is the new key point's, not the prediction's.
    EXPECT_EQ(f.points[0].x, c.x + 1.0f) << c.name;
  }
}

TEST(DescriptorTrackerTest, FirstFrameSetStartsEveryTrackAndCullsToTheShare) {
  SyntheticFrames synthetic(FrameDescriptorKind::FREAK);
  std::vector<Feature::Point> positions;
  for (int k = 0; k < 300; ++k) {
    // x = 5 + (37 k mod 630) lies in 5 to 634 and y = 5 + 1.5 k in 5 to 453.5, all inside the 640
    // by 480 image.
    positions.push_back({static_cast<float>(5 + (k * 37) % 630), static_cast<float>(5 + k * 1.5f)});
  }
  // Key points the camera cannot place never become observations.
  positions.push_back({700.0f, 10.0f});
  // Both lie outside the image width, one on each side.
  positions.push_back({-3.0f, 10.0f});
  auto tracker =
      DescriptorTracker::build(FrameDescriptorKind::FREAK, nullptr, synthetic.parameters);
  auto frameSet = synthetic.make(positions, 0);
  std::vector<Frame *> frames;
  frameSet->getFramesToTrack(frames);
  TrackerOutput output;
  // An empty predictor: positions stay where they were.
  tracker->process(frames, {}, 0.0, 0, output, nullptr);
  // Tracks 1 to 300 were started; the single-camera share keeps 100.
  ASSERT_EQ(output.features.size(), 100u);
  for (const Feature &f : output.features) {
    EXPECT_GE(f.id, 1);
    EXPECT_LE(f.id, 300);
    EXPECT_EQ(f.age, 1);
    // With one camera no track has a second slot.
    EXPECT_EQ(f.status[1], TrackStatus::NONE);
    EXPECT_EQ(f.cameras[1], -1);
  }
  // The FREAK size set by SyntheticFrames::make.
  EXPECT_EQ(output.descriptorRecords[0].scale, 20.0f);
}

}  // namespace
}  // namespace tracker
