// Direct3D form of blit.vert and blit.frag. Direct3D's row 0 is the top row
// of every target, so y flips for the output and framebuffer pages alike.
// The block's offsets (shaders.h) come from HLSL's packing rules and the
// padding below, not from packoffset, which wine's compiler rejects.
cbuffer Block : register(b0) {
  float4 transform;      // 0
  float4 uvTransformR1;  // 16
  float4 uvTransformR2;  // 32
  float opacity;         // 48
  float fbo;             // 52
#if defined(MATERIAL_COLOR)
  float4 pad[3];  // 64: a float4 never shares the register of opacity and fbo
  float4 color;   // 112
#elif defined(MATERIAL_GRADIENT)
  float4 pad[2];
  float4 color1;  // 96
  float4 color2;  // 112
#endif
};

#if defined(MATERIAL_TEXTURE)
Texture2D tex : register(t0);
SamplerState texSampler : register(s0);
#endif

struct Varyings {
  float2 uv : TEXCOORD0;
  float4 pos : SV_Position;
};

Varyings vsMain(float2 pos : TEXCOORD0, float2 uv : TEXCOORD1) {
  Varyings o;
  float2 p = pos * transform.xy + transform.zw;
  o.pos = float4(p.x, -p.y, 0.0, 1.0);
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
  return opacity * c;
}
#endif
