// The material's premultiplied colour times the clip mask's coverage,
// m = min(|mask|, 1), through the coverage curve m + m(1 - m)(c0 + c1 m)
// that text gets (zero for everything else). One of MATERIAL_COLOR,
// MATERIAL_GRADIENT, MATERIAL_TEXTURE is defined, or BATCH: a colour and
// curve of each rectangle from the vertices (see cover.vert).
IN vec2 vCoverUV;
#if defined(BATCH)
IN vec4 vColor;
IN vec2 vCurve;
#else
IN vec2 vUV;

uniform vec2 curve;
#endif

uniform sampler2D cover;
#if defined(MATERIAL_COLOR)
uniform vec4 color;
#elif defined(MATERIAL_GRADIENT)
uniform vec4 color1;
uniform vec4 color2;
#elif defined(MATERIAL_TEXTURE)
uniform sampler2D tex;
#endif

void main() {
#if defined(BATCH)
  vec4 c = vColor;
  vec2 k = vCurve;
#else
#if defined(MATERIAL_COLOR)
  vec4 c = color;
#elif defined(MATERIAL_GRADIENT)
  vec4 c = mix(color1, color2, clamp(vUV.x, 0.0, 1.0));
#else
  vec4 c = TEXTURE(tex, vUV);
#endif
  vec2 k = curve;
#endif
  float m = min(abs(TEXTURE(cover, vCoverUV).x), 1.0);
  m = clamp(m + m * (1.0 - m) * (k.x + k.y * m), 0.0, 1.0);
  FRAGCOLOR = c * m;
}
