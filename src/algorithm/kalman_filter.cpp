/*
 * Runs a box filter in three steps on one KalmanState. initiate builds a state at rest from a
 * first measurement, predict advances the mean and covariance by any number of frames, and update
 * folds in a new measurement through a Cholesky solve. Every noise deviation except the aspect
 * ratio's scales with the state's current height, mean[3]. The covariance is a flat row-major
 * array, reached through the at helpers.
 */
#include "algorithm/kalman_filter.hpp"

#include <cmath>

namespace quenvara::algorithm {
namespace {

constexpr int kDim = 4;
constexpr int kState = 8;

// Row r, column c of the flat 8 x 8 array, e.g. (3, 3) is index 27.
double& at(KalmanCovariance& m, int r, int c) { return m[static_cast<std::size_t>(r * kState + c)]; }
double at(const KalmanCovariance& m, int r, int c) { return m[static_cast<std::size_t>(r * kState + c)]; }

}  // namespace

KalmanState KalmanFilter::initiate(const KalmanMeasurement& measurement) {
  KalmanState state;
  for (int i = 0; i < kDim; ++i) state.mean[static_cast<std::size_t>(i)] = measurement[static_cast<std::size_t>(i)];
  const double h = measurement[3];
  // Twice the per-frame position deviation and ten times the velocity one, since velocities start
  // at zero: h = 100 gives position variance 10^2 = 100 and velocity variance 6.25^2, about 39.
  const std::array<double, kState> std_dev = {
      2.0 * kStdWeightPosition * h,  2.0 * kStdWeightPosition * h, 1e-2, 2.0 * kStdWeightPosition * h,
      10.0 * kStdWeightVelocity * h, 10.0 * kStdWeightVelocity * h, 1e-5, 10.0 * kStdWeightVelocity * h};
  for (int i = 0; i < kState; ++i) at(state.covariance, i, i) = std_dev[static_cast<std::size_t>(i)] * std_dev[static_cast<std::size_t>(i)];
  return state;
}

void KalmanFilter::predict(KalmanState& state, double frames) {
  const double t = frames;
  // The noise uses the height from before this step moves it.
  const double h = state.mean[3];
  const std::array<double, kState> std_dev = {
      kStdWeightPosition * h, kStdWeightPosition * h, 1e-2, kStdWeightPosition * h,
      kStdWeightVelocity * h, kStdWeightVelocity * h, 1e-5, kStdWeightVelocity * h};

  for (std::size_t i = 0; i < kDim; ++i) state.mean[i] += t * state.mean[i + kDim];

  // F = [[I, tI], [0, I]]; with P = [[A, B], [C, D]] in 4 x 4 blocks,
  // F P F^T = [[A + tB + tC + t^2 D, B + tD], [C + tD, D]].
  const KalmanCovariance p = state.covariance;
  KalmanCovariance& q = state.covariance;
  for (int r = 0; r < kDim; ++r) {
    for (int c = 0; c < kDim; ++c) {
      const double a = at(p, r, c), b = at(p, r, c + kDim), cc = at(p, r + kDim, c),
                   d = at(p, r + kDim, c + kDim);
      at(q, r, c) = a + t * b + t * cc + t * t * d;
      at(q, r, c + kDim) = b + t * d;
      at(q, r + kDim, c) = cc + t * d;
      at(q, r + kDim, c + kDim) = d;
    }
  }
  // Process noise goes only on the diagonal and grows linearly with t: h = 100 and t = 3 add 3 *
  // 5^2 = 75 to each position variance.
  for (int i = 0; i < kState; ++i) {
    at(q, i, i) += t * std_dev[static_cast<std::size_t>(i)] * std_dev[static_cast<std::size_t>(i)];
  }
}

Result<void> KalmanFilter::update(KalmanState& state, const KalmanMeasurement& measurement) {
  const double h = state.mean[3];
  // Measurement noise uses the predicted height; the aspect ratio gets a fixed deviation of 0.1.
  const std::array<double, kDim> std_dev = {kStdWeightPosition * h, kStdWeightPosition * h, 1e-1,
                                            kStdWeightPosition * h};
  // Projected covariance S = H P H^T + R is the top-left block of P plus R.
  double s[kDim][kDim];
  for (int r = 0; r < kDim; ++r) {
    for (int c = 0; c < kDim; ++c) s[r][c] = at(state.covariance, r, c);
    s[r][r] += std_dev[static_cast<std::size_t>(r)] * std_dev[static_cast<std::size_t>(r)];
  }
  // Cholesky factor L of S.
  double l[kDim][kDim] = {};
  for (int r = 0; r < kDim; ++r) {
    for (int c = 0; c <= r; ++c) {
      double sum = s[r][c];
      for (int k = 0; k < c; ++k) sum -= l[r][k] * l[c][k];
      if (r == c) {
        // The negated test also rejects NaN. Returning here leaves the state untouched, since
        // nothing has been written to it yet.
        if (!(sum > 0.0) || !std::isfinite(sum)) {
          return Error("Kalman filter innovation covariance is not positive definite");
        }
        l[r][r] = std::sqrt(sum);
      } else {
        l[r][c] = sum / l[c][c];
      }
    }
  }
  // Gain K = P H^T S^-1 (8 x 4): solve S k_i = (P H^T)_i for every row i.
  double gain[kState][kDim];
  // S is symmetric, so row i of the gain solves S k = (P H^T)_i: forward substitution with L, then
  // back substitution with L transposed.
  for (int i = 0; i < kState; ++i) {
    double y[kDim];
    for (int r = 0; r < kDim; ++r) {
      double sum = at(state.covariance, i, r);
      for (int k = 0; k < r; ++k) sum -= l[r][k] * y[k];
      y[r] = sum / l[r][r];
    }
    for (int r = kDim - 1; r >= 0; --r) {
      double sum = y[r];
      for (int k = r + 1; k < kDim; ++k) sum -= l[k][r] * gain[i][k];
      gain[i][r] = sum / l[r][r];
    }
  }
  double innovation[kDim];
  for (int r = 0; r < kDim; ++r) {
    innovation[r] = measurement[static_cast<std::size_t>(r)] - state.mean[static_cast<std::size_t>(r)];
  }
  for (int i = 0; i < kState; ++i) {
    double delta = 0.0;
    for (int r = 0; r < kDim; ++r) delta += gain[i][r] * innovation[r];
    state.mean[static_cast<std::size_t>(i)] += delta;
  }
  // P -= K S K^T
  double ks[kState][kDim];
  // K S is formed once and reused for every entry of the correction to the 8 x 8 covariance.
  for (int i = 0; i < kState; ++i) {
    for (int c = 0; c < kDim; ++c) {
      double sum = 0.0;
      for (int k = 0; k < kDim; ++k) sum += gain[i][k] * s[k][c];
      ks[i][c] = sum;
    }
  }
  for (int i = 0; i < kState; ++i) {
    for (int j = 0; j < kState; ++j) {
      double sum = 0.0;
      for (int k = 0; k < kDim; ++k) sum += ks[i][k] * gain[j][k];
      at(state.covariance, i, j) -= sum;
    }
  }
  return ok();
}

}  // namespace quenvara::algorithm
