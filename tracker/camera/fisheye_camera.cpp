// Kannala-Brandt cameras: the four-coefficient equidistant fisheye and the
// eighteen-coefficient generic model with asymmetric radial and tangential
// terms. Both map the angle theta between a ray and the optical axis to a
// distorted radius in the normalised image plane.

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "tracker/camera/camera_base.h"
#include "util/logging.h"

namespace tracker {
namespace {

constexpr int kTableSize = 50;

class FisheyeCamera : public CameraBase {
 public:
  FisheyeCamera(const CameraModelDefinition &definition, int width, int height, double fov)
      : CameraBase(definition, width, height) {
    const std::vector<double> &c = definition.distortionCoefficients;
    // None or one coefficient means no distortion. Two or three cannot be
    // completed to k1..k4 without guessing, so they are refused rather than
    // read past the list.
    ORVANDEL_CHECK(c.size() <= 1 || c.size() >= 4);
    distorted = c.size() > 1;
    if (distorted) {
      k1 = c[0];
      k2 = c[1];
      k3 = c[2];
      k4 = c[3];
    }
    thetaMax = halfFovRadians(fov);
    thetadMax = distort(thetaMax);
    if (distorted) {
      // Starting points for the inversion: the solution at the middle of each
      // of 50 equal slices of [0, thetad_max], each solve starting from the
      // previous solution advanced by one slice.
      const double step = thetadMax / kTableSize;
      double guess = 0.0;
      table.resize(kTableSize);
      for (int i = 0; i < kTableSize; ++i) {
        table[i] = undistort((i + 0.5) * step, guess);
        guess = table[i] + step;
      }
    }
  }

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    const Eigen::Vector2d n = normalize(pixel);
    const double thetad = n.norm();
    if (thetad == 0.0) {
      ray = Eigen::Vector3d(0.0, 0.0, 1.0);
      return true;
    }
    const Eigen::Vector2d direction = n / thetad;
    double theta = thetad;
    bool success = true;
    if (!(thetad <= thetadMax)) {
      success = false;
      theta = thetaMax;
    } else if (distorted) {
      const int index = std::min(kTableSize - 1, static_cast<int>(kTableSize * thetad / thetadMax));
      theta = undistort(thetad, table[index]);
      if (theta < 0.0) {
        util::warn("undistort() did not converge.\n");
        theta = thetad;
      }
    }
    const double s = std::sin(theta);
    ray = Eigen::Vector3d(s * direction.x(), s * direction.y(), std::cos(theta));
    return success;
  }

  bool isValidPixel(const Eigen::Vector2d &pixel) const override {
    Eigen::Vector3d ray;
    return CameraBase::isValidPixel(pixel) && pixelToRay(pixel, ray);
  }

  bool rayToPixel(const Eigen::Vector3d &p, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    if (!(p.z() > 0.0)) return false;
    const double rho2 = p.x() * p.x() + p.y() * p.y();
    const double rho = std::sqrt(rho2);
    // atan2 is the same angle as acos(Z / |p|), accurate also near the axis.
    const double theta = std::atan2(rho, p.z());
    if (theta > thetaMax) return false;
    const double thetad = distort(theta);
    Eigen::Vector2d c = Eigen::Vector2d::Zero();
    if (rho > 0.0) c = Eigen::Vector2d(p.x(), p.y()) / rho;
    pixel = Eigen::Vector2d(fx() * thetad * c.x() + ppx(), fy() * thetad * c.y() + ppy());
    if (jacobian != nullptr) {
      Eigen::Matrix<double, 2, 3> J;
      if (rho > 0.0) {
        // thetad(theta) c with theta = atan2(rho, Z) and c = (X, Y) / rho.
        const double n2 = rho2 + p.z() * p.z();
        const Eigen::RowVector3d dtheta(p.x() * p.z() / (n2 * rho), p.y() * p.z() / (n2 * rho),
                                        -rho / n2);
        const double rho3 = rho2 * rho;
        Eigen::Matrix<double, 2, 3> dc;
        dc << p.y() * p.y() / rho3, -p.x() * p.y() / rho3, 0.0,  //
            -p.x() * p.y() / rho3, p.x() * p.x() / rho3, 0.0;
        J = derivative(theta) * c * dtheta + thetad * dc;
      } else {
        // On the axis the direction has no derivative; the limit is the
        // perspective one, (X, Y) / Z scaled by thetad'(0) = 1.
        J << 1.0 / p.z(), 0.0, 0.0,  //
            0.0, 1.0 / p.z(), 0.0;
      }
      *jacobian = Eigen::Vector2d(fx(), fy()).asDiagonal() * J;
    }
    return true;
  }

  CameraModelDefinition getModelDefinition() const override {
    return makeDefinition(CameraModel::KANNALA_BRANDT, {k1, k2, k3, k4});
  }

 private:
  // thetad = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8).
  double distort(double theta) const {
    if (!distorted) return theta;
    const double t2 = theta * theta;
    return theta * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
  }

