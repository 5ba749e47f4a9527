#include "tracker/features/five_point.h"

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <limits>

namespace tracker {
namespace {

// The essential matrix is sought in the four-dimensional null space of the
// epipolar constraints, E = x X + y Y + z Z + W. The nine trace constraints
// 2 E E^T E - tr(E E^T) E = 0 and det(E) = 0 are ten cubic equations in
// (x, y, z). With the monomials in graded order, the ten cubic monomials are
// eliminated against the ten monomials of degree at most two; multiplying
// that basis by x then closes on itself, and the eigenvectors of this action
// matrix are the basis monomials evaluated at the (up to ten) solutions.

constexpr int kMonomials = 20;
constexpr int kBasis = 10;

struct Exponent {
  int x, y, z;
};

// 1, x, y, z, xx, xy, xz, yy, yz, zz, xxx, xxy, xxz, xyy, xyz, xzz, yyy, yyz, yzz, zzz
constexpr Exponent kExponents[kMonomials] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0},
                                             {1, 1, 0}, {1, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2},
                                             {3, 0, 0}, {2, 1, 0}, {2, 0, 1}, {1, 2, 0}, {1, 1, 1},
                                             {1, 0, 2}, {0, 3, 0}, {0, 2, 1}, {0, 1, 2}, {0, 0, 3}};

constexpr int monomialIndex(int x, int y, int z) {
  for (int i = 0; i < kMonomials; ++i) {
    if (kExponents[i].x == x && kExponents[i].y == y && kExponents[i].z == z) return i;
  }
  return -1;
}

// kProducts.index[i][j]: index of monomial i times monomial j, -1 above
// degree 3. Built at compile time, so that the products below are unrolled
// loops over constant indices.
struct ProductTable {
  int index[kMonomials][kMonomials] = {};
  constexpr ProductTable() {
    for (int i = 0; i < kMonomials; ++i) {
      for (int j = 0; j < kMonomials; ++j) {
        index[i][j] =
            monomialIndex(kExponents[i].x + kExponents[j].x, kExponents[i].y + kExponents[j].y,
                          kExponents[i].z + kExponents[j].z);
      }
    }
  }
};

constexpr ProductTable kProducts;

// A polynomial of degree at most 3; `terms` is the number of leading
// coefficients in use (4 for degree 1, 10 for degree 2), which keeps the
// products short.
struct Poly {
  std::array<double, kMonomials> c{};
  int terms = 1;
};

// The product of a polynomial with `A` terms and one with `B` terms (the
// term counts of the two are known at each call).
template <int A, int B>
Poly multiply(const Poly &a, const Poly &b) {
  Poly r;
  r.terms = (A == 4 && B == 4) ? 10 : kMonomials;
  for (int i = 0; i < A; ++i) {
    for (int j = 0; j < B; ++j) r.c[kProducts.index[i][j]] += a.c[i] * b.c[j];
  }
  return r;
}

Poly add(const Poly &a, const Poly &b, double sb = 1.0) {
  Poly r;
  r.terms = std::max(a.terms, b.terms);
  for (int i = 0; i < r.terms; ++i) r.c[i] = a.c[i] + sb * b.c[i];
  return r;
}

Poly scale(const Poly &a, double s) {
  Poly r = a;
  for (int i = 0; i < r.terms; ++i) r.c[i] *= s;
  return r;
}

}  // namespace

