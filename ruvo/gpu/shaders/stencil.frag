// The signed part of this pixel that lies below the curve (toward larger y),
// over the curve's x extent inside the pixel: positive where the curve runs
// toward larger x. Summed over a closed contour it is the pixel's coverage.
IN vec2 vFrom;
IN vec2 vCtrl;
IN vec2 vTo;

void main() {
  // The pixel spans [-0.5, 0.5] on both axes around its centre.
  vec2 f = vFrom;
  vec2 c = vCtrl;
  vec2 t = vTo;
  float x0 = clamp(f.x, -0.5, 0.5);
  float x1 = clamp(t.x, -0.5, 0.5);
  float width = x1 - x0;
  // The curve's height at the middle of that extent: solve x(u) = mid for u.
  float mid = 0.5 * (x0 + x1);
  float a = f.x - 2.0 * c.x + t.x;
  float b = c.x - f.x;
  float d = mid - f.x;
  float s = t.x >= f.x ? 1.0 : -1.0;
  float denom = b + s * sqrt(max(b * b + a * d, 0.0));
  float u = abs(denom) > 1e-7 ? clamp(d / denom, 0.0, 1.0) : 0.0;
  float y = mix(mix(f.y, c.y, u), mix(c.y, t.y, u), u);
  FRAGCOLOR = vec4(width * clamp(0.5 - y, 0.0, 1.0), 0.0, 0.0, 0.0);
}