  double derivative(double theta) const {
    if (!distorted) return 1.0;
    const double t2 = theta * theta;
    return 1.0 + t2 * (3.0 * k1 + t2 * (5.0 * k2 + t2 * (7.0 * k3 + t2 * 9.0 * k4)));
  }

  // The angle whose distorted angle is thetad, by Newton's method from the
  // guess; -1 when 20 steps do not bring the step below 0.01 pixel.
  double undistort(double thetad, double guess) const {
    const double tolerance = 0.01 / getFocalLength();
    double theta = guess;
    for (int step = 0; step < 20; ++step) {
      const double delta = (distort(theta) - thetad) / derivative(theta);
      theta -= delta;
      if (std::abs(delta) < tolerance) return std::max(theta, 0.0);
    }
    return -1.0;
  }

  bool distorted = false;
  double k1 = 0.0, k2 = 0.0, k3 = 0.0, k4 = 0.0;
  std::vector<double> table;
  double thetaMax;
  double thetadMax;
};

// The generic model: radius r(theta, phi) and tangential offset t(theta, phi),
// (xd, yd) = r (cos phi, sin phi) + t (-sin phi, cos phi), where (x, y) are the
// first two components of the unit ray, theta = acos(z) and phi its azimuth.
class FullKannalaBrandtCamera : public CameraBase {
 public:
  FullKannalaBrandtCamera(const CameraModelDefinition &definition, int width, int height,
                          double fov)
      : CameraBase(definition, width, height) {
    ORVANDEL_CHECK(definition.distortionCoefficients.size() == 18);
    for (int i = 0; i < 18; ++i) c[i] = definition.distortionCoefficients[i];
    thetaMax = halfFovRadians(fov);
  }

  bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
    Eigen::Vector2d x;
    if (!solve(normalize(pixel), x)) return false;
    ray = Eigen::Vector3d(x.x(), x.y(), std::sqrt(1.0 - x.squaredNorm()));
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d &pixel) const override {
    Eigen::Vector2d x;
    return CameraBase::isValidPixel(pixel) && solve(normalize(pixel), x);
  }

  bool rayToPixel(const Eigen::Vector3d &p, Eigen::Vector2d &pixel,
                  Jacobian *jacobian) const override {
    if (!(p.z() > 0.0)) return false;
    const double length = p.norm();
    if (!(length > 0.0)) return false;
    const Eigen::Vector3d q = p / length;
    Eigen::Matrix2d Jd;
    Eigen::Vector2d xd;
    if (!distort(q.head<2>(), xd, Jd)) return false;
    pixel = Eigen::Vector2d(fx() * xd.x() + ppx(), fy() * xd.y() + ppy());
    if (jacobian != nullptr) {
      const Eigen::Matrix3d dqdp = (Eigen::Matrix3d::Identity() - q * q.transpose()) / length;
      *jacobian = Eigen::Vector2d(fx(), fy()).asDiagonal() * Jd * dqdp.topRows<2>();
    }
    return true;
  }

  CameraModelDefinition getModelDefinition() const override {
    return makeDefinition(CameraModel::KANNALA_BRANDT, std::vector<double>(c, c + 18));
  }

 private:
  // Solves distort(x) = target for the first two components x of the unit ray.
  bool solve(const Eigen::Vector2d &target, Eigen::Vector2d &x) const {
    if (newton(target, target, false, x)) return true;
    // Starting from the normalised point itself only works while it lies in
    // the unit disc of ray components, i.e. up to about 57 degrees off the
    // axis (a normalised radius of 1 is about 1 rad), and Newton steps near the
    // rim can overshoot it. Valid wide-angle pixels are refused that way, so
    // they get a second attempt from the equidistant guess (radius = angle),
    // with steps shortened until they stay inside the model's domain.
    const double radius = target.norm();
    if (!(radius > 0.0) || !std::isfinite(radius)) return false;
    // Kept clear of the rim, where the ray components lose the angle's precision.
    const double theta = std::min(radius, 0.99 * std::min(thetaMax, 0.5 * M_PI));
    return newton(target, std::sin(theta) * target / radius, true, x);
  }

