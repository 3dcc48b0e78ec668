// A small extended Kalman filter: at most 12 states and 1 or 2 measurements, no heap.
//
// The user supplies the transition f and measurement h; their Jacobians are formed by central
// differences. Updates honour per-state step limits and bounds and use the Joseph form. Every
// matrix is row-major with the row length of its actual size (n, or m) in an area sized for 12.
//
// Result codes:
//    0  done (Serialize and Deserialize: the byte count)
//   -1  missing argument, bad size or bad time step
//   -2  not finite (the filter is unchanged); for the byte form: too short or wrong magic
//   -3  innovation variance not positive or not invertible; byte form: wrong version
//   -4  byte form: n or m differs from the filter's
//   -5  byte form: a value is not finite (the filter is unchanged)
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kPredictEKF_MaxStates = 12;
constexpr int kPredictEKF_MaxMeasurements = 2;
constexpr int kPredictEKF_MaxCells = kPredictEKF_MaxStates * kPredictEKF_MaxStates;

// x_out = f(x, input, dt); dt in seconds.
using Predict_EKF_Transition = void (*)(void* context, const double* x, const void* input, double dt, double* x_out);
// z_out = h(x).
using Predict_EKF_Measure = void (*)(void* context, const double* x, double* z_out);

struct Predict_EKF {
  int32_t n;  // states, 1..12
  int32_t m;  // measurements, 1 or 2
  double x[kPredictEKF_MaxStates];
  double P[kPredictEKF_MaxCells];
  double q[kPredictEKF_MaxStates];  // P[i][i] grows by q[i] * dt per prediction
  double r[kPredictEKF_MaxMeasurements];
  uint8_t frozen[kPredictEKF_MaxStates];  // non-zero: the state's gain row is zero
  Predict_EKF_Transition f;
  Predict_EKF_Measure h;
  void* context;
  double lastInnovation[kPredictEKF_MaxMeasurements];
  double lastInnovationVariance[kPredictEKF_MaxMeasurements];
  double stepLimit[kPredictEKF_MaxStates];  // <= 0: none
  double lower[kPredictEKF_MaxStates];      // bounds only where lower < upper
  double upper[kPredictEKF_MaxStates];
  double lastStepScale;
  int32_t lastLimitedCount;
  double work1[kPredictEKF_MaxCells];
  double work2[kPredictEKF_MaxCells];
  double work3[kPredictEKF_MaxCells];
};

// Byte form "PEKF": magic, version 1, 0, n, m, then x and P as little-endian doubles.
constexpr uint8_t kPredictEKF_Magic[4] = {'P', 'E', 'K', 'F'};
constexpr uint8_t kPredictEKF_Version = 1;
constexpr int kPredictEKF_HeaderSize = 8;

// Dense row-major helpers. R = A (r x k) * B (k x w); R = A (r x k) * B^T with B given w x k.
void Predict_Matrix_Mul(double* R, const double* A, const double* B, int r, int k, int w);
void Predict_Matrix_MulTransB(double* R, const double* A, const double* B, int r, int k, int w);
// Replaces each off-diagonal pair of the n x n matrix by its mean.
void Predict_Matrix_Symmetrize(double* A, int n);
// 1 when none of the count values is NaN or infinite.
int Predict_Matrix_AllFinite(const double* values, int count);

// Zeroes the record and stores the sizes and functions; last step scale 1.0.
int Predict_EKF_Initialize(Predict_EKF* filter, int n, int m, Predict_EKF_Transition f, Predict_EKF_Measure h,
                           void* context);
// Time update over dt >= 0 seconds.
int Predict_EKF_Predict(Predict_EKF* filter, const void* input, double dt);
// Innovation y = z - h(x) and its variance, stored as the last ones; the state is untouched.
int Predict_EKF_Innovate(Predict_EKF* filter, const double* z);
// Measurement update with step limits, bounds and the Joseph form.
int Predict_EKF_Update(Predict_EKF* filter, const double* z);
// 1 when the last innovation lies beyond k standard deviations for any measurement.
int Predict_EKF_IsOutlier(const Predict_EKF* filter, double k);
// 1 when x and the diagonal of P are usable and every bounded state is within its bounds.
int Predict_EKF_InBounds(const Predict_EKF* filter);
// Sets x_i and decouples it: row and column i of P zero, P[i][i] = variance.
int Predict_EKF_ResetElement(Predict_EKF* filter, int i, double value, double variance);
// 8 + 8n + 8n^2, or -1.
int Predict_EKF_SerializedSize(const Predict_EKF* filter);
int Predict_EKF_Serialize(const Predict_EKF* filter, uint8_t* buffer, size_t capacity);
// Reads x and P into an initialised filter of the same n and m.
int Predict_EKF_Deserialize(Predict_EKF* filter, const uint8_t* buffer, size_t length);
