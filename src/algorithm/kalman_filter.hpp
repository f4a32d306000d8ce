#pragma once
// Constant-velocity Kalman filter over a box's centre x, centre y, aspect
// ratio (width / height) and height, with their velocities: an 8-dimensional
// state observed through its first four values.
//
// The noise model is the one ByteTrack takes from DeepSORT: deviations
// proportional to the box height (1/20 for position, 1/160 for velocity), with
// small fixed deviations for the aspect ratio. It is stated per video frame;
// a step here may span any number of frames (detection runs are irregular),
// velocities are per frame and the process noise grows with the frames a step
// spans.

#include <array>

#include "util/error.hpp"

namespace quenvara::algorithm {

using KalmanMeasurement = std::array<double, 4>;  // cx, cy, aspect, height
using KalmanMean = std::array<double, 8>;
using KalmanCovariance = std::array<double, 64>;  // row-major 8 x 8

struct KalmanState {
  KalmanMean mean{};
  KalmanCovariance covariance{};
};

class KalmanFilter {
 public:
  // A new track at rest at the measurement, uncertain in proportion to its height.
  static KalmanState initiate(const KalmanMeasurement& measurement);

  // `frames` frames ahead with constant velocity (0 changes nothing). The
  // process noise is the per-frame noise times `frames`.
  static void predict(KalmanState& state, double frames = 1.0);

  // Corrects the state with a measurement. Fails when the innovation
  // covariance is not positive definite, which only non-finite input causes.
  static Result<void> update(KalmanState& state, const KalmanMeasurement& measurement);

 private:
  static constexpr double kStdWeightPosition = 1.0 / 20.0;
  static constexpr double kStdWeightVelocity = 1.0 / 160.0;
};

}  // namespace quenvara::algorithm
