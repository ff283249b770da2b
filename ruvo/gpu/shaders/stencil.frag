// The signed part of this pixel that lies below the curve (toward larger y),
// over the curve's x extent inside the pixel: positive where the curve runs
// toward larger x. Summed over a closed contour it is the pixel's coverage.
//
// The area is integrated exactly rather than taken from the curve's height
// at one x: a steep curve crosses the whole pixel within a sliver of its
// width, and one sample there misjudges the area by up to half the pixel.
IN vec2 vFrom;
IN vec2 vCtrl;
IN vec2 vTo;

// A quadratic p.x u² + p.y u + p.z of the curve parameter u.
float poly(vec3 p, float u) { return (p.x * u + p.y) * u + p.z; }

// The parameter at which the curve, monotonic in x, reaches x.
float solveX(vec2 f, vec2 c, vec2 t, float x) {
  float a = f.x - 2.0 * c.x + t.x;
  float b = c.x - f.x;
  float d = x - f.x;
  float s = t.x >= f.x ? 1.0 : -1.0;
  float denom = b + s * sqrt(max(b * b + a * d, 0.0));
  return abs(denom) > 1e-7 ? clamp(d / denom, 0.0, 1.0) : 0.0;
}

// The parameters at which y(u) = h, in order; a missing root is given as 2,
// beyond the curve, since callers only use roots clamped into their range.
vec2 rootsY(vec3 Y, float h) {
  float a = Y.x;
  float b = Y.y;
  float c = Y.z - h;
  float disc = b * b - 4.0 * a * c;
  if (disc < 0.0) return vec2(2.0);
  float q = -0.5 * (b + (b >= 0.0 ? 1.0 : -1.0) * sqrt(disc));
  // Quotients of 4 or more lie outside [0, 1] anyway; skipping them avoids
  // dividing by zero or by a vanishing leading term.
  float r0 = abs(q) < 4.0 * abs(a) ? q / a : 2.0;
  float r1 = abs(c) < 4.0 * abs(q) ? c / q : 2.0;
  return vec2(min(r0, r1), max(r0, r1));
}

// (0.5 - y(u)) x'(u): the integrand where the curve crosses the pixel.
float crossing(vec3 X, vec3 Y, float u) { return (0.5 - poly(Y, u)) * (2.0 * X.x * u + X.y); }

// The area below the curve over [a, b], where y(u) stays on one side of each
// of the pixel's top and bottom edges.
float slab(vec3 X, vec3 Y, float a, float b) {
  float m = 0.5 * (a + b);
  float ym = poly(Y, m);
  if (ym >= 0.5) return 0.0;
  if (ym <= -0.5) return poly(X, b) - poly(X, a);
  // The integrand is a cubic in u, which Simpson's rule integrates exactly.
  return (b - a) / 6.0 * (crossing(X, Y, a) + 4.0 * crossing(X, Y, m) + crossing(X, Y, b));
}

// The area below the curve over [a, b], where y(u) stays on one side of the
// pixel's top edge: split further where it crosses the bottom edge.
float part(vec3 X, vec3 Y, float a, float b) {
  vec2 r = clamp(rootsY(Y, 0.5), a, b);
  return slab(X, Y, a, r.x) + slab(X, Y, r.x, r.y) + slab(X, Y, r.y, b);
}

void main() {
  // The pixel spans [-0.5, 0.5] on both axes around its centre.
  vec2 f = vFrom;
  vec2 c = vCtrl;
  vec2 t = vTo;
  float x0 = clamp(f.x, -0.5, 0.5);
  float x1 = clamp(t.x, -0.5, 0.5);
  float area = 0.0;
  if (x0 != x1) {
    float ylo = min(min(f.y, c.y), t.y);
    float yhi = max(max(f.y, c.y), t.y);
    if (yhi <= -0.5) {
      // Wholly above the pixel (the curve lies within its points' hull).
      area = x1 - x0;
    } else if (ylo < 0.5) {
      vec3 X = vec3(f.x - 2.0 * c.x + t.x, 2.0 * (c.x - f.x), f.x);
      vec3 Y = vec3(f.y - 2.0 * c.y + t.y, 2.0 * (c.y - f.y), f.y);
      float u0 = solveX(f, c, t, x0);
      float u1 = solveX(f, c, t, x1);
      vec2 r = clamp(rootsY(Y, -0.5), u0, u1);
      area = part(X, Y, u0, r.x) + part(X, Y, r.x, r.y) + part(X, Y, r.y, u1);
    }
  }
  FRAGCOLOR = vec4(area, 0.0, 0.0, 0.0);
}
