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

float4 psMain(Varyings i) : SV_Target {
  float2 f = i.from;
  float2 c = i.ctrl;
  float2 t = i.to;
  float x0 = clamp(f.x, -0.5, 0.5);
  float x1 = clamp(t.x, -0.5, 0.5);
  float width = x1 - x0;
  float mid = 0.5 * (x0 + x1);
  float a = f.x - 2.0 * c.x + t.x;
  float b = c.x - f.x;
  float d = mid - f.x;
  float s = t.x >= f.x ? 1.0 : -1.0;
  float denom = b + s * sqrt(max(b * b + a * d, 0.0));
  float u = abs(denom) > 1e-7 ? saturate(d / denom) : 0.0;
  float y = lerp(lerp(f.y, c.y, u), lerp(c.y, t.y, u), u);
  return float4(width * saturate(0.5 - y), 0.0, 0.0, 0.0);
}
