// Direct3D form of cover.vert and cover.frag (y flips as in blit.hlsl).
cbuffer Block : register(b0) {
  float4 transform : packoffset(c0);
  float4 uvCoverTransform : packoffset(c1);
  float4 uvTransformR1 : packoffset(c2);
  float4 uvTransformR2 : packoffset(c3);
  float fbo : packoffset(c4.x);
#if defined(MATERIAL_COLOR)
  float4 color : packoffset(c7);
#elif defined(MATERIAL_GRADIENT)
  float4 color1 : packoffset(c6);
  float4 color2 : packoffset(c7);
#endif
};

#if defined(MATERIAL_TEXTURE)
Texture2D tex : register(t0);
SamplerState texSampler : register(s0);
#endif
Texture2D cover : register(t1);
SamplerState coverSampler : register(s1);

struct Varyings {
  float2 coverUV : TEXCOORD0;
  float2 uv : TEXCOORD1;
  float4 pos : SV_Position;
};

Varyings vsMain(float2 pos : TEXCOORD0, float2 uv : TEXCOORD1) {
  Varyings o;
  float2 p = pos * transform.xy + transform.zw;
  o.pos = float4(p.x, -p.y, 0.0, 1.0);
  o.coverUV = uv * uvCoverTransform.xy + uvCoverTransform.zw;
  float3 u = float3(uv, 1.0);
  o.uv = float2(dot(u, uvTransformR1.xyz), dot(u, uvTransformR2.xyz));
  return o;
}

#if !defined(VERTEX_STAGE)
float4 psMain(Varyings i) : SV_Target {
#if defined(MATERIAL_COLOR)
  float4 c = color;
#elif defined(MATERIAL_GRADIENT)
  float4 c = lerp(color1, color2, saturate(i.uv.x));
#else
  float4 c = tex.Sample(texSampler, i.uv);
#endif
  float m = min(abs(cover.Sample(coverSampler, i.coverUV).x), 1.0);
  return c * m;
}
#endif
