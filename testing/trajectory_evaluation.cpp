/*
 * Scores an estimated pose sequence against a truth sequence. pair() matches each estimate time to
 * the truth interpolated around it, and evaluateTrajectory then fits a yaw-and-translation or
 * rigid alignment to the paired positions. From that it computes absolute position,
 * whole-orientation and tilt errors, plus relative pose errors over the requested path distances
 * and times. Both inputs must have strictly increasing times, or pairing throws. The relative
 * errors use the unaligned paired poses, and formatTrajectoryErrors turns the result into one line
 * per figure.
 */
#include "testing/trajectory_evaluation.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr double kDegrees = 180.0 / M_PI;

void checkPairs(const std::vector<Eigen::Vector3d> &estimate,
                const std::vector<Eigen::Vector3d> &truth) {
  if (estimate.size() != truth.size() || estimate.size() < 2) {
    throw std::invalid_argument("alignment needs two or more corresponding points");
  }
}

Eigen::Vector3d mean(const std::vector<Eigen::Vector3d> &points) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d &p : points) sum += p;
  // Only reached after checkPairs has ensured two or more points, so the division is never by
  // zero.
  return sum / static_cast<double>(points.size());
}

// The angle of a rotation, used as the size of an orientation error whatever its axis.
double angleOf(const Eigen::Matrix3d &rotation) { return Eigen::AngleAxisd(rotation).angle(); }

// Estimate poses paired with the truth interpolated at their times.
struct Paired {
  std::vector<PoseSample> estimate, truth;
};

void checkIncreasing(const std::vector<PoseSample> &samples, const char *name) {
  for (size_t k = 1; k < samples.size(); ++k) {
    // The negated test also rejects equal and NaN times, so every truth interval used for
    // interpolation has a positive length.
    if (!(samples[k].time > samples[k - 1].time)) {
      throw std::invalid_argument(std::string(name) + " times must increase");
    }
  }
}

Paired pair(const std::vector<PoseSample> &estimate, const std::vector<PoseSample> &truth,
            double maxGap) {
  checkIncreasing(estimate, "estimate");
  checkIncreasing(truth, "truth");
  Paired paired;
  size_t k = 0;  // truth[k].time <= t < truth[k + 1].time
  for (const PoseSample &e : estimate) {
    // Estimates outside the truth's time span are dropped, not extrapolated; an empty truth drops
    // them all.
    if (truth.empty() || e.time < truth.front().time || e.time > truth.back().time) continue;
    while (k + 1 < truth.size() && truth[k + 1].time <= e.time) ++k;
    // Starts as the truth pose at or just before e.time, and is kept unchanged when the times
    // match exactly or k is the last pose, so no gap check applies there.
    PoseSample t = truth[k];
    if (k + 1 < truth.size() && e.time > truth[k].time) {
      const PoseSample &a = truth[k], &b = truth[k + 1];
      // For example, truth at 5.0 s and 5.5 s with maxGap 0.25 skips an estimate at 5.2 s.
      if (b.time - a.time > maxGap) continue;
      // f lies in (0, 1): with a at 1.0 s, b at 1.4 s and the estimate at 1.1 s, f = 0.25, used
      // for both the linear position and the slerp.
      const double f = (e.time - a.time) / (b.time - a.time);
      t.time = e.time;
      t.position = (1.0 - f) * a.position + f * b.position;
      t.orientation = a.orientation.slerp(f, b.orientation);
    }
    // Both lists grow together, so equal indices always correspond.
    paired.estimate.push_back(e);
    paired.truth.push_back(t);
  }
  return paired;
}

// Cumulative path length of the truth at each paired pose.
std::vector<double> pathDistances(const std::vector<PoseSample> &truth) {
  // Each entry adds the straight step from the previous paired truth, e.g. positions (0,0,0),
  // (3,4,0), (3,4,1) give 0, 5, 6.
  std::vector<double> s(truth.size(), 0.0);
  for (size_t k = 1; k < truth.size(); ++k) {
    s[k] = s[k - 1] + (truth[k].position - truth[k - 1].position).norm();
  }
  return s;
}

