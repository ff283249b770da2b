// Triangles with a colour at each corner (linear, premultiplied), their
// positions in pixels of the frame, and each corner's distance across the
// shape and the distance where it ends (for the coverage, see the fragment
// stage). The clip rectangle reaches the fragments as the distances to its
// sides, so that those outside it can be dropped.
IN vec2 pos;
IN vec4 color;
IN vec2 edge;

uniform vec4 transform;  // frame pixels to clip space: scale x, scale y, offset x, offset y
uniform vec4 clipRect;   // min x, min y, max x, max y in frame pixels
uniform float fbo;       // 1 when drawing into a layer framebuffer

OUT vec4 vColor;
OUT vec4 vClip;
OUT vec2 vEdge;

void main() {
  vec2 p = pos * transform.xy + transform.zw;
  // Pixel row 0 is the top of the output, the first row of a framebuffer page.
  if (fbo == 0.0) {
    p.y = -p.y;
  }
  gl_Position = vec4(p, 0.0, 1.0);
  vColor = color;
  vEdge = edge;
  vClip = vec4(pos - clipRect.xy, clipRect.zw - pos);
}
