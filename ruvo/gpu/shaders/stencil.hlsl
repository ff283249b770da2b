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

// The parameter at which the curve, monotonic in x, reaches x.
float solveX(float2 f, float2 c, float2 t, float x) {
  float a = f.x - 2.0 * c.x + t.x;
  float b = c.x - f.x;
  float d = x - f.x;
  float s = t.x >= f.x ? 1.0 : -1.0;
  float denom = b + s * sqrt(max(b * b + a * d, 0.0));
  return abs(denom) > 1e-7 ? saturate(d / denom) : 0.0;
}

// The roots of the quadratic q.x s² + q.y s + q.z, in order; a missing root
// is given as 2, beyond the curve, since callers clamp roots into their range.
float2 roots(float3 q) {
  float disc = q.y * q.y - 4.0 * q.x * q.z;
  if (disc < 0.0) return float2(2.0, 2.0);
  float k = -0.5 * (q.y + (q.y >= 0.0 ? 1.0 : -1.0) * sqrt(disc));
  // Quotients of 4 or more lie outside [0, 1] anyway; skipping them avoids
  // dividing by zero or by a vanishing leading term.
  float r0 = abs(k) < 4.0 * abs(q.x) ? k / q.x : 2.0;
  float r1 = abs(q.z) < 4.0 * abs(k) ? q.z / k : 2.0;
  return float2(min(r0, r1), max(r0, r1));
}

// The same signed area as stencil.frag.
float4 psMain(Varyings i) : SV_Target {
  // The pixel spans [-0.5, 0.5] on both axes around its centre.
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
      float u0 = solveX(f, c, t, x0);
      float u1 = solveX(f, c, t, x1);
      // The curve over the column as quadratics in s = u - u0, s in [0, s1],
      // so that the values stay those of the stretch inside the column.
      float s1 = u1 - u0;
      float2 A = f - 2.0 * c + t;
      float2 B = 2.0 * (c - f) + 2.0 * A * u0;
      float2 C = (A * u0 + 2.0 * (c - f)) * u0 + f;
      // The area below the curve is the integral of clamp(0.5 - y, 0, 1)
      // over x, that is ramp(0.5) - ramp(-0.5) with ramp(h) the integral of
      // max(h - y, 0). Between the points where y crosses h the sign of
      // h - y is fixed, and the integral of (h - y) x' is h x - K with K the
      // antiderivative of y x' (a quartic in s).
      float4 k = float4(0.5 * A.x * A.y, (2.0 * A.x * B.y + B.x * A.y) / 3.0,
                        0.5 * (2.0 * A.x * C.y + B.x * B.y), B.x * C.y);
      // x and K at the column's far end (both are 0 at s = 0).
      float xe = (A.x * s1 + B.x) * s1;
      float ke = (((k.x * s1 + k.y) * s1 + k.z) * s1 + k.w) * s1;
      for (int n = 0; n < 2; n++) {
        float h = n == 0 ? 0.5 : -0.5;
        float2 r = clamp(roots(float3(A.y, B.y, C.y - h)), 0.0, s1);
        float2 xr = (A.x * r + B.x) * r;
        float2 kr = (((k.x * r + k.y) * r + k.z) * r + k.w) * r;
        float3 m = 0.5 * float3(r.x, r.x + r.y, r.y + s1);
        float3 ym = (A.y * m + B.y) * m + C.y;
        // The pieces [0, r.x], [r.x, r.y], [r.y, s1] where the curve lies
        // above h.
        float3 inside = step(ym, float3(h, h, h));
        float3 dx = float3(xr.x, xr.y - xr.x, xe - xr.y);
        float3 dk = float3(kr.x, kr.y - kr.x, ke - kr.y);
        float ramp = dot(inside, h * dx - dk);
        area += n == 0 ? ramp : -ramp;
      }
    }
  }
  return float4(area, 0.0, 0.0, 0.0);
}
