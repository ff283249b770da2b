// Like blit.vert, plus the rectangle's place in its mask page. BATCH: many
// rectangles in one draw, each vertex carrying its rectangle's transforms
// and its colour and coverage curve, which the single draw takes as uniforms.
IN vec2 pos;
#if defined(BATCH)
IN vec4 transform;
IN vec4 uvCoverTransform;
IN vec4 color;
IN vec2 curve;
#else
IN vec2 uv;

uniform vec4 transform;
uniform vec4 uvCoverTransform;
uniform vec4 uvTransformR1;
uniform vec4 uvTransformR2;
#endif
uniform float fbo;

OUT vec2 vCoverUV;
#if defined(BATCH)
OUT vec4 vColor;
OUT vec2 vCurve;
#else
OUT vec2 vUV;
#endif

void main() {
  vec2 p = pos * transform.xy + transform.zw;
  if (fbo == 0.0) {
    p.y = -p.y;
  }
  gl_Position = vec4(p, 0.0, 1.0);
#if defined(BATCH)
  // The corner's unit coordinates, exactly those of the single draw's quad.
  vec2 uv = pos * 0.5 + 0.5;
  vColor = color;
  vCurve = curve;
#endif
  vCoverUV = uv * uvCoverTransform.xy + uvCoverTransform.zw;
#if !defined(BATCH)
  vec3 u = vec3(uv, 1.0);
  vUV = vec2(dot(u, uvTransformR1.xyz), dot(u, uvTransformR2.xyz));
#endif
}