  // Newton's method on distort(x) = target from `start`: each step adds
  // J^-1 e with e = target - distort(x); the iteration ends once |e|^2 before a
  // step is at most (1e-5)^2, or after 100 steps. False on a failed
  // evaluation, a near-singular Jacobian or a solution outside the unit disc.
  // `damped` halves steps that would leave the domain, gives up when a step
  // does not shrink the residual, and asks for convergence.
  bool newton(const Eigen::Vector2d &target, const Eigen::Vector2d &start, bool damped,
              Eigen::Vector2d &x) const {
    constexpr double kTolerance = 1.0000000000000002e-10;
    x = start;
    Eigen::Vector2d d;
    Eigen::Matrix2d J;
    if (!distort(x, d, J)) return false;
    bool converged = false;
    double previous = std::numeric_limits<double>::infinity();
    int shortened = 0;
    for (int step = 0; step < 100 && !converged; ++step) {
      const double det = J.determinant();
      if (!(std::abs(det) >= 1e-5)) return false;
      const Eigen::Vector2d e = target - d;
      converged = e.squaredNorm() <= kTolerance;
      // Near a solution every step shrinks the residual; a step that does not
      // means the iteration is stuck at the edge of the domain.
      if (damped && !converged && !(e.squaredNorm() < previous)) return false;
      previous = e.squaredNorm();
      Eigen::Vector2d delta = J.inverse() * e;
      Eigen::Vector2d next = x + delta;
      Eigen::Vector2d nextD;
      Eigen::Matrix2d nextJ;
      bool evaluated = distort(next, nextD, nextJ);
      if (damped && !evaluated) {
        // A solution inside the domain is reached after a few shortened
        // steps; more in a row mean the iteration is pressed against the
        // edge towards a point beyond the model's reach.
        if (++shortened > 5) return false;
        for (int halving = 0; !evaluated && halving < 40; ++halving) {
          delta *= 0.5;
          next = x + delta;
          evaluated = distort(next, nextD, nextJ);
        }
      } else {
        shortened = 0;
      }
      x = next;
      if (!evaluated) {
        // The plain iteration would fail at its next evaluation; after its
        // last step only the unit-disc test below remains.
        if (damped || (!converged && step + 1 < 100)) return false;
        break;
      }
      d = nextD;
      J = nextJ;
    }
    if (damped && !converged) return false;
    return x.squaredNorm() <= 1.0;
  }

  bool distort(const Eigen::Vector2d &x, Eigen::Vector2d &xd, Eigen::Matrix2d &J) const {
    const double rho2 = x.squaredNorm();
    if (!(rho2 <= 1.0)) return false;
    const double z = std::sqrt(1.0 - rho2);
    const double theta = std::acos(z);
    if (theta > thetaMax || z == 0.0) return false;
    const double rho = std::sqrt(rho2);
    if (rho < 1e-6) {
      xd = x;
      J.setIdentity();
      return true;
    }
    const double k1 = c[0], k2 = c[1], k3 = c[2], k4 = c[3], l1 = c[4], l2 = c[5], l3 = c[6],
                 m1 = c[7], m2 = c[8], m3 = c[9], i1 = c[10], i2 = c[11], i3 = c[12], i4 = c[13],
                 j1 = c[14], j2 = c[15], j3 = c[16], j4 = c[17];
    const double cp = x.x() / rho, sp = x.y() / rho;
    const double c2p = 1.0 - 2.0 * sp * sp, s2p = 2.0 * sp * cp;
    const double t = theta, t2 = t * t;

    // Radial: polynomial in theta plus an azimuth-modulated term.
    const double radialPoly = t * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
    const double dRadialPoly =
        1.0 + t2 * (3.0 * k1 + t2 * (5.0 * k2 + t2 * (7.0 * k3 + 9.0 * t2 * k4)));
    const double lPoly = t * (l1 + t2 * (l2 + t2 * l3));
    const double dlPoly = l1 + t2 * (3.0 * l2 + 5.0 * t2 * l3);
    const double A = i1 * cp + i2 * sp + i3 * c2p + i4 * s2p;
    const double dA = -i1 * sp + i2 * cp - 2.0 * i3 * s2p + 2.0 * i4 * c2p;
    // Tangential.
    const double mPoly = t * (m1 + t2 * (m2 + t2 * m3));
    const double dmPoly = m1 + t2 * (3.0 * m2 + 5.0 * t2 * m3);
    const double B = j1 * cp + j2 * sp + j3 * c2p + j4 * s2p;
    const double dB = -j1 * sp + j2 * cp - 2.0 * j3 * s2p + 2.0 * j4 * c2p;

    const double r = radialPoly + lPoly * A;
    const double rTheta = dRadialPoly + dlPoly * A, rPhi = lPoly * dA;
    const double tg = mPoly * B;
    const double tTheta = dmPoly * B, tPhi = mPoly * dB;

    xd = Eigen::Vector2d(r * cp - tg * sp, r * sp + tg * cp);
    Eigen::Matrix2d dPolar;  // d(xd, yd) / d(theta, phi)
    dPolar << rTheta * cp - tTheta * sp, rPhi * cp - r * sp - tPhi * sp - tg * cp,  //
        rTheta * sp + tTheta * cp, rPhi * sp + r * cp + tPhi * cp - tg * sp;
    // theta = asin(rho) so d theta / d rho = 1 / z; phi = atan2(y, x).
    Eigen::Matrix2d dAngles;    // d(theta, phi) / d(x, y)
    dAngles << cp / z, sp / z,  //
        -sp / rho, cp / rho;
    J = dPolar * dAngles;
    return true;
  }

  double c[18];  // k1..k4, l1..l3, m1..m3, i1..i4, j1..j4
  double thetaMax;
};

}  // namespace

std::unique_ptr<Camera> buildFisheyeCamera(const CameraModelDefinition &definition, int width,
                                           int height, double fov) {
  return std::make_unique<FisheyeCamera>(definition, width, height, fov);
}

std::unique_ptr<Camera> buildFullKannalaBrandtCamera(const CameraModelDefinition &definition,
                                                     int width, int height, double fov) {
  return std::make_unique<FullKannalaBrandtCamera>(definition, width, height, fov);
}

}  // namespace tracker
