// Encoders of the screen-stream and window messages.
#include <algorithm>

#include "server/internal/protocol/protocol.h"

namespace kavrin::protocol {

// Multi-byte fields go out low byte first, so a width of 1920 (0x0780) becomes 80 07. The fields
// add up to 10 bytes.
base::Bytes EncodeScreenConfig(uint16_t width, uint16_t height, uint16_t tileSize, uint8_t levels,
                               uint16_t gridID) {
  return base::ByteWriter(ScreenConfigLen)
      .U8(OpcodeScreenConfig)
      .LE16(width)
      .LE16(height)
      .LE16(tileSize)
      .U8(levels)
      .LE16(gridID)
      .take();
}

// Builds header and payload in one buffer. Data beyond MaxTileFragmentData is cut without notice,
// so a caller with a bigger tile must split it beforehand and number the pieces through fragIndex
// and fragCount.
base::Bytes EncodeScreenTile(uint8_t level, uint16_t frameSeq, uint16_t frameTileCount, uint16_t tileX,
                             uint16_t tileY, uint8_t encoding, uint8_t fragIndex, uint8_t fragCount,
                             base::ByteView data) {
  // The length field must describe the bytes that follow it exactly.
  base::ByteView payload = data.first(std::min(data.size(), MaxTileFragmentData));
  return base::ByteWriter(ScreenTileHeaderLen + payload.size())
      .U8(OpcodeScreenTile)
      .U8(level)
      .LE16(frameSeq)
      .LE16(frameTileCount)
      .LE16(tileX)
      .LE16(tileY)
      .U8(encoding)
      .U8(fragIndex)
      .U8(fragCount)
      .LE16(uint16_t(payload.size()))
      .Raw(payload)
      .take();
}

// Writes the same 15 header bytes as EncodeScreenTile, but into a buffer the caller owns, so the
// two layouts must change together. dataLen is stored as given; the caller must make it match the
// payload placed after the header.
void PutScreenTileHeader(std::span<uint8_t> out, uint8_t level, uint16_t frameSeq, uint16_t frameTileCount,
                         uint16_t tileX, uint16_t tileY, uint8_t encoding, uint8_t fragIndex,
                         uint8_t fragCount, uint16_t dataLen) {
  // A buffer that is too short is left untouched, and the caller is not told.
  if (out.size() < ScreenTileHeaderLen) return;
  uint8_t* p = out.data();
  p[0] = OpcodeScreenTile;
  p[1] = level;
  base::StoreLE16(p + 2, frameSeq);
  base::StoreLE16(p + 4, frameTileCount);
  base::StoreLE16(p + 6, tileX);
  base::StoreLE16(p + 8, tileY);
  p[10] = encoding;
  p[11] = fragIndex;
  p[12] = fragCount;
  base::StoreLE16(p + 13, dataLen);
}

// Patches the count in a header that is already written. frameTileCountOffset has to stay equal to
// the offset 4 used by PutScreenTileHeader.
void SetFrameTileCount(std::span<uint8_t> msg, uint16_t count) {
  if (msg.size() < ScreenTileHeaderLen) return;
  base::StoreLE16(msg.data() + frameTileCountOffset, count);
}

// Five header bytes, then five per tile: three tiles make 20 bytes. Entries after the first 65535
// are dropped.
base::Bytes EncodeFrameEnd(uint16_t frameSeq, std::span<const FrameTile> tiles) {
  // The count field is 16 bits; a longer list would make it lie.
  tiles = tiles.first(std::min<size_t>(tiles.size(), UINT16_MAX));
  base::ByteWriter w(frameEndHeaderLen + frameTileLen * tiles.size());
  w.U8(OpcodeFrameEnd).LE16(frameSeq).LE16(uint16_t(tiles.size()));
  for (const FrameTile& t : tiles) w.U8(t.Level).LE16(t.TileX).LE16(t.TileY);
  return w.take();
}

base::Bytes EncodeWatchAck(uint8_t streamID, uint16_t seq) {
  return base::ByteWriter(WatchAckLen).U8(OpcodeWatchAck).U8(streamID).LE16(seq).take();
}

// One byte holds the length before each text, so maxShortText must not exceed 255. Texts of 2, 1,
// 0 and 3 bytes take 1 + 3 + 2 + 1 + 4 = 11 bytes; an empty text still sends its zero length.
base::Bytes EncodeActiveWindow(std::string_view title, std::string_view appID, std::string_view version,
                               std::string_view os) {
  const std::string_view texts[] = {truncate(title, maxShortText), truncate(appID, maxShortText),
                                    truncate(version, maxShortText), truncate(os, maxShortText)};
  size_t size = 1;
  for (std::string_view t : texts) size += 1 + t.size();
  base::ByteWriter w(size);
  w.U8(OpcodeActiveWindow);
  for (std::string_view t : texts) w.U8(uint8_t(t.size())).Raw(t);
  return w.take();
}

base::Bytes EncodeAppCaptureAck(uint16_t seq, uint8_t mode, bool enabled) {
  return base::ByteWriter(AppCaptureAckLen)
      .U8(OpcodeAppCaptureAck)
      .LE16(seq)
      .U8(mode)
      .U8(enabled ? 1 : 0)
      .take();
}

}  // namespace kavrin::protocol