bool fivePointEssentialMatrices(const Eigen::Vector2d first[5], const Eigen::Vector2d second[5],
                                std::vector<Eigen::Matrix3d> *essentials) {
  essentials->clear();
  // (q, 1)^T E (p, 1) = sum q_i p_j E_ij: one row per correspondence over the
  // row-major entries of E. The null space of these five rows is the
  // orthogonal complement of their span: with the rows as the columns of
  // C = Q R (Householder QR, Q orthogonal 9x9), the last four columns of Q.
  // This is far cheaper than a full SVD and as accurate for a sample of rank
  // five; for a rank-deficient sample the four columns still lie in the (then
  // larger) null space, as the SVD's would.
  Eigen::Matrix<double, 9, 5> constraints;
  for (int k = 0; k < 5; ++k) {
    const Eigen::Vector3d p(first[k].x(), first[k].y(), 1.0);
    const Eigen::Vector3d q(second[k].x(), second[k].y(), 1.0);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) constraints(3 * i + j, k) = q(i) * p(j);
    }
  }
  const Eigen::HouseholderQR<Eigen::Matrix<double, 9, 5>> qr(constraints);
  const Eigen::Matrix<double, 9, 9> v = qr.householderQ();

  // E_ij as a polynomial: W + x X + y Y + z Z.
  Poly e[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Poly &p = e[i][j];
      p.terms = 4;
      p.c[0] = v(3 * i + j, 8);
      p.c[1] = v(3 * i + j, 5);
      p.c[2] = v(3 * i + j, 6);
      p.c[3] = v(3 * i + j, 7);
    }
  }

  Poly eet[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      eet[i][j] = multiply<4, 4>(e[i][0], e[j][0]);
      eet[i][j] = add(eet[i][j], multiply<4, 4>(e[i][1], e[j][1]));
      eet[i][j] = add(eet[i][j], multiply<4, 4>(e[i][2], e[j][2]));
    }
  }
  const Poly trace = add(add(eet[0][0], eet[1][1]), eet[2][2]);

  Eigen::Matrix<double, 10, kMonomials> equations;
  int row = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Poly sum = multiply<10, 4>(eet[i][0], e[0][j]);
      sum = add(sum, multiply<10, 4>(eet[i][1], e[1][j]));
      sum = add(sum, multiply<10, 4>(eet[i][2], e[2][j]));
      const Poly constraint = add(scale(sum, 2.0), multiply<10, 4>(trace, e[i][j]), -1.0);
      for (int k = 0; k < kMonomials; ++k) equations(row, k) = constraint.c[k];
      ++row;
    }
  }
  const Poly minor0 = add(multiply<4, 4>(e[1][1], e[2][2]), multiply<4, 4>(e[1][2], e[2][1]), -1.0);
  const Poly minor1 = add(multiply<4, 4>(e[1][0], e[2][2]), multiply<4, 4>(e[1][2], e[2][0]), -1.0);
  const Poly minor2 = add(multiply<4, 4>(e[1][0], e[2][1]), multiply<4, 4>(e[1][1], e[2][0]), -1.0);
  Poly det = multiply<4, 10>(e[0][0], minor0);
  det = add(det, multiply<4, 10>(e[0][1], minor1), -1.0);
  det = add(det, multiply<4, 10>(e[0][2], minor2));
  for (int k = 0; k < kMonomials; ++k) equations(row, k) = det.c[k];

  // cubic = -reduction * basis.
  const Eigen::Matrix<double, 10, 10> cubicBlock = equations.rightCols<10>();
  const Eigen::Matrix<double, 10, 10> basisBlock = equations.leftCols<10>();
  Eigen::FullPivLU<Eigen::Matrix<double, 10, 10>> lu(cubicBlock);
  if (!lu.isInvertible()) return false;
  const Eigen::Matrix<double, 10, 10> reduction = lu.solve(basisBlock);

  // Row i of the action matrix expresses x * basis_i in the basis.
  Eigen::Matrix<double, 10, 10> action = Eigen::Matrix<double, 10, 10>::Zero();
  for (int i = 0; i < kBasis; ++i) {
    const int product = monomialIndex(kExponents[i].x + 1, kExponents[i].y, kExponents[i].z);
    if (product < kBasis) {
      action(i, product) = 1.0;
    } else {
      action.row(i) = -reduction.row(product - kBasis);
    }
  }

  Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>> eigen(action, true);
  if (eigen.info() != Eigen::Success) return false;
  const auto values = eigen.eigenvalues();
  const auto vectors = eigen.eigenvectors();
  for (int k = 0; k < kBasis; ++k) {
    if (std::abs(values(k).imag()) > 1e-8 * std::max(1.0, std::abs(values(k).real()))) continue;
    const std::complex<double> one = vectors(0, k);
    if (std::abs(one) < 1e-12) continue;
    const double x = (vectors(1, k) / one).real();
    const double y = (vectors(2, k) / one).real();
    const double z = (vectors(3, k) / one).real();
    Eigen::Matrix<double, 9, 1> flat = x * v.col(5) + y * v.col(6) + z * v.col(7) + v.col(8);
    flat.normalize();
    Eigen::Matrix3d essential;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) essential(i, j) = flat(3 * i + j);
    }
    if (!essential.allFinite()) continue;
    essentials->push_back(essential);
  }
  return !essentials->empty();
}

