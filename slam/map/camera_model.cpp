// The camera models of the map. The concrete classes stay in this file; the
// rest of the system sees only slam::Camera::Model.
//
// Class tree: ModelBase<n, k> stores n parameters inline and reports type k.
// NormalizedModel, NormalizedPinholeModel and NormalizedBALModel define the
// projection; PixelCoordinateModel<B> (plain pinhole and BAL, read from map
// files and copies) measures in pixels and freezes its weight scale at the
// first use (StoreInitialFocalLengthHack<B>); WrappedModel<B> converts pixels
// through a tracker camera and measures in its normalised coordinates.

#include <algorithm>
#include <array>
#include <cmath>

#include "parameters/parameters.h"
#include "slam/map/camera.h"
#include "tracker/camera/camera.h"
#include "util/logging.h"

namespace slam {
namespace {

using Model = Camera::Model;

template <int n, int k>
class ModelBase : public Model {
 public:
  int type() const override { return k; }
  int parameterCount() const override { return n; }
  double *parameters() override { return n == 0 ? nullptr : values.data(); }
  const double *parameters() const override { return n == 0 ? nullptr : values.data(); }

  // Plain normalised models have no pixels; the pixel-coordinate and wrapped
  // variants override both conversions.
  bool measurementToPixel(const Eigen::Vector2f &, Eigen::Vector2f &) const override {
    util::fatal("not implemented");
  }
  bool pixelToMeasurement(const Eigen::Vector2f &, Eigen::Vector2f &) const override {
    util::fatal("not implemented");
  }
  Eigen::Matrix2f measurementScale(const Eigen::Vector2f &) const override {
    return Eigen::Matrix2f::Identity();
  }

  void setParameters(const double *source) {
    for (int i = 0; i < n; ++i) values[i] = source[i];
  }

 protected:
  // One spare element keeps the array non-empty for n = 0.
  std::array<double, n + 1> values = {};
};

class NormalizedModel : public ModelBase<0, 0> {
 public:
  bool project(const Eigen::Vector2d &point, Eigen::Vector2d &measurement,
               Eigen::Matrix2d *pointJacobian, double *) const override {
    measurement = point;
    if (pointJacobian) pointJacobian->setIdentity();
    return true;
  }
  bool unproject(const Eigen::Vector2f &measurement, Eigen::Vector2d &point) const override {
    point = measurement.cast<double>();
    return true;
  }
};

// u = fx x + cx, v = fy y + cy.
class NormalizedPinholeModel : public ModelBase<4, 1> {
 public:
  bool project(const Eigen::Vector2d &point, Eigen::Vector2d &measurement,
               Eigen::Matrix2d *pointJacobian, double *parameterJacobian) const override {
    const double fx = values[0], fy = values[1], cx = values[2], cy = values[3];
    measurement = Eigen::Vector2d(fx * point.x() + cx, fy * point.y() + cy);
    if (pointJacobian) *pointJacobian << fx, 0.0, 0.0, fy;
    if (parameterJacobian) {
      Eigen::Map<Eigen::Matrix<double, 2, 4>> j(parameterJacobian);
      j << point.x(), 0.0, 1.0, 0.0,  //
          0.0, point.y(), 0.0, 1.0;
    }
    return true;
  }
  bool unproject(const Eigen::Vector2f &measurement, Eigen::Vector2d &point) const override {
    const double fx = values[0], fy = values[1], cx = values[2], cy = values[3];
    if (std::min(std::abs(fx), std::abs(fy)) < 1e-6) return false;
    point = Eigen::Vector2d((measurement.x() - cx) / fx, (measurement.y() - cy) / fy);
    return true;
  }
};

// Radial model (u, v) = f d (x, y) with d = 1 + k1 r² + k2 r⁴, r² = x² + y².
class NormalizedBALModel : public ModelBase<3, 2> {
 public:
  bool project(const Eigen::Vector2d &point, Eigen::Vector2d &measurement,
               Eigen::Matrix2d *pointJacobian, double *parameterJacobian) const override {
    const double f = values[0], k1 = values[1], k2 = values[2];
    const double x = point.x(), y = point.y();
    const double r2 = x * x + y * y;
    const double d = 1.0 + k1 * r2 + k2 * r2 * r2;
    measurement = f * d * point;
    if (pointJacobian) {
      // d(d)/d(x, y) = (2 k1 + 4 k2 r²) (x, y) = g.
      const double s = 2.0 * k1 + 4.0 * k2 * r2;
      const double gx = s * x, gy = s * y;
      *pointJacobian << f * (x * gx + d), f * x * gy,  //
          f * y * gx, f * (y * gy + d);
    }
    if (parameterJacobian) {
      Eigen::Map<Eigen::Matrix<double, 2, 3>> j(parameterJacobian);
      j.col(0) = d * point;
      j.col(1) = f * r2 * point;
      j.col(2) = f * r2 * r2 * point;
    }
    return true;
  }