Eigen::Matrix4d poseMatrix(const PoseSample &p) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = p.orientation.toRotationMatrix();
  m.topRightCorner<3, 1>() = p.position;
  return m;
}

// Pose pairs (i, j) with j the first pose at least `delta` further along
// (path distance or time) than i; the error of the relative motion
// (T_i^-1 T_j of the truth against that of the estimate).
RelativePoseError relativeError(const Paired &paired, const std::vector<double> &along,
                                bool overDistance, double delta) {
  RelativePoseError result;
  result.overDistance = overDistance;
  result.delta = delta;
  const size_t n = paired.truth.size();
  // The percentage always uses path along the truth, even when pairs are chosen by time.
  const std::vector<double> distance = pathDistances(paired.truth);
  double translationSquares = 0.0, rotationSquares = 0.0, percentSum = 0.0;
  int percentPairs = 0;  // pairs that moved: a percentage of no motion means nothing
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    // j never moves back because `along` never decreases, so the partner of i + 1 is no earlier
    // than that of i; max keeps j after i even for delta <= 0.
    j = std::max(j, i + 1);
    while (j < n && along[j] - along[i] < delta) ++j;
    // If no pose is far enough from i, none is far enough from a later i either, so the loop can
    // stop.
    if (j >= n) break;
    const Eigen::Matrix4d trueMotion =
        poseMatrix(paired.truth[i]).inverse() * poseMatrix(paired.truth[j]);
    const Eigen::Matrix4d estimatedMotion =
        poseMatrix(paired.estimate[i]).inverse() * poseMatrix(paired.estimate[j]);
    // Identity when the estimated motion equals the true one; a fixed transform applied to the
    // whole estimate cancels in T_i^-1 T_j. For example, a 10 % long stride gives 0.1 m over 1 m.
    const Eigen::Matrix4d error = trueMotion.inverse() * estimatedMotion;
    const double translation = error.topRightCorner<3, 1>().norm();
    translationSquares += translation * translation;
    const double rotation = angleOf(error.topLeftCorner<3, 3>());
    rotationSquares += rotation * rotation;
    const double travelled = distance[j] - distance[i];
    // Pairs with 1 mm or less of true path are left out of the percentage only, and still count in
    // the RMSEs.
    if (travelled > 1e-3) {
      percentSum += 100.0 * translation / travelled;
      ++percentPairs;
    }
    ++result.pairs;
  }
  // With no pair every figure stays 0, which the report prints as too short.
  if (result.pairs > 0) {
    result.translationRmse = std::sqrt(translationSquares / result.pairs);
    result.rotationRmseDegrees = std::sqrt(rotationSquares / result.pairs) * kDegrees;
    result.translationPercent = percentPairs > 0 ? percentSum / percentPairs : 0.0;
  }
  return result;
}

