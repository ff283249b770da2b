// Direct3D form of triangles.vert and triangles.frag (y flips as in blit.hlsl).
cbuffer Block : register(b0) {
  float4 transform;  // 0
  float4 clipRect;   // 16
  float fbo;         // 32
};

struct Varyings {
  float4 color : TEXCOORD0;
  float4 clipDist : TEXCOORD1;
  float2 edge : TEXCOORD2;
  float4 pos : SV_Position;
};

Varyings vsMain(float2 pos : TEXCOORD0, float4 color : TEXCOORD1, float2 edge : TEXCOORD2) {
  Varyings o;
  float2 p = pos * transform.xy + transform.zw;
  o.pos = float4(p.x, -p.y, 0.0, 1.0);
  o.color = color;
  o.edge = edge;
  o.clipDist = float4(pos - clipRect.xy, clipRect.zw - pos);
  return o;
}

#if !defined(VERTEX_STAGE)
float4 psMain(Varyings i) : SV_Target {
  // Outside the clip rectangle the result is transparent, which leaves the
  // pixel as it was. Plain arithmetic: wine's shader compiler has neither
  // clip() nor discard nor step().
  float inside = saturate(min(min(i.clipDist.x, i.clipDist.y), min(i.clipDist.z, i.clipDist.w)) * 65536.0 + 1.0);
  return i.color * (inside * saturate(i.edge.y - abs(i.edge.x)));
}
#endif
