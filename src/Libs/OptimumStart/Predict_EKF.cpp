#include "Libs/OptimumStart/Predict_EKF.h"

#include <cmath>
#include <cstring>

#include "Libs/Memory.h"

namespace {

bool HasBounds(const Predict_EKF* filter, int i) { return filter->lower[i] < filter->upper[i]; }

double Perturbation(double value) { return std::fabs(value) > 1.0 ? 1e-6 * std::fabs(value) : 1e-6; }

// Central-difference Jacobian (rows x n) at the filter's x of eval(x, out) into J. The
// divisor is the difference of the two stored perturbed values, so their rounding cancels.
template <typename Eval>
void Jacobian(const Predict_EKF* filter, int rows, double* J, Eval eval)
{
  const int n = filter->n;
  double xp[kPredictEKF_MaxStates];
  double up[kPredictEKF_MaxStates];
  double down[kPredictEKF_MaxStates];
  std::memcpy(xp, filter->x, sizeof xp);
  for (int i = 0; i < n; ++i) {
    const double d = Perturbation(filter->x[i]);
    const double hi = filter->x[i] + d;
    const double lo = filter->x[i] - d;
    xp[i] = hi;
    eval(xp, up);
    xp[i] = lo;
    eval(xp, down);
    xp[i] = filter->x[i];
    const double divisor = hi - lo;
    for (int j = 0; j < rows; ++j)
      J[j * n + i] = (up[j] - down[j]) / divisor;
  }
}

struct Innovation {
  double y[kPredictEKF_MaxMeasurements];
  double S[kPredictEKF_MaxMeasurements * kPredictEKF_MaxMeasurements];
  double H[kPredictEKF_MaxMeasurements * kPredictEKF_MaxStates];
  double PHt[kPredictEKF_MaxStates * kPredictEKF_MaxMeasurements];
};

int Innovate(Predict_EKF* filter, const double* z, Innovation* out)
{
  const int n = filter->n;
  const int m = filter->m;
  if (!Predict_Matrix_AllFinite(z, m)) return -2;
  double zHat[kPredictEKF_MaxMeasurements];
  filter->h(filter->context, filter->x, zHat);
  Jacobian(filter, m, out->H, [filter](const double* x, double* z) { filter->h(filter->context, x, z); });
  for (int j = 0; j < m; ++j)
    out->y[j] = z[j] - zHat[j];
  Predict_Matrix_MulTransB(out->PHt, filter->P, out->H, n, n, m);
  Predict_Matrix_Mul(out->S, out->H, out->PHt, m, n, m);
  for (int j = 0; j < m; ++j)
    out->S[j * m + j] += filter->r[j];
  if (!Predict_Matrix_AllFinite(out->y, m) || !Predict_Matrix_AllFinite(out->S, m * m)) return -2;
  for (int j = 0; j < m; ++j)
    if (!(out->S[j * m + j] > 0.0)) return -3;
  return 0;
}

void StoreInnovation(Predict_EKF* filter, const Innovation& in)
{
  for (int j = 0; j < filter->m; ++j) {
    filter->lastInnovation[j] = in.y[j];
    filter->lastInnovationVariance[j] = in.S[j * filter->m + j];
  }
}

}  // namespace

void Predict_Matrix_Mul(double* R, const double* A, const double* B, int r, int k, int w)
{
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < w; ++j) {
      double sum = 0.0;
      for (int t = 0; t < k; ++t)
        sum += A[i * k + t] * B[t * w + j];
      R[i * w + j] = sum;
    }
}

void Predict_Matrix_MulTransB(double* R, const double* A, const double* B, int r, int k, int w)
{
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < w; ++j) {
      double sum = 0.0;
      for (int t = 0; t < k; ++t)
        sum += A[i * k + t] * B[j * k + t];
      R[i * w + j] = sum;
    }
}

void Predict_Matrix_Symmetrize(double* A, int n)
{
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const double mean = (A[i * n + j] + A[j * n + i]) * 0.5;
      A[i * n + j] = mean;
      A[j * n + i] = mean;
    }
}

int Predict_Matrix_AllFinite(const double* values, int count)
{
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return 0;
  return 1;
}

int Predict_EKF_Initialize(Predict_EKF* filter, int n, int m, Predict_EKF_Transition f, Predict_EKF_Measure h,
                           void* context)
{
  if (!filter || !f || !h || n < 1 || n > kPredictEKF_MaxStates || (m != 1 && m != 2)) return -1;
  std::memset(filter, 0, sizeof *filter);
  filter->n = n;
  filter->m = m;
  filter->f = f;
  filter->h = h;
  filter->context = context;
  filter->lastStepScale = 1.0;
  return 0;
}