void decomposeEssentialMatrix(const Eigen::Matrix3d &essential, Eigen::Matrix3d rotations[4],
                              Eigen::Vector3d translations[4]) {
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(essential, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  Eigen::Matrix3d v = svd.matrixV();
  if (u.determinant() < 0.0) u = -u;
  if (v.determinant() < 0.0) v = -v;
  Eigen::Matrix3d w;
  w << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  const Eigen::Matrix3d ra = u * w * v.transpose();
  const Eigen::Matrix3d rb = u * w.transpose() * v.transpose();
  const Eigen::Vector3d t = u.col(2);
  rotations[0] = ra;
  translations[0] = t;
  rotations[1] = ra;
  translations[1] = -t;
  rotations[2] = rb;
  translations[2] = t;
  rotations[3] = rb;
  translations[3] = -t;
}

double squaredSampsonDistance(const Eigen::Matrix3d &essential, const Eigen::Vector2d &first,
                              const Eigen::Vector2d &second) {
  const Eigen::Vector3d p(first.x(), first.y(), 1.0);
  const Eigen::Vector3d q(second.x(), second.y(), 1.0);
  const Eigen::Vector3d ep = essential * p;
  const Eigen::Vector3d etq = essential.transpose() * q;
  const double numerator = q.dot(ep);
  const double denominator =
      ep.x() * ep.x() + ep.y() * ep.y() + etq.x() * etq.x() + etq.y() * etq.y();
  if (!(denominator > 0.0)) return std::numeric_limits<double>::max();
  return numerator * numerator / denominator;
}

bool inFrontOfBothCameras(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation,
                          const Eigen::Vector2d &first, const Eigen::Vector2d &second) {
  // Depths d1, d2 of d2 q = d1 R p + t in the least-squares sense.
  const Eigen::Vector3d a = rotation * Eigen::Vector3d(first.x(), first.y(), 1.0);
  const Eigen::Vector3d b(second.x(), second.y(), 1.0);
  Eigen::Matrix<double, 3, 2> m;
  m.col(0) = a;
  m.col(1) = -b;
  const Eigen::Matrix2d normal = m.transpose() * m;
  const double determinant = normal.determinant();
  if (std::abs(determinant) < 1e-14) return false;
  const Eigen::Vector2d depths = normal.inverse() * (m.transpose() * -translation);
  return depths(0) > 0.0 && depths(1) > 0.0;
}

bool RelativePoseEstimator::estimateModel(const std::vector<FeatureCorrespondence> &data,
                                          std::vector<RelativePose> *models) const {
  models->clear();
  if (data.size() < 5) return false;
  Eigen::Vector2d first[5];
  Eigen::Vector2d second[5];
  for (int i = 0; i < 5; ++i) {
    first[i] = data[i].first;
    second[i] = data[i].second;
  }
  if (!fivePointEssentialMatrices(first, second, &essentials_)) return false;
  for (const Eigen::Matrix3d &essential : essentials_) {
    Eigen::Matrix3d rotations[4];
    Eigen::Vector3d translations[4];
    decomposeEssentialMatrix(essential, rotations, translations);
    int best = 0;
    int bestCount = -1;
    for (int k = 0; k < 4; ++k) {
      int count = 0;
      for (int i = 0; i < 5; ++i) {
        if (inFrontOfBothCameras(rotations[k], translations[k], first[i], second[i])) ++count;
      }
      if (count > bestCount) {
        bestCount = count;
        best = k;
      }
    }
    RelativePose pose;
    pose.essential = essential;
    pose.rotation = rotations[best];
    pose.translation = translations[best];
    models->push_back(pose);
  }
  return !models->empty();
}

double RelativePoseEstimator::error(const FeatureCorrespondence &datum,
                                    const RelativePose &model) const {
  if (!inFrontOfBothCameras(model.rotation, model.translation, datum.first, datum.second)) {
    return std::numeric_limits<double>::max();
  }
  return squaredSampsonDistance(model.essential, datum.first, datum.second);
}

void RelativePoseEstimator::prepareData(const std::vector<FeatureCorrespondence> &data) const {
  const Eigen::Index n = static_cast<Eigen::Index>(data.size());
  // The columns only grow (to twice the need), so that estimations with
  // varying numbers of correspondences reuse the memory.
  if (first_.cols() < n) {
    for (Columns *columns : {&first_, &second_, &rotated_, &epipolarLines_, &transposedLines_}) {
      columns->resize(3, 2 * n);
    }
    for (Row *row : {&aa_, &ab_, &bb_, &at_, &bt_}) row->resize(2 * n);
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    const FeatureCorrespondence &c = data[static_cast<std::size_t>(i)];
    first_.col(i) << c.first.x(), c.first.y(), 1.0;
    second_.col(i) << c.second.x(), c.second.y(), 1.0;
  }
  preparedData_ = data.data();
  preparedSize_ = data.size();
}

void RelativePoseEstimator::residuals(const std::vector<FeatureCorrespondence> &data,
                                      const RelativePose &model,
                                      std::vector<double> *residuals) const {
  if (data.data() != preparedData_ || data.size() != preparedSize_) {
    Estimator::residuals(data, model, residuals);
    return;
  }
  const Eigen::Index n = static_cast<Eigen::Index>(data.size());
  residuals->resize(data.size());
  Eigen::Map<Row> out(residuals->data(), n);
  // Cheirality as in inFrontOfBothCameras(): with a = R p and b = q the
  // depths of d2 b = d1 a + t in the least-squares sense solve
  // [a.a, -a.b; -a.b, b.b] (d1, d2) = (-a.t, b.t); their signs are those of
  // the numerators of Cramer's rule, the determinant being positive.
  const auto first = first_.leftCols(n);
  const auto second = second_.leftCols(n);
  auto rotated = rotated_.leftCols(n);
  auto epipolarLines = epipolarLines_.leftCols(n);
  auto transposedLines = transposedLines_.leftCols(n);
  auto aa = aa_.head(n), ab = ab_.head(n), bb = bb_.head(n), at = at_.head(n), bt = bt_.head(n);
  const Eigen::Vector3d &t = model.translation;
  rotated.noalias() = model.rotation * first;
  aa = rotated.colwise().squaredNorm().array();
  bb = second.colwise().squaredNorm().array();
  ab = (rotated.array() * second.array()).colwise().sum();
  at = t.x() * rotated.row(0).array() + t.y() * rotated.row(1).array() +
       t.z() * rotated.row(2).array();
  bt =
      t.x() * second.row(0).array() + t.y() * second.row(1).array() + t.z() * second.row(2).array();
  // Squared Sampson distance: (q^T E p)^2 over the squared first two
  // entries of E p and E^T q.
  epipolarLines.noalias() = model.essential * first;
  transposedLines.noalias() = model.essential.transpose() * second;
  // Lazy expressions, evaluated once per column by the final assignment.
  const auto determinant = aa * bb - ab.square();
  const auto numerator = (second.array() * epipolarLines.array()).colwise().sum();
  const auto denominator = epipolarLines.topRows<2>().colwise().squaredNorm().array() +
                           transposedLines.topRows<2>().colwise().squaredNorm().array();
  const auto valid = determinant.abs() >= 1e-14 && (ab * bt - bb * at) > 0.0 &&
                     (aa * bt - ab * at) > 0.0 && denominator > 0.0;
  out = valid.select(numerator.square() / denominator, std::numeric_limits<double>::max());
}

}  // namespace tracker
