// Covers the whole viewport (an intersection rectangle in its page) and maps
// the quad's uv into the rectangle of one clip path's mask.
IN vec2 pos;
IN vec2 uv;

uniform vec4 uvTransform;     // the path's rectangle in its stencil page
uniform vec4 subUVTransform;  // this rectangle inside the path's rectangle

OUT vec2 vUV;

void main() {
  vec2 sub = uv * subUVTransform.xy + subUVTransform.zw;
  vUV = sub * uvTransform.xy + uvTransform.zw;
  gl_Position = vec4(pos, 0.0, 1.0);
}
