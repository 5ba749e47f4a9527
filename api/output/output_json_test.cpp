/*
 * Checks the exact JSON text of outputs: number formats, the seven members every output has, the
 * global pose block, the fatal error on an unknown status, and the extra values written through
 * OutputConverter with and without a pose trail. Expected strings compare byte for byte, so they
 * also fix the sorted key order and the compact layout.
 */
#include "api/output/output_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/output/output_converter.h"
#include "api/output/output_test_helpers.h"
#include "api/values/conversions.h"
#include "odometry/pipeline/output.h"
#include "parameters/parameters.h"
#include "util/gnss_converter.h"

namespace api {
namespace {

// Fixes the number texts: integral values keep ".0", very small and very large ones switch to a
// signed two-digit exponent, a float widened to double shows all its digits, and non-finite values
// become null.
TEST(OutputJsonTest, NumberTexts) {
  struct Case {
    double value;
    const char *text;
  };
  const Case cases[] = {
      {12.0, "12.0"},
      {0.25, "0.25"},
      {-3.0, "-3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00015, "0.00015"},
      {1e15, "1e+15"},
      {1.5e16, "1.5e+16"},
      {123456789012345.0, "123456789012345.0"},
      {1000.0, "1000.0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case &c : cases) EXPECT_EQ(nlohmann::json(c.value).dump(), c.text) << c.text;
}

std::shared_ptr<OutputRecord> plainOutput() {
  auto r = std::make_shared<OutputRecord>();
  r->status = orvandel::TrackingStatus::TRACKING;
  // The expected texts show this identity quaternion as w 1.0 with x, y, z of -0.0, so
  // poseFromOdometry negates the vector part.
  r->pose = poseFromOdometry(12.0, Eigen::Vector3d(1, 0.25, -3), Eigen::Vector4d(1, 0, 0, 0));
  r->velocity = {1e-05, 0.0001, 1e15};
  r->acceleration = {123456789012345.0, -1.5, 0.00015};
  // Never written: the covariances, trail, points and tag of the output itself.
  r->positionCovariance[0][0] = 7.0;
  r->poseTrail.push_back(r->pose);
  r->featurePoints.push_back({1, {1, 2, 3}, 2});
  r->tag = 5;
  return r;
}

// With no extraJson and no global pose exactly seven keys appear, sorted; angularVelocity was
// never set and prints as zeros.
TEST(OutputJsonTest, PlainOutputHasTheSevenMembers) {
  EXPECT_EQ(plainOutput()->asJson(),
            "{\"acceleration\":{\"x\":123456789012345.0,\"y\":-1.5,\"z\":0.00015},"
            "\"angularVelocity\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},"
            "\"orientation\":{\"w\":1.0,\"x\":-0.0,\"y\":-0.0,\"z\":-0.0},"
            "\"position\":{\"x\":1.0,\"y\":0.25,\"z\":-3.0},"
            "\"status\":\"TRACKING\",\"time\":12.0,"
            "\"velocity\":{\"x\":1e-05,\"y\":0.0001,\"z\":1e+15}}");
}

TEST(OutputJsonTest, GlobalPose) {
  auto r = plainOutput();
  r->status = orvandel::TrackingStatus::LOST_TRACKING;
  auto g = std::make_shared<GnssOutputRecord>();
  g->coordinates = {60.5, 24.25, 10.0};
  // The expected text shows this as w 1.0, so the last value in the braces is w.
  g->orientation = {0, 0, 0, 1};
  g->velocity = {1, 2, 3};
  // Expected diagonal 4, 4, 9: the square of 2 for the first two axes and of 3 for the third.
  g->enuPositionCovariance = covarianceFromAccuracy(2, 3);
  g->velocityCovariance = {};
  r->globalPose = g;
  EXPECT_EQ(r->asJson(),
            "{\"acceleration\":{\"x\":123456789012345.0,\"y\":-1.5,\"z\":0.00015},"
            "\"angularVelocity\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},"
            "\"globalPose\":{\"coordinates\":{\"altitude\":10.0,\"latitude\":60.5,"
            "\"longitude\":24.25},"
            "\"enuPositionCovariance\":[[4.0,0.0,0.0],[0.0,4.0,0.0],[0.0,0.0,9.0]],"
            "\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},"
            "\"velocity\":{\"x\":1.0,\"y\":2.0,\"z\":3.0},"
            "\"velocityCovariance\":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]},"
            "\"orientation\":{\"w\":1.0,\"x\":-0.0,\"y\":-0.0,\"z\":-0.0},"
            "\"position\":{\"x\":1.0,\"y\":0.25,\"z\":-3.0},"
            "\"status\":\"LOST_TRACKING\",\"time\":12.0,"
            "\"velocity\":{\"x\":1e-05,\"y\":0.0001,\"z\":1e+15}}");
}

TEST(OutputJsonTest, InvalidStatusIsFatal) {
  auto r = plainOutput();
  // 3 lies outside INIT, TRACKING and LOST_TRACKING, so statusName reaches its fatal error and the
  // process dies with that message.
  r->status = static_cast<orvandel::TrackingStatus>(3);
  EXPECT_DEATH(r->asJson(), "Orvandel ERROR: invalid tracking status");
}

odometry::Output odometryOutput(double time, const Eigen::Vector3d &position) {
  odometry::Output o;
  o.time = time;
  o.tag = 3;
  o.focalLength = 0.1f;
  o.stationaryImu = true;
  o.statusLabel = 2;
  o.setPosition(position);
  o.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  o.setVelocity(Eigen::Vector3d(0.5, 0, 0));
  o.angularVelocity[2] = 0.5f;
  o.acceleration[2] = 9.75f;
  o.positionCovariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
  o.positionCovariance(0, 1) = 0.5;
  o.velocityCovariance = 0.25 * Eigen::Matrix3d::Identity();
  o.gyroscopeBias = Eigen::Vector3d(0.01, 0, 0);
  o.accelerometerBias = Eigen::Vector3d(0, 0.02, 0);
  o.accelerometerScale = Eigen::Vector3d::Ones();
  // accelerometerScaleVariance is left unset, which gives the zeros under accelerometerTransform
  // in biasCovarianceDiagonal.
  o.gyroscopeBiasVariance = Eigen::Vector3d(1e-06, 0, 0);
  o.accelerometerBiasVariance = Eigen::Vector3d(0, 2e-06, 0);
  // One trail pose, at time 1.5 at the origin, becomes the single poseTrail entry when the trail
  // is asked for.
  o.setPoseTrail(std::make_shared<std::vector<odometry::Output::PoseTrailPose>>());
  o.setPoseTrailPose(0, 1.5, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0));
  return o;
}

struct Converted {
  odometry::Parameters parameters;
  std::unique_ptr<util::GnssConverter> gnss = util::GnssConverter::create();
  CollectingProcessor processor;
  std::unique_ptr<OutputConverter> converter;

  // converter is declared last, so it is built here after the parameters, GNSS converter and
  // processor it is given, and is destroyed before them.
  explicit Converted(bool extras, bool trail) {
    parameters.odometry.outputJsonExtras = extras;
    parameters.odometry.jsonPoseTrail = trail;
    converter = OutputConverter::create(
        parameters, *gnss, [](MatrixList &, CameraList &) {}, processor);
  }
};

// From a zero start at time 0, 2.0 is more than half a second later, so the distance is |(3, 4,
// 12)| = 13 and its horizontal part |(3, 4)| = 5. stationary stays false from the template, while
// stationaryImu follows the output.
TEST(OutputJsonTest, ExtrasWithPoseTrail) {
  Converted c(true, true);
  c.converter->convert(odometryOutput(2.0, Eigen::Vector3d(3, 4, 12)));
  EXPECT_EQ(
      c.processor.last()->asJson(),
      "{\"acceleration\":{\"x\":0.0,\"y\":0.0,\"z\":9.75},"
      "\"angularVelocity\":{\"x\":0.0,\"y\":0.0,\"z\":0.5},"
      "\"biasCovarianceDiagonal\":{\"accelerometerAdditive\":{\"x\":0.0,\"y\":2e-06,\"z\":0.0},"
      "\"accelerometerTransform\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},"
      "\"gyroscopeAdditive\":{\"x\":1e-06,\"y\":0.0,\"z\":0.0}},"
      "\"biasMean\":{\"accelerometerAdditive\":{\"x\":0.0,\"y\":0.02,\"z\":0.0},"
      "\"accelerometerTransform\":{\"x\":1.0,\"y\":1.0,\"z\":1.0},"
      "\"gyroscopeAdditive\":{\"x\":0.01,\"y\":0.0,\"z\":0.0}},"
      "\"focalLength\":0.10000000149011612,"
      "\"orientation\":{\"w\":1.0,\"x\":-0.0,\"y\":-0.0,\"z\":-0.0},"
      "\"poseTrail\":[{\"orientation\":{\"w\":1.0,\"x\":-0.0,\"y\":-0.0,\"z\":-0.0},"
      "\"position\":{\"x\":0.0,\"y\":0.0,\"z\":0.0},\"time\":1.5}],"
      "\"position\":{\"x\":3.0,\"y\":4.0,\"z\":12.0},"
      "\"positionCovariance\":[[1.0,0.5,0.0],[0.0,2.0,0.0],[0.0,0.0,3.0]],"
      "\"stationary\":false,\"stationaryImu\":true,\"stationaryVisual\":false,"
      "\"status\":\"TRACKING\",\"time\":2.0,"
      "\"travelledDistance\":13.0,\"travelledDistanceXY\":5.0,"
      "\"velocity\":{\"x\":0.5,\"y\":0.0,\"z\":0.0},"
      "\"velocityCovariance\":[[0.25,0.0,0.0],[0.0,0.25,0.0],[0.0,0.0,0.25]]}");
}

TEST(OutputJsonTest, ExtrasWithoutTrailAndWithoutFocalLength) {
  Converted c(true, false);
  odometry::Output o = odometryOutput(2.0, Eigen::Vector3d(3, 4, 12));
  o.focalLength = -1.0f;
  c.converter->convert(o);
  const nlohmann::json j = nlohmann::json::parse(c.processor.last()->asJson());
  EXPECT_EQ(j["poseTrail"].dump(), "[]");
  EXPECT_EQ(j["focalLength"].dump(), "-1.0");
  EXPECT_EQ(j["stationary"].dump(), "false");
  EXPECT_TRUE(j.contains("stationaryImu"));
  // Eighteen is the seven always-present members plus eleven extras; a negative focal length is
  // written as it is.
  EXPECT_EQ(j.size(), 18u);
}

// Without extras the trail flag has no effect: only the seven members appear and extraJson stays
// empty.
TEST(OutputJsonTest, WithoutExtrasOnlyTheAlwaysMembers) {
  Converted c(false, true);
  c.converter->convert(odometryOutput(2.0, Eigen::Vector3d(3, 4, 12)));
  const nlohmann::json j = nlohmann::json::parse(c.processor.last()->asJson());
  EXPECT_EQ(j.size(), 7u);
  EXPECT_TRUE(c.processor.last()->extraJson.empty());
}

// The second output, 1.0 s later at (3, 4, 24), adds 12 for a total of 25; the first record still
// reads 13 because each holds its own text.
TEST(OutputJsonTest, EachOutputKeepsItsOwnExtras) {
  Converted c(true, false);
  c.converter->convert(odometryOutput(2.0, Eigen::Vector3d(3, 4, 12)));
  const auto first = c.processor.last();
  c.converter->convert(odometryOutput(3.0, Eigen::Vector3d(3, 4, 24)));
  const auto second = c.processor.last();
  EXPECT_EQ(nlohmann::json::parse(first->asJson())["travelledDistance"].dump(), "13.0");
  EXPECT_EQ(nlohmann::json::parse(second->asJson())["travelledDistance"].dump(), "25.0");
}

}  // namespace
}  // namespace api
