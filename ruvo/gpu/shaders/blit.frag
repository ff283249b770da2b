// The material's premultiplied colour times the opacity. One of
// MATERIAL_COLOR, MATERIAL_GRADIENT, MATERIAL_TEXTURE is defined.
IN vec2 vUV;

uniform float opacity;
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
  FRAGCOLOR = opacity * c;
}
