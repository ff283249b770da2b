/*
 * Reads SVG path data into a list of segments in absolute coordinates, and replays that list into
 * a clip path. The reader walks the text once: parse settles the current command, run takes its
 * coordinates through point and number, appends one segment and moves the pen. Errors travel back
 * as results that carry a byte offset. Offset and scale are applied only at replay, so one parsed
 * list can be drawn at many sizes.
 */
#include "server/internal/ui/kit/svgpath.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <string>
#include <system_error>

#include "ruvo/internal/fatal/fatal.h"

namespace kavrin::ui {
namespace {

using PointF = ruvo::f32::Point;

bool separator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The byte as a quoted character literal: 'A', '\'' or '\x01'.
std::string quoteByte(char c) {
  // Unsigned, so that a byte above 0x7f is not negative and prints as two hex digits: 0xe9 gives
  // '\xe9'.
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

// The whole of `s` as a 32-bit float; from_chars takes no '+' of its own.
base::Result<float> toFloat(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  float v = 0;
  if (digits.empty()) return base::Fail(fmt::format("invalid number \"{}\"", s));
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return base::Fail(fmt::format("number out of range \"{}\"", s));
  // from_chars stops quietly at the second dot of "1.2.3", so the end must be checked too: the
  // whole slice has to be one number.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return base::Fail(fmt::format("invalid number \"{}\"", s));
  return v;
}

}  // namespace

void svgPathReader::skipSeparators() {
  while (i < d.size() && separator(d[i])) i++;
}

// Gathers the characters a number may have and leaves the judging to toFloat. A sign ends the
// number before it, so "10-5" reads as 10, then -5. If no such character follows, the slice is
// empty and fails.
base::Result<float> svgPathReader::number() {
  skipSeparators();
  const size_t p = i;
  if (i < d.size() && (d[i] == '+' || d[i] == '-')) i++;
  while (i < d.size() && (digit(d[i]) || d[i] == '.')) i++;
  if (i < d.size() && (d[i] == 'e' || d[i] == 'E')) {
    i++;
    if (i < d.size() && (d[i] == '+' || d[i] == '-')) i++;
    while (i < d.size() && digit(d[i])) i++;
  }
  auto v = toFloat(d.substr(p, i - p));
  if (!v) return base::Fail(fmt::format("svg path: bad number at {}: {}", p, v.error().message()));
  return *v;
}

base::Result<PointF> svgPathReader::point(bool relative, PointF base) {
  auto x = number();
  if (!x) return base::Fail(x.error());
  auto y = number();
  if (!y) return base::Fail(y.error());
  PointF pt{*x, *y};
  if (relative) pt = pt.Add(base);
  return pt;
}

base::Result<void> svgPathReader::run() {
  const bool rel = std::islower(static_cast<unsigned char>(cmd)) != 0;
  // Every point of a relative command counts from the pen at its start.
  const PointF at = pen;
  switch (std::toupper(static_cast<unsigned char>(cmd))) {
    case 'M': {
      auto p = point(rel, at);
      if (!p) return base::Fail(p.error());
      // The start is kept for a later close, which brings the pen back to it.
      pen = start = *p;
      segs.push_back({svgMoveTo, {*p}});
      return base::Ok();
    }
    case 'L': {
      auto p = point(rel, at);
      if (!p) return base::Fail(p.error());
      pen = *p;
      segs.push_back({svgLineTo, {*p}});
      return base::Ok();
    }
    case 'H': {
      auto x = number();
      if (!x) return base::Fail(x.error());
      // With the pen at (3, 4), "h5" gives a line to (8, 4), while "H5" gives one to (5, 4).
      const float nx = rel ? *x + at.X : *x;
      segs.push_back({svgLineTo, {PointF{nx, pen.Y}}});
      pen.X = nx;
      return base::Ok();
    }
    case 'V': {
      auto y = number();
      if (!y) return base::Fail(y.error());
      const float ny = rel ? *y + at.Y : *y;
      segs.push_back({svgLineTo, {PointF{pen.X, ny}}});
      pen.Y = ny;
      return base::Ok();
    }
    case 'Q': {
      auto c = point(rel, at);
      if (!c) return base::Fail(c.error());
      // Also counted from the old pen, not from the control point: at (10, 10), "q1 1 2 0" has its
      // control at (11, 11) and its end at (12, 10).
      auto e = point(rel, at);
      if (!e) return base::Fail(e.error());
      segs.push_back({svgQuadTo, {*c, *e}});
      pen = *e;
      return base::Ok();
    }
    case 'C': {
      auto c1 = point(rel, at);
      if (!c1) return base::Fail(c1.error());
      auto c2 = point(rel, at);
      if (!c2) return base::Fail(c2.error());
      auto e = point(rel, at);
      if (!e) return base::Fail(e.error());
      segs.push_back({svgCubeTo, {*c1, *c2, *e}});
      pen = *e;
      return base::Ok();
    }
    // parse lets through only letters that have a case above, or a close.
    default:  // 'Z'
      pen = start;
      segs.push_back({svgClose, {}});
      return base::Ok();
  }
}

base::Result<std::vector<svgSeg>> svgPathReader::parse() {
  for (;;) {
    skipSeparators();
    // The list is moved out, so a reader can parse only once. Empty text gives an empty list.
    if (i >= d.size()) return std::move(segs);
    const char c = d[i];
    if (c == '+' || c == '-' || c == '.' || digit(c)) {
      if (cmd == 0) return base::Fail(fmt::format("svg path: coordinates before any command at {}", i));
      // A close reads no coordinates, so running it again here would never advance i and the loop
      // would not end.
      if (cmd == 'Z' || cmd == 'z')
        return base::Fail(fmt::format("svg path: coordinates after close at {}", i));
      // Coordinates after a move are lines.
      if (cmd == 'M') cmd = 'L';
      // From a pen at the origin, "m1 1 2 2" moves to (1, 1) and then draws a line to (3, 3).
      if (cmd == 'm') cmd = 'l';
    } else if (std::string_view("CHLMQVZchlmqvz").find(c) != std::string_view::npos) {
      cmd = c;
      i++;
    } else {
      return base::Fail(fmt::format("svg path: unsupported command {} at {}", quoteByte(c), i));
    }
    if (auto r = run(); !r) return base::Fail(r.error());
  }
}

base::Result<std::vector<svgSeg>> parseSVGPath(std::string_view d) { return svgPathReader{.d = d}.parse(); }

std::vector<svgSeg> mustParseSVGPath(std::string_view d) {
  auto segs = parseSVGPath(d);
  if (!segs) ruvo::internal::fatal::Fatal(fmt::format("ui: bad SVG path data: {}", segs.error().message()));
  return std::move(*segs);
}

void svgReplay(ruvo::op::clip::Path& p, const std::vector<svgSeg>& segs, const svgTransform& t) {
  // Offset comes first, in path units, then scale, then origin: 15 with offset -12, scale 2 and
  // origin 100 lands on 106.
  auto map = [&t](PointF q) {
    return PointF{(q.X + t.Offset.X) * t.Scale + t.Origin.X, (q.Y + t.Offset.Y) * t.Scale + t.Origin.Y};
  };
  for (const svgSeg& s : segs) {
    switch (s.Op) {
      case svgMoveTo:
        p.MoveTo(map(s.Pts[0]));
        break;
      case svgLineTo:
        p.LineTo(map(s.Pts[0]));
        break;
      case svgQuadTo:
        p.QuadTo(map(s.Pts[0]), map(s.Pts[1]));
        break;
      case svgCubeTo:
        p.CubeTo(map(s.Pts[0]), map(s.Pts[1]), map(s.Pts[2]));
        break;
      case svgClose:
        p.Close();
        break;
    }
  }
}

ruvo::op::clip::PathSpec svgPathSpec(ruvo::op::Ops& ops, const std::vector<svgSeg>& segs,
                                     const svgTransform& t) {
  ruvo::op::clip::Path p;
  p.Begin(ops);
  svgReplay(p, segs, t);
  return p.End();
}

}  // namespace kavrin::ui
