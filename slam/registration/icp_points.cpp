/*
 * Implements the two IcpPoints edits, joining clouds and selecting points by index, keeping each
 * present descriptor column-aligned with positions by rebuilding every matrix.
 */
#include "slam/registration/icp_points.h"

namespace slam {
namespace {

Eigen::Matrix3Xf concatenated(const Eigen::Matrix3Xf &a, const Eigen::Matrix3Xf &b) {
  Eigen::Matrix3Xf out(3, a.cols() + b.cols());
  out << a, b;
  return out;
}

Eigen::Matrix3Xf selected(const Eigen::Matrix3Xf &m, const std::vector<Eigen::Index> &columns) {
  Eigen::Matrix3Xf out(3, static_cast<Eigen::Index>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out.col(static_cast<Eigen::Index>(i)) = m.col(columns[i]);
  }
  return out;
}

}  // namespace

void IcpPoints::append(const IcpPoints &other) {
  // An empty cloud also takes the other's flags, so its descriptors survive.
  if (empty()) {
    *this = other;
    return;
  }
  if (other.empty()) return;
  positions = concatenated(positions, other.positions);
  hasNormals = hasNormals && other.hasNormals;
  // A dropped descriptor is cleared; 10 points with normals plus 5 without give 15 positions, no
  // normals.
  normals = hasNormals ? concatenated(normals, other.normals) : Eigen::Matrix3Xf();
  hasObservationDirections = hasObservationDirections && other.hasObservationDirections;
  observationDirections = hasObservationDirections
                              ? concatenated(observationDirections, other.observationDirections)
                              : Eigen::Matrix3Xf();
}

// Indices must lie in 0..size()-1; a repeated index copies that point twice.
void IcpPoints::keepColumns(const std::vector<Eigen::Index> &columns) {
  positions = selected(positions, columns);
  if (hasNormals) normals = selected(normals, columns);
  if (hasObservationDirections) observationDirections = selected(observationDirections, columns);
}

}  // namespace slam