int Predict_EKF_Predict(Predict_EKF* filter, const void* input, double dt)
{
  if (!filter || !filter->f || !std::isfinite(dt) || dt < 0.0) return -1;
  const int n = filter->n;
  double xNext[kPredictEKF_MaxStates];
  filter->f(filter->context, filter->x, input, dt, xNext);
  if (!Predict_Matrix_AllFinite(xNext, n)) return -2;

  double* F = filter->work1;
  Jacobian(filter, n, F,
           [filter, input, dt](const double* x, double* out) { filter->f(filter->context, x, input, dt, out); });

  Predict_Matrix_Mul(filter->work2, F, filter->P, n, n, n);
  Predict_Matrix_MulTransB(filter->work3, filter->work2, F, n, n, n);
  for (int i = 0; i < n; ++i)
    filter->work3[i * n + i] += dt * filter->q[i];
  Predict_Matrix_Symmetrize(filter->work3, n);
  if (!Predict_Matrix_AllFinite(filter->work3, n * n)) return -2;
  std::memcpy(filter->x, xNext, sizeof(double) * n);
  std::memcpy(filter->P, filter->work3, sizeof(double) * n * n);
  return 0;
}

int Predict_EKF_Innovate(Predict_EKF* filter, const double* z)
{
  if (!filter || !z || !filter->h) return -1;
  Innovation in;
  const int rc = Innovate(filter, z, &in);
  if (rc == 0) StoreInnovation(filter, in);
  return rc;
}

int Predict_EKF_Update(Predict_EKF* filter, const double* z)
{
  if (!filter || !z || !filter->h) return -1;
  const int n = filter->n;
  const int m = filter->m;
  Innovation in;
  const int rc = Innovate(filter, z, &in);
  if (rc != 0) return rc;

  double Sinv[kPredictEKF_MaxMeasurements * kPredictEKF_MaxMeasurements];
  if (m == 1) {
    Sinv[0] = 1.0 / in.S[0];
  } else {
    const double det = in.S[0] * in.S[3] - in.S[1] * in.S[2];
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return -3;
    Sinv[0] = in.S[3] / det;
    Sinv[1] = -in.S[1] / det;
    Sinv[2] = -in.S[2] / det;
    Sinv[3] = in.S[0] / det;
  }

  double K[kPredictEKF_MaxStates * kPredictEKF_MaxMeasurements];
  Predict_Matrix_Mul(K, in.PHt, Sinv, n, m, m);
  for (int i = 0; i < n; ++i)
    if (filter->frozen[i])
      for (int j = 0; j < m; ++j)
        K[i * m + j] = 0.0;

  double dx[kPredictEKF_MaxStates];
  Predict_Matrix_Mul(dx, K, in.y, n, m, 1);

  // One common scale keeps the correction's direction.
  double s = 1.0;
  for (int i = 0; i < n; ++i)
    if (filter->stepLimit[i] > 0.0 && std::fabs(dx[i]) > filter->stepLimit[i])
      s = std::fmin(s, filter->stepLimit[i] / std::fabs(dx[i]));

  int limited = 0;
  for (int i = 0; i < n; ++i) {
    double factor = s;
    const double step = s * dx[i];
    if (HasBounds(filter, i) && step != 0.0) {
      const double target = step > 0.0 ? filter->upper[i] : filter->lower[i];
      const double room = target - filter->x[i];
      const double p = room * step;
      if (std::fabs(step) > std::fabs(room) || p < 0.0) {
        factor = p > 0.0 ? s * (room / step) : 0.0;
        ++limited;
      }
    }
    if (factor != 1.0) {
      for (int j = 0; j < m; ++j)
        K[i * m + j] *= factor;
      dx[i] *= factor;
    }
  }

  double xNext[kPredictEKF_MaxStates];
  for (int i = 0; i < n; ++i) {
    const double before = filter->x[i];
    double after = before + dx[i];
    if (HasBounds(filter, i) && dx[i] != 0.0) {
      // A state already outside its bounds is not pulled in.
      if (after > filter->upper[i] && !(before > filter->upper[i]))
        after = filter->upper[i];
      else if (after < filter->lower[i] && !(before < filter->lower[i]))
        after = filter->lower[i];
    }
    xNext[i] = after;
  }

  // Joseph form: A = I - K H; P' = A P A^T + K diag(r) K^T.
  double* A = filter->work1;
  Predict_Matrix_Mul(A, K, in.H, n, m, n);
  for (int i = 0; i < n * n; ++i)
    A[i] = -A[i];
  for (int i = 0; i < n; ++i)
    A[i * n + i] += 1.0;
  Predict_Matrix_Mul(filter->work2, A, filter->P, n, n, n);
  Predict_Matrix_MulTransB(filter->work3, filter->work2, A, n, n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int t = 0; t < m; ++t)
        sum += K[i * m + t] * filter->r[t] * K[j * m + t];
      filter->work3[i * n + j] += sum;
    }
  Predict_Matrix_Symmetrize(filter->work3, n);

  if (!Predict_Matrix_AllFinite(xNext, n) || !Predict_Matrix_AllFinite(filter->work3, n * n)) return -2;
  std::memcpy(filter->x, xNext, sizeof(double) * n);
  std::memcpy(filter->P, filter->work3, sizeof(double) * n * n);
  StoreInnovation(filter, in);
  filter->lastStepScale = s;
  filter->lastLimitedCount = limited;
  return 0;
}

