// The mask's absolute value; blended as destination × source, so the page
// region ends up holding the product of all masks drawn into it.
IN vec2 vUV;

uniform sampler2D cover;

void main() {
  FRAGCOLOR = vec4(abs(TEXTURE(cover, vUV).x));
}
