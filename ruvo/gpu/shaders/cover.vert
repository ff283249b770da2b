// Like blit.vert, plus the rectangle's place in its mask page.
IN vec2 pos;
IN vec2 uv;

uniform vec4 transform;
uniform vec4 uvCoverTransform;
uniform vec4 uvTransformR1;
uniform vec4 uvTransformR2;
uniform float fbo;

OUT vec2 vCoverUV;
OUT vec2 vUV;

void main() {
  vec2 p = pos * transform.xy + transform.zw;
  if (fbo == 0.0) {
    p.y = -p.y;
  }
  gl_Position = vec4(p, 0.0, 1.0);
  vCoverUV = uv * uvCoverTransform.xy + uvCoverTransform.zw;
  vec3 u = vec3(uv, 1.0);
  vUV = vec2(dot(u, uvTransformR1.xyz), dot(u, uvTransformR2.xyz));
}
