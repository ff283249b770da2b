// The interpolated colour of a painted triangle, inside the clip rectangle,
// times the pixel's coverage: how far inside the shape's edge it lies, from
// the distance across the shape (x) and the distance where it ends (y).
IN vec4 vColor;
IN vec4 vClip;
IN vec2 vEdge;

void main() {
  if (min(min(vClip.x, vClip.y), min(vClip.z, vClip.w)) < 0.0) {
    discard;
  }
  FRAGCOLOR = vColor * clamp(vEdge.y - abs(vEdge.x), 0.0, 1.0);
}
