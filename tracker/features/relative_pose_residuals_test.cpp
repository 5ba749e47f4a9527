#include "tracker/features/relative_pose_residuals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tracker {
namespace {

// Points of a random scene with awkward values mixed in: zeros of both
// signs, denormals, huge and non-finite coordinates, exact copies and the
// squared norm of (u, v, 1) as the estimator prepares it.
struct Points {
  std::vector<double> x, y, u, v, norms;
};

Points makePoints(std::mt19937 &rng, std::size_t n) {
  std::uniform_real_distribution<double> coordinate(-0.8, 0.8);
  const double special[] = {0.0,
                            -0.0,
                            std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::min(),
                            1e200,
                            -1e-200,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  Points p;
  for (std::size_t i = 0; i < n; ++i) {
    double c[4];
    for (double &value : c) value = coordinate(rng);
    if (i % 5 == 3) c[i % 4] = special[(i / 5) % 9];
    if (i % 11 == 7 && i > 0) {
      c[0] = p.x.back(), c[1] = p.y.back(), c[2] = p.u.back(), c[3] = p.v.back();
    }
    p.x.push_back(c[0]);
    p.y.push_back(c[1]);
    p.u.push_back(c[2]);
    p.v.push_back(c[3]);
    p.norms.push_back((c[2] * c[2] + c[3] * c[3]) + 1.0);
  }
  return p;
}

// A model's entries, R and E column-major as the residuals read them.
struct Model {
  double rotation[9], essential[9], translation[3];
  RelativePoseView view() const { return {rotation, essential, translation}; }
};

// A rotation about an axis with E = [t]x R, and variants with signed zeros,
// a zero model and one with a non-finite entry.
std::vector<Model> makeModels() {
  std::vector<Model> models;
  const double angle = 0.2, c = std::cos(angle), s = std::sin(angle);
  Model m{};
  const double rotation[9] = {c, 0.0, s, 0.0, 1.0, 0.0, -s, 0.0, c};  // row-major
  const double t[3] = {0.6, -0.48, 0.64};
  const double skew[9] = {0.0, -t[2], t[1], t[2], 0.0, -t[0], -t[1], t[0], 0.0};
  for (int i = 0; i < 3; ++i) {
    m.translation[i] = t[i];
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += skew[3 * i + k] * rotation[3 * k + j];
      m.rotation[i + 3 * j] = rotation[3 * i + j];
      m.essential[i + 3 * j] = sum;
    }
  }
  models.push_back(m);
  Model behind = m;
  for (double &value : behind.translation) value = -value;
  models.push_back(behind);
  Model zeros = m;
  zeros.rotation[1] = zeros.rotation[3] = -0.0;
  zeros.essential[0] = -0.0;
  models.push_back(zeros);
  models.push_back(Model{});
  Model nonFinite = m;
  nonFinite.essential[4] = std::numeric_limits<double>::infinity();
  models.push_back(nonFinite);
  return models;
}

using Kernel = bool (*)(const RelativePoseView &, const double *, const double *, const double *,
                        const double *, const double *, std::size_t, double *);

// Every count from 0 to 38 (whole quads, pairs and a last single) and three starting offsets
// (aligned and not): the kernel's residuals are the baseline's bit for bit.
void expectBaselineBits(Kernel kernel) {
  std::mt19937 rng(23);
  const Points points = makePoints(rng, 40);
  for (const Model &stored : makeModels()) {
    const RelativePoseView model = stored.view();
    for (std::size_t offset : {0, 1, 3}) {
      for (std::size_t n = 0; n + offset <= 38; ++n) {
        std::vector<double> expected(n + 1, -1.0), actual(n + 1, -1.0);
        relativePoseResidualsBaseline(model, points.x.data() + offset, points.y.data() + offset,
                                      points.u.data() + offset, points.v.data() + offset,
                                      points.norms.data() + offset, n, expected.data());
        ASSERT_TRUE(kernel(model, points.x.data() + offset, points.y.data() + offset,
                           points.u.data() + offset, points.v.data() + offset,
                           points.norms.data() + offset, n, actual.data()));
        ASSERT_EQ(std::memcmp(expected.data(), actual.data(), (n + 1) * sizeof(double)), 0)
            << "offset " << offset << " n " << n;
      }
    }
  }
}

TEST(RelativePoseResidualsTest, AvxGivesTheBaselineBits) {
  double probe = 0.0;
  if (!relativePoseResidualsAvx(Model{}.view(), &probe, &probe, &probe, &probe, &probe, 0,
                                &probe)) {
    GTEST_SKIP() << "this processor has no AVX";
  }
  expectBaselineBits(relativePoseResidualsAvx);
}

TEST(RelativePoseResidualsTest, Avx512VlGivesTheBaselineBits) {
  double probe = 0.0;
  if (!relativePoseResidualsAvx512Vl(Model{}.view(), &probe, &probe, &probe, &probe, &probe, 0,
                                     &probe)) {
    GTEST_SKIP() << "this processor has no AVX-512VL";
  }
  expectBaselineBits(relativePoseResidualsAvx512Vl);
}

TEST(RelativePoseResidualsTest, DispatchGivesTheBaselineBits) {
  expectBaselineBits([](const RelativePoseView &model, const double *x, const double *y,
                        const double *u, const double *v, const double *norms, std::size_t n,
                        double *residuals) {
    relativePoseResiduals(model, x, y, u, v, norms, n, residuals);
    return true;
  });
}

}  // namespace
}  // namespace tracker