  // Inverts the radial polynomial by Newton's method on the radius: find r
  // with r (1 + k1 r² + k2 r⁴) = ρ = |(u, v) / f|, then scale the direction
  // of (u, v) to length r.
  bool unproject(const Eigen::Vector2f &measurement, Eigen::Vector2d &point) const override {
    const double f = values[0], k1 = values[1], k2 = values[2];
    if (std::abs(f) < 1e-6) return false;
    const Eigen::Vector2d c = measurement.cast<double>() / f;
    // |c| without overflow for huge coordinates.
    const double m = std::max(std::abs(c.x()), std::abs(c.y()));
    const double rho = m > 0.0 ? m * (c / m).norm() : 0.0;
    double r = rho;
    bool converged = false;
    for (int iteration = 0; iteration < 20; ++iteration) {
      const double s = r * r;
      const double h = 1.0 + 3.0 * k1 * s + 5.0 * k2 * s * s;
      if (std::abs(h) < 1e-6) return false;
      const double e = r * (1.0 + k1 * s + k2 * s * s) - rho;
      r -= e / h;
      if (std::abs(e) < 1e-4) {
        converged = true;
        break;
      }
    }
    if (!converged) return false;
    point = rho > 0.0 ? Eigen::Vector2d(r * c / rho) : Eigen::Vector2d::Zero();
    return true;
  }
};

// Remembers the focal length (first parameter) at the first weighting, so
// that measurement weights stay fixed while an optimiser changes it.
template <class B>
class StoreInitialFocalLengthHack : public B {
 protected:
  mutable bool focalLengthStored = false;
  mutable float initialFocalLength = -1.0f;
};

// Plain pinhole and BAL models: measurement coordinates are image pixels.
template <class B>
class PixelCoordinateModel : public StoreInitialFocalLengthHack<B> {
 public:
  bool measurementToPixel(const Eigen::Vector2f &measurement,
                          Eigen::Vector2f &pixel) const override {
    pixel = measurement;
    return true;
  }
  bool pixelToMeasurement(const Eigen::Vector2f &pixel,
                          Eigen::Vector2f &measurement) const override {
    measurement = pixel;
    return true;
  }
  Eigen::Matrix2f measurementScale(const Eigen::Vector2f &) const override {
    if (!this->focalLengthStored) {
      this->initialFocalLength = static_cast<float>(this->values[0]);
      this->focalLengthStored = true;
    }
    return scaleMatrix(this->initialFocalLength);
  }
  virtual Eigen::Matrix2f scaleMatrix(float f) const { return Eigen::Vector2f(f, f).asDiagonal(); }
};

using PinholeModel = PixelCoordinateModel<NormalizedPinholeModel>;
using BALModel = PixelCoordinateModel<NormalizedBALModel>;

// A model of the live map: pixels go through the tracker camera, and the
// measurement coordinates are that camera's normalised coordinates.
template <class B>
class WrappedModel : public B {
 public:
  explicit WrappedModel(std::shared_ptr<const tracker::Camera> camera)
      : camera(std::move(camera)) {}

