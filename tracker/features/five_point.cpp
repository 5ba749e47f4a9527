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

using Matrix10 = Eigen::Matrix<double, kBasis, kBasis>;

// The eigenvalues of [[a, b], [c, d]]: a real pair, or a complex pair
// (re, +-im).
void twoByTwoEigenvalues(double a, double b, double c, double d, double *re, double *im) {
  const double p = 0.5 * (a - d);
  const double discriminant = p * p + b * c;
  if (discriminant >= 0.0) {
    // d + p +- sqrt(discriminant), i.e. lambda - d has the roots w and
    // -b c / w (their product is -b c): w is the one without cancellation.
    const double w = p + std::copysign(std::sqrt(discriminant), p);
    re[0] = d + w;
    re[1] = w != 0.0 ? d - b * c / w : d;
    im[0] = im[1] = 0.0;
  } else {
    re[0] = re[1] = d + p;
    im[0] = std::sqrt(-discriminant);
    im[1] = -im[0];
  }
}

// The eigenvalues of an upper Hessenberg matrix (overwritten) by the
// Francis double-shift QR iteration. Only eigenvalues are wanted, so each
// step transforms just the active window, the rows and columns between the
// last negligible subdiagonal entry and the bottom of what is left. False
// when an eigenvalue takes more than 40 steps.
bool hessenbergEigenvalues(Matrix10 &h, double re[kBasis], double im[kBasis]) {
  constexpr int kMaxSteps = 40;
  const double epsilon = std::numeric_limits<double>::epsilon();
  double norm = 0.0;
  for (int j = 0; j < kBasis; ++j) {
    for (int i = 0; i <= std::min(j + 1, kBasis - 1); ++i) norm += std::abs(h(i, j));
  }
  int hi = kBasis - 1, steps = 0;
  while (hi >= 0) {
    // The window [low, hi]: its subdiagonal has no negligible entry.
    int low = hi;
    for (; low > 0; --low) {
      double scale = std::abs(h(low - 1, low - 1)) + std::abs(h(low, low));
      if (scale == 0.0) scale = norm;
      if (std::abs(h(low, low - 1)) < epsilon * scale) {
        h(low, low - 1) = 0.0;
        break;
      }
    }
    if (low == hi) {
      re[hi] = h(hi, hi);
      im[hi] = 0.0;
      hi -= 1;
      steps = 0;
      continue;
    }
    if (low == hi - 1) {
      twoByTwoEigenvalues(h(low, low), h(low, hi), h(hi, low), h(hi, hi), re + low, im + low);
      hi -= 2;
      steps = 0;
      continue;
    }
    if (++steps > kMaxSteps) return false;
    // The shifts are the roots of lambda^2 - s lambda + t: the eigenvalues
    // of the window's last 2x2 block, or now and then other ones that break
    // a cycle.
    double s, t;
    if (steps % 10 == 0) {
      const double w = std::abs(h(hi, hi - 1)) + std::abs(h(hi - 1, hi - 2));
      s = 1.5 * w;
      t = w * w;
    } else {
      s = h(hi - 1, hi - 1) + h(hi, hi);
      t = h(hi - 1, hi - 1) * h(hi, hi) - h(hi - 1, hi) * h(hi, hi - 1);
    }
    // The first column of (H - lambda1)(H - lambda2) on the window; a
    // reflector that maps it onto the first axis starts a bulge, which the
    // following reflectors chase down the subdiagonal.
    double x = h(low, low) * h(low, low) + h(low, low + 1) * h(low + 1, low) - s * h(low, low) + t;
    double y = h(low + 1, low) * (h(low, low) + h(low + 1, low + 1) - s);
    double z = h(low + 1, low) * h(low + 2, low + 1);
    for (int k = low; k <= hi - 2; ++k) {
      const double length = std::sqrt(x * x + y * y + z * z);
      if (length != 0.0) {
        // I - beta v v^T with v = (x - alpha, y, z) maps (x, y, z) to alpha e1.
        const double alpha = x > 0.0 ? -length : length;
        const double v0 = x - alpha;
        const double beta = 2.0 / (v0 * v0 + y * y + z * z);
        for (int j = std::max(low, k - 1); j <= hi; ++j) {
          const double w = beta * (v0 * h(k, j) + y * h(k + 1, j) + z * h(k + 2, j));
          h(k, j) -= w * v0;
          h(k + 1, j) -= w * y;
          h(k + 2, j) -= w * z;
        }
        if (k > low) h(k + 1, k - 1) = h(k + 2, k - 1) = 0.0;  // the chased bulge
        for (int i = low; i <= std::min(k + 3, hi); ++i) {
          const double w = beta * (h(i, k) * v0 + h(i, k + 1) * y + h(i, k + 2) * z);
          h(i, k) -= w * v0;
          h(i, k + 1) -= w * y;
          h(i, k + 2) -= w * z;
        }
      }
      x = h(k + 1, k);
      y = h(k + 2, k);
      if (k < hi - 2) z = h(k + 3, k);
    }
    // The last reflector acts on two rows only.
    const double length = std::sqrt(x * x + y * y);
    if (length != 0.0) {
      const double alpha = x > 0.0 ? -length : length;
      const double v0 = x - alpha;
      const double beta = 2.0 / (v0 * v0 + y * y);
      for (int j = hi - 2; j <= hi; ++j) {
        const double w = beta * (v0 * h(hi - 1, j) + y * h(hi, j));
        h(hi - 1, j) -= w * v0;
        h(hi, j) -= w * y;
      }
      h(hi, hi - 2) = 0.0;
      for (int i = low; i <= hi; ++i) {
        const double w = beta * (h(i, hi - 1) * v0 + h(i, hi) * y);
        h(i, hi - 1) -= w * v0;
        h(i, hi) -= w * y;
      }
    }
  }
  return true;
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

  // The eigenvalues of the action matrix are the x of the solutions; only
  // the real ones are wanted, and their eigenvectors need not be computed in
  // full (with them a general eigensolver took more than half of the
  // solver's time). The
  // eigenvector of x is the basis at the solution, (1, x, y, z, xx, xy, xz,
  // yy, yz, zz). Its first four rows only shift monomials (x 1 = x, x x = xx,
  // x y = xy, x z = xz); the last six, with x known, are linear in (y, z, yy,
  // yz, zz): six equations for five unknowns, solved by least squares.
  Matrix10 hessenberg = Eigen::HessenbergDecomposition<Matrix10>(action).matrixH();
  double re[kBasis], im[kBasis];
  if (!hessenbergEigenvalues(hessenberg, re, im)) return false;
  for (int k = 0; k < kBasis; ++k) {
    if (std::abs(im[k]) > 1e-8 * std::max(1.0, std::abs(re[k]))) continue;
    const double x = re[k];
    const double xx = x * x;
    // Row r is action row 4 + r times the eigenvector minus x times its entry
    // 4 + r, with the known entries (1, x, xx, and x times y and z) folded in.
    Eigen::Matrix<double, 6, 5> system;
    Eigen::Matrix<double, 6, 1> rightSide;
    for (int r = 0; r < 6; ++r) {
      const int i = 4 + r;
      const auto a = action.row(i);
      system(r, 0) = a(2) + x * a(5);
      system(r, 1) = a(3) + x * a(6);
      system(r, 2) = a(7);
      system(r, 3) = a(8);
      system(r, 4) = a(9);
      rightSide(r) = -(a(0) + x * a(1) + xx * a(4));
    }
    // x times the entries on the right: x xx (row 4), x xy, x xz, x yy,
    // x yz, x zz.
    rightSide(0) += xx * x;
    system(1, 0) -= xx;
    system(2, 1) -= xx;
    system(3, 2) -= x;
    system(4, 3) -= x;
    system(5, 4) -= x;
    const Eigen::Matrix<double, 5, 1> unknowns = system.householderQr().solve(rightSide);
    const double y = unknowns(0);
    const double z = unknowns(1);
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