int Predict_EKF_IsOutlier(const Predict_EKF* filter, double k)
{
  if (!filter) return 0;
  for (int j = 0; j < filter->m; ++j) {
    const double S = filter->lastInnovationVariance[j];
    const double y = filter->lastInnovation[j];
    if (S > 0.0 && y * y > k * k * S) return 1;
  }
  return 0;
}

int Predict_EKF_InBounds(const Predict_EKF* filter)
{
  if (!filter) return 0;
  const int n = filter->n;
  for (int i = 0; i < n; ++i) {
    const double x = filter->x[i];
    const double v = filter->P[i * n + i];
    if (!std::isfinite(x) || !std::isfinite(v) || v < 0.0) return 0;
    if (HasBounds(filter, i) && (x < filter->lower[i] || x > filter->upper[i])) return 0;
  }
  return 1;
}

int Predict_EKF_ResetElement(Predict_EKF* filter, int i, double value, double variance)
{
  if (!filter || i < 0 || i >= filter->n || !std::isfinite(value) || !std::isfinite(variance) || variance < 0.0)
    return -1;
  const int n = filter->n;
  for (int j = 0; j < n; ++j) {
    filter->P[i * n + j] = 0.0;
    filter->P[j * n + i] = 0.0;
  }
  filter->P[i * n + i] = variance;
  filter->x[i] = value;
  return 0;
}

int Predict_EKF_SerializedSize(const Predict_EKF* filter)
{
  if (!filter) return -1;
  const int n = filter->n;
  return (n * (n + 1) + 1) * 8;
}

int Predict_EKF_Serialize(const Predict_EKF* filter, uint8_t* buffer, size_t capacity)
{
  if (!filter || !buffer) return -1;
  const int size = Predict_EKF_SerializedSize(filter);
  if (capacity < static_cast<size_t>(size)) return -2;
  const int n = filter->n;
  std::memcpy(buffer, kPredictEKF_Magic, 4);
  buffer[4] = kPredictEKF_Version;
  buffer[5] = 0;
  buffer[6] = static_cast<uint8_t>(n);
  buffer[7] = static_cast<uint8_t>(filter->m);
  uint8_t* p = buffer + kPredictEKF_HeaderSize;
  for (int i = 0; i < n; ++i)
    p += Memory_Double64ToBufferLE(&filter->x[i], p);
  for (int i = 0; i < n * n; ++i)
    p += Memory_Double64ToBufferLE(&filter->P[i], p);
  return size;
}

int Predict_EKF_Deserialize(Predict_EKF* filter, const uint8_t* buffer, size_t length)
{
  if (!filter || !buffer) return -1;
  const int size = Predict_EKF_SerializedSize(filter);
  if (length <= 7 || std::memcmp(buffer, kPredictEKF_Magic, 4) != 0 || length < static_cast<size_t>(size)) return -2;
  if (buffer[4] != kPredictEKF_Version || buffer[5] != 0) return -3;
  if (buffer[6] != filter->n || buffer[7] != filter->m) return -4;
  const int n = filter->n;
  double x[kPredictEKF_MaxStates];
  double P[kPredictEKF_MaxCells];
  const uint8_t* p = buffer + kPredictEKF_HeaderSize;
  for (int i = 0; i < n; ++i)
    p += Memory_ParseDouble64LE(p, &x[i]);
  for (int i = 0; i < n * n; ++i)
    p += Memory_ParseDouble64LE(p, &P[i]);
  if (!Predict_Matrix_AllFinite(x, n) || !Predict_Matrix_AllFinite(P, n * n)) return -5;
  std::memcpy(filter->x, x, sizeof(double) * n);
  std::memcpy(filter->P, P, sizeof(double) * n * n);
  return size;
}
