// The material's premultiplied colour times the clip mask's coverage,
// m = min(|mask|, 1), through the coverage curve m + m(1 - m)(c0 + c1 m)
// that text gets (zero for everything else). One of MATERIAL_COLOR,
// MATERIAL_GRADIENT, MATERIAL_TEXTURE is defined.
IN vec2 vCoverUV;
IN vec2 vUV;

uniform sampler2D cover;
uniform vec2 curve;
#if defined(MATERIAL_COLOR)
uniform vec4 color;
#elif defined(MATERIAL_GRADIENT)
uniform vec4 color1;
uniform vec4 color2;
#else
uniform sampler2D tex;
#endif

void main() {
#if defined(MATERIAL_COLOR)
  vec4 c = color;
#elif defined(MATERIAL_GRADIENT)
  vec4 c = mix(color1, color2, clamp(vUV.x, 0.0, 1.0));
#else
  vec4 c = TEXTURE(tex, vUV);
#endif
  float m = min(abs(TEXTURE(cover, vCoverUV).x), 1.0);
  m = clamp(m + m * (1.0 - m) * (curve.x + curve.y * m), 0.0, 1.0);
  FRAGCOLOR = c * m;
}
