// One quadratic curve, monotonic in x, as a box around it that reaches down
// to the lowest point of its contour run; corner picks the box corner:
// 0 top left, 0.25 top right, 0.5 bottom left, 0.75 bottom right.
IN float corner;
IN float maxy;
IN vec2 from;
IN vec2 ctrl;
IN vec2 to;

uniform vec4 transform;  // path pixels to clip space
uniform vec2 pathOffset;

// The curve relative to each fragment's position.
OUT vec2 vFrom;
OUT vec2 vCtrl;
OUT vec2 vTo;

void main() {
  vec2 f = from + pathOffset;
  vec2 c = ctrl + pathOffset;
  vec2 t = to + pathOffset;
  vec2 lo = min(min(f, c), t) - 1.0;
  vec2 hi = max(max(f, c), t) + 1.0;
  vec2 p;
  float k = corner;
  if (k >= 0.375) {
    k -= 0.5;
    p.y = maxy + pathOffset.y + 1.0;
  } else {
    p.y = lo.y;
  }
  p.x = k >= 0.125 ? hi.x : lo.x;
  vFrom = f - p;
  vCtrl = c - p;
  vTo = t - p;
  gl_Position = vec4(p * transform.xy + transform.zw, 0.0, 1.0);
}
