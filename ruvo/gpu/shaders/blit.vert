// Fills a rectangle of the target with a material. The quad's positions
// (-1..1) are scaled onto the rectangle; uv (0..1 across it) is mapped into
// the material's space.
IN vec2 pos;
IN vec2 uv;

uniform vec4 transform;  // scale x, scale y, offset x, offset y
uniform vec4 uvTransformR1;
uniform vec4 uvTransformR2;
uniform float fbo;  // 1 when drawing into a layer framebuffer

OUT vec2 vUV;

void main() {
  vec2 p = pos * transform.xy + transform.zw;
  // Pixel row 0 is the top of the output, the first row of a framebuffer page.
  if (fbo == 0.0) {
    p.y = -p.y;
  }
  gl_Position = vec4(p, 0.0, 1.0);
  vec3 u = vec3(uv, 1.0);
  vUV = vec2(dot(u, uvTransformR1.xyz), dot(u, uvTransformR2.xyz));
}
