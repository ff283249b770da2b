// Direct3D form of intersect.vert and intersect.frag (y flips as in
// stencil.hlsl).
cbuffer Block : register(b0) {
  float4 uvTransform;     // 0
  float4 subUVTransform;  // 16
};

Texture2D cover : register(t0);
SamplerState coverSampler : register(s0);

struct Varyings {
  float2 uv : TEXCOORD0;
  float4 pos : SV_Position;
};

Varyings vsMain(float2 pos : TEXCOORD0, float2 uv : TEXCOORD1) {
  Varyings o;
  float2 sub = uv * subUVTransform.xy + subUVTransform.zw;
  o.uv = sub * uvTransform.xy + uvTransform.zw;
  o.pos = float4(pos.x, -pos.y, 0.0, 1.0);
  return o;
}

float4 psMain(Varyings i) : SV_Target {
  return abs(cover.Sample(coverSampler, i.uv).x).xxxx;
}
