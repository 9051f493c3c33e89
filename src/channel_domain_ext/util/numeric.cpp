// Numeric helpers exported for other native modules of the framework: ordered
// max/min, the gradient of a linear function through three points and along a
// segment, velocity from momentum with a regularised height, a limiter for
// three-vertex elements, and the constant pi.
//
// Nothing here is checked or reported: degenerate input (collinear points,
// a zero-length segment, a zero height) gives whatever the IEEE arithmetic of
// the formulas gives. The expressions are written in the order in which they
// are meant to round; the build disables contraction into fused multiply-adds.
#include "host/util_ext.h"

#include <cstddef>

// The exported max/min are plain C functions in the global namespace; a macro
// of the same name (as some platform headers define) would silently rewrite
// them.
#if defined(max) || defined(min)
#error "max/min are defined as macros; the exported helpers need the plain names"
#endif

extern "C" {

// Deliberately the 15-digit decimal (bits 0x400921FB54442D11), 7 ulp below
// the double nearest to pi: callers outside the module rely on this value.
const double pi = 3.14159265358979;

// One ordered comparison: the first argument wins only when it is strictly
// greater, so equal values (+0/-0 included) and any NaN give the second.
double max(double x, double y)
{
    return x > y ? x : y;
}

double min(double x, double y)
{
    return x < y ? x : y;
}

// Gradient of the plane through (x0, y0, q0), (x1, y1, q1), (x2, y2, q2):
//
//     det  = (y2 - y0)(x1 - x0) - (y1 - y0)(x2 - x0)
//     dqdx = ((y2 - y0)(q1 - q0) - (y1 - y0)(q2 - q0)) / det
//     dqdy = ((x1 - x0)(q2 - q0) - (x2 - x0)(q1 - q0)) / det
//
// Each component is its own quotient: multiplying by 1/det would round
// differently.
int _gradient(double x0, double y0, double x1, double y1, double x2, double y2, double q0,
              double q1, double q2, double *dqdx, double *dqdy)
{
    const double det = (y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0);
    *dqdx = ((y2 - y0) * (q1 - q0) - (y1 - y0) * (q2 - q0)) / det;
    *dqdy = ((x1 - x0) * (q2 - q0) - (x2 - x0) * (q1 - q0)) / det;
    return 0;
}

// Gradient of the function that runs linearly from q0 at (x0, y0) to q1 at
// (x1, y1) and is constant across the segment:
//
//     dqdx = (x1 - x0)(q1 - q0) / L^2,  dqdy = (y1 - y0)(q1 - q0) / L^2
int _gradient2(double x0, double y0, double x1, double y1, double q0, double q1, double *dqdx,
               double *dqdy)
{
    const double length_squared = (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0);
    *dqdx = ((x1 - x0) * (q1 - q0)) / length_squared;
    *dqdy = ((y1 - y0) * (q1 - q0)) / length_squared;
    return 0;
}

// u = uh / (h + h0/h), which is uh h / (h^2 + h0): the velocity goes to zero
// with the height instead of blowing up, and the momentum written back is
// h u, consistent with it. Below epsilon the column is dry and is emptied; a
// NaN height fails the ordered test and is not dry.
double _compute_speed(double *uh, double *h, double epsilon, double h0)
{
    if (*h < epsilon) {
        *h = 0.0;
        *uh = 0.0;
        return 0.0;
    }
    const double u = *uh / (*h + h0 / *h);
    *uh = *h * u;
    return u;
}

// Pulls the three vertex values of each element towards its centroid value by
// one factor phi <= 1, the smallest over the vertices of min(beta r, 1), where
// r is the room left to the element's bound on the side the vertex deviates
// to, relative to the deviation. A vertex at the centroid value keeps r = 1,
// so with beta < 1 it still caps phi at beta. A centroid value outside its
// bounds gives a negative phi, which flips the deviations.
void _limit_old(int N, double beta, double *qc, double *qv, double *qmin, double *qmax)
{
    for (int k = 0; k < N; ++k) {
        double *const vertex = qv + 3 * static_cast<std::ptrdiff_t>(k);
        double dq[3];
        double phi = 1.0;
        for (int i = 0; i < 3; ++i) {
            dq[i] = vertex[i] - qc[k];
            double r = 1.0;
            if (dq[i] > 0.0) {
                r = (qmax[k] - qc[k]) / dq[i];
            } else if (dq[i] < 0.0) {
                r = (qmin[k] - qc[k]) / dq[i];
            }
            // A NaN ratio (NaN bound) makes the vertex unlimited.
            const double bound = beta * r < 1.0 ? beta * r : 1.0;
            if (phi > bound) {
                phi = bound;
            }
        }
        for (int i = 0; i < 3; ++i) {
            vertex[i] = qc[k] + phi * dq[i];
        }
    }
}

} // extern "C"
