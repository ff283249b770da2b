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

// The parameter at which the curve, monotonic in x, reaches x.
float solveX(vec2 f, vec2 c, vec2 t, float x) {
  float a = f.x - 2.0 * c.x + t.x;
  float b = c.x - f.x;
  float d = x - f.x;
  float s = t.x >= f.x ? 1.0 : -1.0;
  float denom = b + s * sqrt(max(b * b + a * d, 0.0));
  return abs(denom) > 1e-7 ? clamp(d / denom, 0.0, 1.0) : 0.0;
}

// The roots of the quadratic q.x s² + q.y s + q.z, in order; a missing root
// is given as 2, beyond the curve, since callers clamp roots into their range.
vec2 roots(vec3 q) {
  float disc = q.y * q.y - 4.0 * q.x * q.z;
  if (disc < 0.0) return vec2(2.0);
  float k = -0.5 * (q.y + (q.y >= 0.0 ? 1.0 : -1.0) * sqrt(disc));
  // Quotients of 4 or more lie outside [0, 1] anyway; skipping them avoids
  // dividing by zero or by a vanishing leading term.
  float r0 = abs(k) < 4.0 * abs(q.x) ? k / q.x : 2.0;
  float r1 = abs(q.z) < 4.0 * abs(k) ? q.z / k : 2.0;
  return vec2(min(r0, r1), max(r0, r1));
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
      float u0 = solveX(f, c, t, x0);
      float u1 = solveX(f, c, t, x1);
      // The curve over the column as quadratics in s = u - u0, s in [0, s1],
      // so that the values stay those of the stretch inside the column.
      float s1 = u1 - u0;
      vec2 A = f - 2.0 * c + t;
      vec2 B = 2.0 * (c - f) + 2.0 * A * u0;
      vec2 C = (A * u0 + 2.0 * (c - f)) * u0 + f;
      // The area below the curve is the integral of clamp(0.5 - y, 0, 1)
      // over x, that is ramp(0.5) - ramp(-0.5) with ramp(h) the integral of
      // max(h - y, 0). Between the points where y crosses h the sign of
      // h - y is fixed, and the integral of (h - y) x' is h x - K with K the
      // antiderivative of y x' (a quartic in s).
      vec4 k = vec4(0.5 * A.x * A.y, (2.0 * A.x * B.y + B.x * A.y) / 3.0, 0.5 * (2.0 * A.x * C.y + B.x * B.y),
                    B.x * C.y);
      // x and K at the column's far end (both are 0 at s = 0).
      float xe = (A.x * s1 + B.x) * s1;
      float ke = (((k.x * s1 + k.y) * s1 + k.z) * s1 + k.w) * s1;
      for (int i = 0; i < 2; i++) {
        float h = i == 0 ? 0.5 : -0.5;
        vec2 r = clamp(roots(vec3(A.y, B.y, C.y - h)), 0.0, s1);
        vec2 xr = (A.x * r + B.x) * r;
        vec2 kr = (((k.x * r + k.y) * r + k.z) * r + k.w) * r;
        vec3 m = 0.5 * vec3(r.x, r.x + r.y, r.y + s1);
        vec3 ym = (A.y * m + B.y) * m + C.y;
        // The pieces [0, r.x], [r.x, r.y], [r.y, s1] where the curve lies
        // above h.
        vec3 inside = step(ym, vec3(h));
        vec3 dx = vec3(xr.x, xr.y - xr.x, xe - xr.y);
        vec3 dk = vec3(kr.x, kr.y - kr.x, ke - kr.y);
        float ramp = dot(inside, h * dx - dk);
        area += i == 0 ? ramp : -ramp;
      }
    }
  }
  FRAGCOLOR = vec4(area, 0.0, 0.0, 0.0);
}
