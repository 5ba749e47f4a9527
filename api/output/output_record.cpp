/*
 * Implements the output record classes and the camera pose conversion they share. getCameraPose
 * and getEnuCameraPose each build a body pose and pass it with their own camera matrices and
 * cameras to cameraPoseFromBody, which multiplies body-to-world by the camera's camera-to-body
 * matrix and keeps the body's time. The base VioOutput gives empty JSON, while OutputRecord
 * produces it through outputToJson.
 */
#include "api/output/output_record.h"

#include <stdexcept>

#include "api/output/output_json.h"
#include "api/values/conversions.h"

namespace orvandel {

std::string VioOutput::asJson() const { return std::string(); }
VioOutput::~VioOutput() = default;
GnssVioOutput::~GnssVioOutput() = default;

}  // namespace orvandel

namespace api {

orvandel::CameraPose cameraPoseFromBody(const orvandel::Pose &body, const MatrixList &cameraToBody,
                                        const CameraList &cameras, int i) {
  // Checking i before the cast makes a negative index throw instead of wrapping to a huge size_t.
  if (i < 0 || static_cast<std::size_t>(i) >= cameraToBody.size() ||
      static_cast<std::size_t>(i) >= cameras.size()) {
    throw std::out_of_range("invalid vector subscript");
  }
  const std::size_t k = static_cast<std::size_t>(i);
  // Body to world, times camera to body.
  const Eigen::Matrix4d cameraToWorld =
      matrix4FromArray(body.asMatrix()) * matrix4FromArray(cameraToBody[k]);
  orvandel::CameraPose pose;
  pose.pose = orvandel::Pose::fromMatrix(body.time, matrix4ToArray(cameraToWorld));
  pose.camera = cameras[k];
  return pose;
}

OutputRecord::OutputRecord() {
  status = orvandel::TrackingStatus::INIT;
  pose = {0.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
  velocity = angularVelocity = acceleration = {0.0, 0.0, 0.0};
  positionCovariance = velocityCovariance = {};
  tag = 0;
  gyroscopeBias = accelerometerBias = accelerometerScale = {0.0, 0.0, 0.0};
}

orvandel::CameraPose OutputRecord::getCameraPose(int index) const {
  return cameraPoseFromBody(pose, cameraToOutput, cameras, index);
}

std::string OutputRecord::asJson() const { return outputToJson(*this); }

orvandel::CameraPose GnssOutputRecord::getEnuCameraPose(int cameraIndex,
                                                        orvandel::WgsCoordinates origin) const {
  // East, north, up of this fix relative to the origin, by the scales of the
  // conversion that produced it.
  orvandel::Pose enu;
  enu.time = time;
  // Example: a fix 0.001 degrees of longitude east of the origin with 70000 meters per degree
  // gives 70 m east; altitude differences are used directly in meters.
  enu.position = {(coordinates.longitude - origin.longitude) * metersPerDegreeLongitude,
                  (coordinates.latitude - origin.latitude) * metersPerDegreeLatitude,
                  coordinates.altitude - origin.altitude};
  // Only the position is moved relative to the origin; the orientation is taken as stored.
  enu.orientation = orientation;
  return cameraPoseFromBody(enu, cameraToOutput, cameras, cameraIndex);
}

}  // namespace api