  bool measurementToPixel(const Eigen::Vector2f &measurement,
                          Eigen::Vector2f &pixel) const override {
    const Eigen::Vector3d ray = Eigen::Vector3d(measurement.x(), measurement.y(), 1.0).normalized();
    Eigen::Vector2d result;
    if (!camera->rayToPixel(ray, result)) return false;
    pixel = result.cast<float>();
    return true;
  }
  bool pixelToMeasurement(const Eigen::Vector2f &pixel,
                          Eigen::Vector2f &measurement) const override {
    Eigen::Vector2d normalized;
    if (!tracker::Camera::pixelToNormalized(*camera, pixel.cast<double>(), normalized)) {
      return false;
    }
    measurement = normalized.cast<float>();
    return true;
  }
  Eigen::Matrix2f measurementScale(const Eigen::Vector2f &) const override {
    return Eigen::Matrix2f::Identity();
  }

 private:
  std::shared_ptr<const tracker::Camera> camera;
};

template <class M>
std::unique_ptr<Model> withParameters(std::unique_ptr<M> model, const double *parameters) {
  model->setParameters(parameters);
  return model;
}

}  // namespace

bool Camera::Model::projectPoint(const Eigen::Vector3d &point, Eigen::Vector2f &measurement) const {
  if (point.z() < 1e-6) return false;
  Eigen::Vector2d projected;
  if (!project(Eigen::Vector2d(point.x() / point.z(), point.y() / point.z()), projected)) {
    return false;
  }
  measurement = projected.cast<float>();
  return true;
}

bool Camera::Model::unprojectToRay(const Eigen::Vector2f &measurement, Eigen::Vector3d &ray) const {
  Eigen::Vector2d point;
  if (!unproject(measurement, point)) return false;
  ray = Eigen::Vector3d(point.x(), point.y(), 1.0) / std::sqrt(point.squaredNorm() + 1.0);
  return true;
}

std::unique_ptr<Camera::Model> Camera::Model::create(int type, const double *parameters,
                                                     int count) {
  std::unique_ptr<Model> model;
  switch (type) {
    case 0:
      model = std::make_unique<NormalizedModel>();
      break;
    case 1:
      ORVANDEL_CHECK_CODE(count == 4, 29);
      return withParameters(std::make_unique<PinholeModel>(), parameters);
    case 2:
      ORVANDEL_CHECK_CODE(count == 3, 29);
      return withParameters(std::make_unique<BALModel>(), parameters);
    default:
      util::fatal("not implemented");
  }
  ORVANDEL_CHECK_CODE(count == model->parameterCount(), 29);
  return model;
}

std::unique_ptr<Camera::Model> Camera::Model::fromTrackerCamera(
    const odometry::SlamParameters &parameters, std::shared_ptr<const tracker::Camera> camera) {
  switch (parameters.slamCameraModel) {
    case 0:
      return std::make_unique<WrappedModel<NormalizedModel>>(std::move(camera));
    case 1: {
      const double identity[4] = {1.0, 1.0, 0.0, 0.0};
      return withParameters(
          std::make_unique<WrappedModel<NormalizedPinholeModel>>(std::move(camera)), identity);
    }
    case 2: {
      const double identity[3] = {1.0, 0.0, 0.0};
      return withParameters(std::make_unique<WrappedModel<NormalizedBALModel>>(std::move(camera)),
                            identity);
    }
    default:
      util::fatal("not supported");
  }
}

Camera::Camera(const Camera &other) : id(other.id), pose(other.pose) {
  if (other.model) {
    model = Model::create(other.model->type(), other.model->parameters(),
                          other.model->parameterCount());
  }
}

Camera &Camera::operator=(const Camera &other) {
  if (this == &other) return *this;
  id = other.id;
  pose = other.pose;
  model.reset();
  if (other.model) {
    model = Model::create(other.model->type(), other.model->parameters(),
                          other.model->parameterCount());
  }
  return *this;
}

}  // namespace slam