const char *alignmentName(TrajectoryAlignment kind) {
  switch (kind) {
    case TrajectoryAlignment::kNone:
      return "none";
    case TrajectoryAlignment::kYawAndTranslation:
      return "yaw and translation (4-DoF)";
    case TrajectoryAlignment::kRigid:
      return "rigid (SE(3))";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

}  // namespace

RigidAlignment alignYawAndTranslation(const std::vector<Eigen::Vector3d> &estimate,
                                      const std::vector<Eigen::Vector3d> &truth) {
  checkPairs(estimate, truth);
  const Eigen::Vector3d me = mean(estimate), mt = mean(truth);
  // With centred points e and g, sum g . Rz(theta) e = A cos(theta) + B sin(theta) + const,
  // which is largest at theta = atan2(B, A).
  double a = 0.0, b = 0.0;
  for (size_t k = 0; k < estimate.size(); ++k) {
    const Eigen::Vector3d e = estimate[k] - me, g = truth[k] - mt;
    // a sums horizontal dot products and b the z component of e x g; only x and y enter, so height
    // differences affect just the translation.
    a += g.x() * e.x() + g.y() * e.y();
    b += g.y() * e.x() - g.x() * e.y();
  }
  RigidAlignment alignment;
  // For example, truth equal to the estimate turned by +90 degrees gives a = 0 and b > 0, so the
  // angle is pi/2.
  alignment.rotation = Eigen::AngleAxisd(std::atan2(b, a), Eigen::Vector3d::UnitZ()).matrix();
  // Chosen so that the rotated estimate mean lands on the truth mean.
  alignment.translation = mt - alignment.rotation * me;
  return alignment;
}

RigidAlignment alignRigid(const std::vector<Eigen::Vector3d> &estimate,
                          const std::vector<Eigen::Vector3d> &truth) {
  checkPairs(estimate, truth);
  const Eigen::Vector3d me = mean(estimate), mt = mean(truth);
  // Kabsch: R = V diag(1, 1, det(V U^T)) U^T from the SVD of sum e g^T.
  Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
  for (size_t k = 0; k < estimate.size(); ++k) {
    h += (estimate[k] - me) * (truth[k] - mt).transpose();
  }
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
  // JacobiSVD orders singular values decreasingly, so flipping the last one turns a reflection
  // into the nearest proper rotation with determinant +1.
  d(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  RigidAlignment alignment;
  alignment.rotation = svd.matrixV() * d * svd.matrixU().transpose();
  alignment.translation = mt - alignment.rotation * me;
  return alignment;
}

TrajectoryErrors evaluateTrajectory(const std::vector<PoseSample> &estimate,
                                    const std::vector<PoseSample> &truth,
                                    const EvaluationOptions &options) {
  Paired paired = pair(estimate, truth, options.maxTruthGap);
  const size_t n = paired.truth.size();
  // Pairing can drop every pose (disjoint times or wide gaps), so the count is checked after
  // pairing, not on the inputs.
  if (n < 2) throw std::runtime_error("fewer than two estimated poses lie within the truth");

  TrajectoryErrors errors;
  errors.poses = static_cast<int>(n);
  errors.duration = paired.truth.back().time - paired.truth.front().time;
  const std::vector<double> distance = pathDistances(paired.truth);
  errors.pathLength = distance.back();
  errors.alignmentKind = options.alignment;

  std::vector<Eigen::Vector3d> e(n), g(n);
  for (size_t k = 0; k < n; ++k) {
    e[k] = paired.estimate[k].position;
    g[k] = paired.truth[k].position;
  }
  // kNone keeps the default identity alignment, so the errors below use the raw estimate.
  if (options.alignment == TrajectoryAlignment::kYawAndTranslation) {
    errors.alignment = alignYawAndTranslation(e, g);
  } else if (options.alignment == TrajectoryAlignment::kRigid) {
    errors.alignment = alignRigid(e, g);
  }

  std::vector<double> distances(n);
  double squares = 0.0, sum = 0.0, rotationSquares = 0.0, tiltSquares = 0.0;
  // Turns each estimated orientation into the truth's world, matching how the positions are
  // mapped.
  const Eigen::Quaterniond alignRotation(errors.alignment.rotation);
  for (size_t k = 0; k < n; ++k) {
    distances[k] = (errors.alignment.apply(e[k]) - g[k]).norm();
    squares += distances[k] * distances[k];
    sum += distances[k];
    const Eigen::Matrix3d estimated =
        (alignRotation * paired.estimate[k].orientation).toRotationMatrix();
    const Eigen::Matrix3d actual = paired.truth[k].orientation.toRotationMatrix();
    const double rotation = angleOf(actual.transpose() * estimated);
    rotationSquares += rotation * rotation;
    // Gravity's direction in the body frame: the world's vertical, rotated in.
    const Eigen::Vector3d upEstimated = estimated.row(2).transpose();
    const Eigen::Vector3d upTrue = actual.row(2).transpose();
    const double tilt = std::atan2(upEstimated.cross(upTrue).norm(), upEstimated.dot(upTrue));
    tiltSquares += tilt * tilt;
    errors.tiltMaxDegrees = std::max(errors.tiltMaxDegrees, tilt * kDegrees);
  }
  errors.ateRmse = std::sqrt(squares / n);
  errors.ateMean = sum / n;
  errors.ateMax = *std::max_element(distances.begin(), distances.end());
  // nth_element reorders distances, which is why the max is taken first; for even n it picks the
  // upper middle value, e.g. the third smallest for n = 4.
  std::nth_element(distances.begin(), distances.begin() + n / 2, distances.end());
  errors.ateMedian = distances[n / 2];
  // A truth that never moves leaves the percentage at 0 instead of dividing by zero.
  errors.atePercent = errors.pathLength > 0.0 ? 100.0 * errors.ateRmse / errors.pathLength : 0.0;
  errors.rotationRmseDegrees = std::sqrt(rotationSquares / n) * kDegrees;
  errors.tiltRmseDegrees = std::sqrt(tiltSquares / n) * kDegrees;

  std::vector<double> times(n);
  for (size_t k = 0; k < n; ++k) times[k] = paired.truth[k].time;
  // Distance deltas go first and time deltas after, the order the header promises for `relative`.
  for (double d : options.rpeDistances) {
    errors.relative.push_back(relativeError(paired, distance, true, d));
  }
  for (double t : options.rpeTimes)
    errors.relative.push_back(relativeError(paired, times, false, t));
  return errors;
}

TrajectoryErrors evaluateTumFiles(const std::string &estimatePath, const std::string &truthPath,
                                  const EvaluationOptions &options) {
  return evaluateTrajectory(readTumFile(estimatePath), readTumFile(truthPath), options);
}

std::string formatTrajectoryErrors(const TrajectoryErrors &errors) {
  std::string text;
  char line[256];
  // Appends whatever the last snprintf left in line, so each snprintf must be followed by add;
  // snprintf truncates anything beyond 256 characters.
  const auto add = [&]() { text += line; };
  std::snprintf(line, sizeof(line), "poses: %d over %.2f s, path length %.2f m\n", errors.poses,
                errors.duration, errors.pathLength);
  add();
  const Eigen::Matrix3d &r = errors.alignment.rotation;
  const Eigen::Vector3d &t = errors.alignment.translation;
  std::snprintf(line, sizeof(line),
                "alignment: %s, rotation %.3f deg (yaw %.3f deg), translation %.4f %.4f %.4f m\n",
                alignmentName(errors.alignmentKind), angleOf(r) * kDegrees,
                std::atan2(r(1, 0), r(0, 0)) * kDegrees, t.x(), t.y(), t.z());
  add();
  std::snprintf(line, sizeof(line), "ATE RMSE: %.4f m (%.3f %% of %.2f m path)\n", errors.ateRmse,
                errors.atePercent, errors.pathLength);
  add();
  std::snprintf(line, sizeof(line), "ATE mean %.4f m, median %.4f m, max %.4f m\n", errors.ateMean,
                errors.ateMedian, errors.ateMax);
  add();
  std::snprintf(line, sizeof(line), "roll/pitch (tilt) error: RMSE %.3f deg, max %.3f deg\n",
                errors.tiltRmseDegrees, errors.tiltMaxDegrees);
  add();
  std::snprintf(line, sizeof(line), "orientation error: RMSE %.3f deg\n",
                errors.rotationRmseDegrees);
  add();
  for (const RelativePoseError &rpe : errors.relative) {
    // A delta longer than the paired trajectory leaves no pairs, so only the delta and its unit
    // are printed.
    if (rpe.pairs == 0) {
      std::snprintf(line, sizeof(line), "RPE over %g %s: trajectory too short\n", rpe.delta,
                    rpe.overDistance ? "m" : "s");
    } else {
      std::snprintf(line, sizeof(line),
                    "RPE over %g %s: translation RMSE %.4f m (%.3f %% of the path between), "
                    "rotation RMSE %.3f deg, %d pairs\n",
                    rpe.delta, rpe.overDistance ? "m" : "s", rpe.translationRmse,
                    rpe.translationPercent, rpe.rotationRmseDegrees, rpe.pairs);
    }
    add();
  }
  return text;
}

}  // namespace testing_support
