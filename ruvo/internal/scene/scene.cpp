/*
 * Packs line, gap, quadratic and cubic segments into commands of nine 32-bit words and unpacks
 * them again. Word 0 holds the command number and the points follow from word 1, two words each;
 * unused words stay zero. Reading a command as a given segment first checks its number.
 */
#include "ruvo/internal/scene/scene.h"

#include <bit>

#include "base/bytes.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::internal::scene {
namespace {

void putPoint(Command& c, int word, Point p) {
  // The bits are kept as they are, so a coordinate comes back exactly as it went in.
  c.words[word] = std::bit_cast<uint32_t>(p.X);
  c.words[word + 1] = std::bit_cast<uint32_t>(p.Y);
}

Point getPoint(const Command& c, int word) {
  return {std::bit_cast<float>(c.words[word]), std::bit_cast<float>(c.words[word + 1])};
}

void expect(const Command& c, scene::Op op) {
  if (c.Op() != op) fatal::Fatal("invalid command");
}

}  // namespace

Command Line(Point from, Point to) {
  Command c;
  c.words[0] = OpLine;
  putPoint(c, 1, from);
  putPoint(c, 3, to);
  return c;
}

Command Gap(Point from, Point to) {
  // A gap has the layout of a line and differs in word 0.
  Command c = Line(from, to);
  c.words[0] = OpGap;
  return c;
}

Command Quad(Point from, Point ctrl, Point to) {
  Command c;
  c.words[0] = OpQuad;
  putPoint(c, 1, from);
  putPoint(c, 3, ctrl);
  putPoint(c, 5, to);
  return c;
}

Command Cubic(Point from, Point ctrl0, Point ctrl1, Point to) {
  Command c;
  c.words[0] = OpCubic;
  putPoint(c, 1, from);
  putPoint(c, 3, ctrl0);
  putPoint(c, 5, ctrl1);
  putPoint(c, 7, to);
  return c;
}

LineArgs DecodeLine(const Command& c) {
  expect(c, OpLine);
  return {getPoint(c, 1), getPoint(c, 3)};
}

LineArgs DecodeGap(const Command& c) {
  expect(c, OpGap);
  return {getPoint(c, 1), getPoint(c, 3)};
}

QuadArgs DecodeQuad(const Command& c) {
  expect(c, OpQuad);
  return {getPoint(c, 1), getPoint(c, 3), getPoint(c, 5)};
}

CubicArgs DecodeCubic(const Command& c) {
  expect(c, OpCubic);
  return {getPoint(c, 1), getPoint(c, 3), getPoint(c, 5), getPoint(c, 7)};
}

void EncodeCommand(uint8_t* out, const Command& c) {
  // Nine words of 4 bytes: out must have room for 36 bytes, whatever the segment kind.
  for (size_t i = 0; i < c.words.size(); i++) base::StoreLE32(out + 4 * i, c.words[i]);
}

Command DecodeCommand(const uint8_t* in) {
  Command c;
  for (size_t i = 0; i < c.words.size(); i++) c.words[i] = base::LoadLE32(in + 4 * i);
  return c;
}

}  // namespace ruvo::internal::scene
