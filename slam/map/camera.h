#ifndef ORVANDEL_SLAM_MAP_CAMERA_H_
#define ORVANDEL_SLAM_MAP_CAMERA_H_

// A camera of the map and its intrinsic model.
//
// Key points are stored in the model's measurement coordinates. The model maps
// normalised camera coordinates (x, y) = (X / Z, Y / Z) to measurement
// coordinates (`project`, with Jacobians for the optimiser) and back
// (`unproject`), and gives the weight scale of a measurement. Three
// parameterisations exist (type codes): 0 normalised (no parameters),
// 1 pinhole (fx, fy, cx, cy), 2 BAL (f, k1, k2: one focal length and two
// radial terms).
//
// Cameras of the live map wrap a tracker camera: their measurement
// coordinates are the tracker camera's normalised coordinates, pixels are
// converted through the tracker camera, and their pinhole or BAL parameters
// start where projection is the identity, so that an optimiser refines a
// residual correction. Copies (work maps, map files) hold plain models made
// from the type code and parameters; their measurement coordinates are their
// own (pixels for pinhole and BAL).

#include <Eigen/Core>
#include <memory>

#include "util/transform.h"

namespace odometry {
struct SlamParameters;
}
namespace tracker {
class Camera;
}

namespace slam {

class Camera {
 public:
  class Model {
   public:
    virtual ~Model() = default;

    virtual int type() const = 0;
    virtual int parameterCount() const = 0;
    // The parameter array (parameterCount values); null for the normalised
    // model.
    virtual double *parameters() = 0;
    virtual const double *parameters() const = 0;

    // Measurement coordinates to image pixels and back; false when the
    // conversion fails (the output is then untouched). A plain normalised
    // model has no pixels and stops the process with "not implemented".
    virtual bool measurementToPixel(const Eigen::Vector2f &measurement,
                                    Eigen::Vector2f &pixel) const = 0;
    virtual bool pixelToMeasurement(const Eigen::Vector2f &pixel,
                                    Eigen::Vector2f &measurement) const = 0;

    // Normalised point to measurement point. `pointJacobian` (2x2) is
    // d(measurement) / d(point); `parameterJacobian`, when given, receives the
    // 2 x parameterCount Jacobian with respect to the parameters, column-major.
    virtual bool project(const Eigen::Vector2d &point, Eigen::Vector2d &measurement,
                         Eigen::Matrix2d *pointJacobian = nullptr,
                         double *parameterJacobian = nullptr) const = 0;
    virtual bool unproject(const Eigen::Vector2f &measurement, Eigen::Vector2d &point) const = 0;

    // Square-root weight scale of a measurement (2x2). Pinhole and BAL plain
    // models return diag(f0, f0) with f0 their focal length at the first call,
    // so weights do not drift while the optimiser moves the focal length; the
    // others return the identity. The measurement is not used.
    virtual Eigen::Matrix2f measurementScale(const Eigen::Vector2f &measurement) const = 0;

    // A point in camera coordinates to its measurement; false when Z < 1e-6.
    bool projectPoint(const Eigen::Vector3d &point, Eigen::Vector2f &measurement) const;
    // The unit viewing ray of a measurement; false when unprojection fails.
    bool unprojectToRay(const Eigen::Vector2f &measurement, Eigen::Vector3d &ray) const;

    // A plain model with a copy of `count` parameters. An unknown type stops
    // with "not implemented", a count that is not the type's parameter count
    // with the consistency check x:29.
    static std::unique_ptr<Model> create(int type, const double *parameters, int count);
    // A model wrapping a tracker camera, chosen by `slamCameraModel`:
    // normalised, pinhole (1, 1, 0, 0) or BAL (1, 0, 0); any other value stops
    // with "not supported".
    static std::unique_ptr<Model> fromTrackerCamera(const odometry::SlamParameters &parameters,
                                                    std::shared_ptr<const tracker::Camera> camera);
  };

  Camera() = default;
  // Copies clone the model as a plain model of the same type and parameters,
  // detached from any tracker camera.
  Camera(const Camera &other);
  Camera &operator=(const Camera &other);
  Camera(Camera &&) = default;
  Camera &operator=(Camera &&) = default;
  ~Camera() = default;

  int id = 0;
  // Camera-0 coordinates of the key frame to this camera's coordinates.
  util::SE3 pose;
  std::unique_ptr<Model> model;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_CAMERA_H_
