#ifndef ORVANDEL_API_OUTPUT_OUTPUT_RECORD_H_
#define ORVANDEL_API_OUTPUT_OUTPUT_RECORD_H_

// The engine's implementations of the public outputs. Output records are
// pooled: the conversion writes every member each time it fills one, and
// after the hand-over a record is only read until it returns to the pool.

#include <memory>
#include <string>
#include <vector>

#include "orvandel/output.h"

namespace odometry {
struct FrameVisualization;
}

namespace api {

using CameraList = std::vector<std::shared_ptr<const orvandel::Camera>>;
using MatrixList = std::vector<orvandel::Matrix4d>;

// The pose of camera i from a body pose: body-to-world times the camera's
// camera-to-body matrix. Unless i is below the size of both lists it throws
// std::out_of_range "invalid vector subscript".
orvandel::CameraPose cameraPoseFromBody(const orvandel::Pose &body, const MatrixList &cameraToBody,
                                        const CameraList &cameras, int i);

class OutputRecord : public orvandel::VioOutput {
 public:
  // Every member zero or empty, status INIT.
  OutputRecord();

  orvandel::CameraPose getCameraPose(int index) const override;
  std::string asJson() const override;

  MatrixList cameraToOutput;  // per camera, camera to output frame
  orvandel::Vector3d gyroscopeBias;
  orvandel::Vector3d accelerometerBias;
  orvandel::Vector3d accelerometerScale;
  CameraList cameras;
  std::shared_ptr<odometry::FrameVisualization> visualization;
  std::string extraJson;  // compact JSON of the extra values; empty unless enabled
};

// The global pose of one output. It keeps its own copies of what it needs
// from that output (time, camera matrices, cameras), so it stays valid when
// the host keeps it longer than the output, whose pooled record may by then
// serve another output.
class GnssOutputRecord : public orvandel::GnssVioOutput {
 public:
  orvandel::CameraPose getEnuCameraPose(int cameraIndex,
                                        orvandel::WgsCoordinates origin) const override;

  double time = 0.0;
  MatrixList cameraToOutput;
  CameraList cameras;
  double metersPerDegreeLatitude = 0.0;
  double metersPerDegreeLongitude = 0.0;
};

}  // namespace api

#endif  // ORVANDEL_API_OUTPUT_OUTPUT_RECORD_H_
