// Direct3D form of cover.vert and cover.frag (y flips as in blit.hlsl).
// The block's offsets as in blit.hlsl, without packoffset.
cbuffer Block : register(b0) {
#if defined(BATCH)
  float fbo;  // 0
#else
  float4 transform;         // 0
  float4 uvCoverTransform;  // 16
  float4 uvTransformR1;     // 32
  float4 uvTransformR2;     // 48
  float fbo;                // 64
  float4 curve;             // 80: the coverage curve in x and y
#if defined(MATERIAL_COLOR)
  float4 pad;     // 96
  float4 color;   // 112
#elif defined(MATERIAL_GRADIENT)
  float4 color1;  // 96
  float4 color2;  // 112
#endif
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
#if defined(BATCH)
  // The same at the four corners of a rectangle. Not nointerpolation: the
  // level 9 profiles have no such modifier.
  float4 color : TEXCOORD1;
  float2 curve : TEXCOORD2;
#else
  float2 uv : TEXCOORD1;
#endif
  float4 pos : SV_Position;
};

#if defined(BATCH)
Varyings vsMain(float2 pos : TEXCOORD0, float4 transform : TEXCOORD1, float4 uvCoverTransform : TEXCOORD2,
                float4 color : TEXCOORD3, float2 curve : TEXCOORD4) {
  Varyings o;
  float2 p = pos * transform.xy + transform.zw;
  o.pos = float4(p.x, -p.y, 0.0, 1.0);
  float2 uv = pos * 0.5 + 0.5;
  o.coverUV = uv * uvCoverTransform.xy + uvCoverTransform.zw;
  o.color = color;
  o.curve = curve;
  return o;
}
#else
Varyings vsMain(float2 pos : TEXCOORD0, float2 uv : TEXCOORD1) {
  Varyings o;
  float2 p = pos * transform.xy + transform.zw;
  o.pos = float4(p.x, -p.y, 0.0, 1.0);
  o.coverUV = uv * uvCoverTransform.xy + uvCoverTransform.zw;
  float3 u = float3(uv, 1.0);
  o.uv = float2(dot(u, uvTransformR1.xyz), dot(u, uvTransformR2.xyz));
  return o;
}
#endif

#if !defined(VERTEX_STAGE)
float4 psMain(Varyings i) : SV_Target {
#if defined(BATCH)
  float4 c = i.color;
  float2 k = i.curve;
#else
#if defined(MATERIAL_COLOR)
  float4 c = color;
#elif defined(MATERIAL_GRADIENT)
  float4 c = lerp(color1, color2, saturate(i.uv.x));
#else
  float4 c = tex.Sample(texSampler, i.uv);
#endif
  float2 k = curve.xy;
#endif
  float m = min(abs(cover.Sample(coverSampler, i.coverUV).x), 1.0);
  m = saturate(m + m * (1.0 - m) * (k.x + k.y * m));
  return c * m;
}
#endif
