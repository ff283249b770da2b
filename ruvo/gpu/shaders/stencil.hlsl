// Direct3D form of stencil.vert and stencil.frag. Mask pages keep pixel row
// 0 as Direct3D's top row, so y flips here where the GL form does not.
//
// Written for the smaller HLSL that wine's compiler takes as well (no
// packoffset, no ?:, no functions of our own, no sqrt or step, no loops):
// square roots are pow(x, 0.5) of a non-negative x, and the block's natural
// packing puts pathOffset at c1 as before.
cbuffer Block : register(b0) {
  float4 transform;   // c0
  float2 pathOffset;  // c1.xy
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
  p.y = lo.y;
  if (k >= 0.375) {
    k -= 0.5;
    p.y = maxy + pathOffset.y + 1.0;
  }
  p.x = lo.x;
  if (k >= 0.125) {
    p.x = hi.x;
  }
  Varyings o;
  o.from = f - p;
  o.ctrl = c - p;
  o.to = t - p;
  float2 q = p * transform.xy + transform.zw;
  o.pos = float4(q.x, -q.y, 0.0, 1.0);
  return o;
}

// ramp(h) for one h, added to area as 2h * ramp(h): ramp(0.5) adds,
// ramp(-0.5) takes away. The roots of A.y s² + B.y s + (C.y - h) in order,
// a missing root being 2, beyond the curve, since they are clamped into
// [0, s1]; quotients of 4 or more lie outside [0, 1] anyway, and skipping
// them avoids dividing by zero or by a vanishing leading term. Then the
// pieces [0, r.x], [r.x, r.y], [r.y, s1] where the curve lies above h. A
// macro written out twice, since wine's compiler drops the body of a loop.
#define ADD_RAMP(H)                                                  \
  {                                                                  \
    float h = H;                                                     \
    float qa = A.y;                                                  \
    float qb = B.y;                                                  \
    float qc = C.y - h;                                              \
    float disc = qb * qb - 4.0 * qa * qc;                            \
    float2 rr = float2(2.0, 2.0);                                    \
    if (disc >= 0.0) {                                               \
      float sb = 1.0;                                                \
      if (qb < 0.0) {                                                \
        sb = -1.0;                                                   \
      }                                                              \
      float kk = -0.5 * (qb + sb * pow(disc, 0.5));                  \
      float r0 = 2.0;                                                \
      if (abs(kk) < 4.0 * abs(qa)) {                                 \
        r0 = kk / qa;                                                \
      }                                                              \
      float r1 = 2.0;                                                \
      if (abs(qc) < 4.0 * abs(kk)) {                                 \
        r1 = qc / kk;                                                \
      }                                                              \
      rr = float2(min(r0, r1), max(r0, r1));                         \
    }                                                                \
    float2 r = clamp(rr, 0.0, s1);                                   \
    float2 xr = (A.x * r + B.x) * r;                                 \
    float2 kr = (((k.x * r + k.y) * r + k.z) * r + k.w) * r;         \
    float3 m = 0.5 * float3(r.x, r.x + r.y, r.y + s1);               \
    float3 ym = (A.y * m + B.y) * m + C.y;                           \
    float3 inside = float3(ym <= float3(h, h, h));                   \
    float3 dx = float3(xr.x, xr.y - xr.x, xe - xr.y);                \
    float3 dk = float3(kr.x, kr.y - kr.x, ke - kr.y);                \
    area += 2.0 * h * dot(inside, h * dx - dk);                      \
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
      // The parameters at which the curve, monotonic in x, reaches x0 and x1.
      float ax = f.x - 2.0 * c.x + t.x;
      float bx = c.x - f.x;
      float sx = 1.0;
      if (t.x < f.x) {
        sx = -1.0;
      }
      float d0 = x0 - f.x;
      float den0 = bx + sx * pow(max(bx * bx + ax * d0, 0.0), 0.5);
      float u0 = 0.0;
      if (abs(den0) > 1e-7) {
        u0 = saturate(d0 / den0);
      }
      float d1 = x1 - f.x;
      float den1 = bx + sx * pow(max(bx * bx + ax * d1, 0.0), 0.5);
      float u1 = 0.0;
      if (abs(den1) > 1e-7) {
        u1 = saturate(d1 / den1);
      }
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
      ADD_RAMP(0.5)
      ADD_RAMP(-0.5)
    }
  }
  return float4(area, 0.0, 0.0, 0.0);
}
