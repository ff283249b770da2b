// Direct3D form of stencil.vert and stencil.frag. Mask pages keep pixel row
// 0 as Direct3D's top row, so y flips here where the GL form does not.
cbuffer Block : register(b0) {
  float4 transform : packoffset(c0);
  float2 pathOffset : packoffset(c1);
};

struct Varyings {
  float2 from : TEXCOORD0;
  float2 ctrl : TEXCOORD1;
  float2 to : TEXCOORD2;
  float4 pos : SV_Position;
};

Varyings vsMain(float corner : TEXCOORD0, float maxy : TEXCOORD1, float2 from : TEXCOORD2,
                float2 ctrl : TEXCOORD3, float2 to : TEXCOORD4) {
  float2 f = from + pathOffset;
  float2 c = ctrl + pathOffset;
  float2 t = to + pathOffset;
  float2 lo = min(min(f, c), t) - 1.0;
  float2 hi = max(max(f, c), t) + 1.0;
  float2 p;
  float k = corner;
  if (k >= 0.375) {
    k -= 0.5;
    p.y = maxy + pathOffset.y + 1.0;
  } else {
    p.y = lo.y;
  }
  p.x = k >= 0.125 ? hi.x : lo.x;
  Varyings o;
  o.from = f - p;
  o.ctrl = c - p;
  o.to = t - p;
  float2 q = p * transform.xy + transform.zw;
  o.pos = float4(q.x, -q.y, 0.0, 1.0);
  return o;
}

// A quadratic p.x u² + p.y u + p.z of the curve parameter u.
float poly(float3 p, float u) { return (p.x * u + p.y) * u + p.z; }

// The parameter at which the curve, monotonic in x, reaches x.
float solveX(float2 f, float2 c, float2 t, float x) {
  float a = f.x - 2.0 * c.x + t.x;
  float b = c.x - f.x;
  float d = x - f.x;
  float s = t.x >= f.x ? 1.0 : -1.0;
  float denom = b + s * sqrt(max(b * b + a * d, 0.0));
  return abs(denom) > 1e-7 ? saturate(d / denom) : 0.0;
}

// The parameters at which y(u) = h, in order; a missing root is given as 2,
// beyond the curve, since callers only use roots clamped into their range.
float2 rootsY(float3 Y, float h) {
  float a = Y.x;
  float b = Y.y;
  float c = Y.z - h;
  float disc = b * b - 4.0 * a * c;
  if (disc < 0.0) return float2(2.0, 2.0);
  float q = -0.5 * (b + (b >= 0.0 ? 1.0 : -1.0) * sqrt(disc));
  // Quotients of 4 or more lie outside [0, 1] anyway; skipping them avoids
  // dividing by zero or by a vanishing leading term.
  float r0 = abs(q) < 4.0 * abs(a) ? q / a : 2.0;
  float r1 = abs(c) < 4.0 * abs(q) ? c / q : 2.0;
  return float2(min(r0, r1), max(r0, r1));
}

// (0.5 - y(u)) x'(u): the integrand where the curve crosses the pixel.
float crossing(float3 X, float3 Y, float u) { return (0.5 - poly(Y, u)) * (2.0 * X.x * u + X.y); }

// The area below the curve over [a, b], where y(u) stays on one side of each
// of the pixel's top and bottom edges.
float slab(float3 X, float3 Y, float a, float b) {
  float m = 0.5 * (a + b);
  float ym = poly(Y, m);
  if (ym >= 0.5) return 0.0;
  if (ym <= -0.5) return poly(X, b) - poly(X, a);
  // The integrand is a cubic in u, which Simpson's rule integrates exactly.
  return (b - a) / 6.0 * (crossing(X, Y, a) + 4.0 * crossing(X, Y, m) + crossing(X, Y, b));
}

// The area below the curve over [a, b], where y(u) stays on one side of the
// pixel's top edge: split further where it crosses the bottom edge.
float part(float3 X, float3 Y, float a, float b) {
  float2 r = clamp(rootsY(Y, 0.5), a, b);
  return slab(X, Y, a, r.x) + slab(X, Y, r.x, r.y) + slab(X, Y, r.y, b);
}

// The same signed area as stencil.frag, integrated exactly over the pixel.
float4 psMain(Varyings i) : SV_Target {
  float2 f = i.from;
  float2 c = i.ctrl;
  float2 t = i.to;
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
      float3 X = float3(f.x - 2.0 * c.x + t.x, 2.0 * (c.x - f.x), f.x);
      float3 Y = float3(f.y - 2.0 * c.y + t.y, 2.0 * (c.y - f.y), f.y);
      float u0 = solveX(f, c, t, x0);
      float u1 = solveX(f, c, t, x1);
      float2 r = clamp(rootsY(Y, -0.5), u0, u1);
      area = part(X, Y, u0, r.x) + part(X, Y, r.x, r.y) + part(X, Y, r.y, u1);
    }
  }
  return float4(area, 0.0, 0.0, 0.0);
}
