// The material's premultiplied colour times the clip mask's coverage,
// min(|mask|, 1). One of MATERIAL_COLOR, MATERIAL_GRADIENT, MATERIAL_TEXTURE
// is defined.
IN vec2 vCoverUV;
IN vec2 vUV;

uniform sampler2D cover;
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
  FRAGCOLOR = c * m;
}
