/*
 * Makes a new device's credentials, writes the pairing payload as JSON and draws the pairing
 * window. BuildPayloadV4 takes the ID and seed as text, fills a PayloadV4 and has MarshalPayload
 * write it into a SecretText. The window takes a finished image: Layout stacks the texts, the code
 * and the Done button, and layoutImage draws the code through the state's cached drawing. Layout
 * does not call Update, so Done changes only when the window calls it for the frame.
 */
#include "server/internal/ui/qrcode/qrcode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/bytes.h"
#include "base/text.h"
#include "ruvo/font/font.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/material/label.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::qrcode {
namespace {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
using ruvo::image::Point;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

constexpr size_t kDeviceIDBytes = 16;
// The widest a byte can become inside a JSON string: \u00XX.
constexpr size_t kMaxEscapedByte = 6;
// Below the device name, the caption, the code and the note, dp.
constexpr float kNameGap = 4;
constexpr float kNoteGap = 24;
constexpr float kSideInset = 24;

// Appends `s` as a JSON string. The caller reserves room, so the text never
// moves and no copy of a secret is left in freed memory.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  // Read as unsigned, so that the bytes of a multi-byte UTF-8 character, 0x80 and up, are not
  // negative and do not fall under the 0x20 test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    // The old text is overwritten before the move, which could free its buffer with the bytes
    // still in it. The self-check matters because this would otherwise erase the text being
    // assigned.
    wipe();
    s_ = std::move(o.s_);
    o.wipe();
  }
  return *this;
}

void SecretText::wipe() noexcept {
  // Clearing alone would only shorten the string and leave the bytes in its buffer.
  if (!s_.empty()) base::Wipe(s_.data(), s_.size());
  s_.clear();
}

base::Result<std::string> GenerateDeviceID() {
  std::array<uint8_t, kDeviceIDBytes> raw{};
  if (auto r = keyexchange::RandomBytes(raw); !r)
    return base::Fail(base::Wrap("generate device ID", r.error()));
  return base::Base64URLEncode(raw);
}

// The public key is derived from the seed, so the seed alone stands for the private half; its 32
// bytes encode to 43 characters. A failure at either step returns no key pair.
base::Result<KeyPair> GenerateEd25519KeyPair() {
  base::SecretBytes seed(keyexchange::kEd25519SeedSize);
  if (auto r = keyexchange::RandomBytes({seed.data(), seed.size()}); !r) {
    return base::Fail(base::Wrap("generate Ed25519 seed", r.error()));
  }
  auto pub = keyexchange::Ed25519PublicKeyFromSeed(seed.view());
  if (!pub) return base::Fail(base::Wrap("derive Ed25519 public key", pub.error()));
  return KeyPair{base::Base64URLEncode(*pub), SecretText(base::Base64URLEncode(seed.view()))};
}

base::Result<SecretText> MarshalPayload(const PayloadV4& p) {
  const std::array<std::pair<std::string_view, std::string_view>, 6> texts{{
      {"sid", p.SID},
      {"n", p.N},
      {"did", p.DID},
      {"pk", p.PK},
      {"spk", p.SPK},
      {"ip", p.IP},
  }};
  // An upper bound for the text, added up while checking it. The 64 cover the braces, the version
  // and the tk member's brackets, at most 25 characters.
  size_t room = 64;
  for (const auto& [key, v] : texts) {
    if (!base::ValidUTF8(v)) {
      return base::Fail(base::Wrap("marshal QR v4 payload", base::Errorf("%q is not UTF-8 text", key)));
    }
    // Six for the comma, the colon and four quotes. The name "Desk" under n reserves 1 + 6 + 24 =
    // 31 for the 11 characters it needs.
    room += key.size() + 6 + v.size() * kMaxEscapedByte;
  }
  for (const auto& t : p.TK) {
    if (!base::ValidUTF8(t)) {
      return base::Fail(base::Wrap("marshal QR v4 payload", base::Error("\"tk\" is not UTF-8 text")));
    }
    room += 3 + t.size() * kMaxEscapedByte;
  }
  std::string out;
  out.reserve(room);
  out += "{\"v\":";
  out += fmt::format("{}", p.V);
  for (const auto& [key, v] : texts) {
    out += ',';
    appendString(out, key);
    out += ':';
    appendString(out, v);
  }
  if (!p.TK.empty()) {
    out += ",\"tk\":[";
    for (size_t i = 0; i < p.TK.size(); ++i) {
      if (i > 0) out += ',';
      appendString(out, p.TK[i]);
    }
    out += ']';
  }
  out += '}';
  return SecretText(std::move(out));
}

base::Result<SecretText> BuildPayloadV4(std::string_view serverID, std::string_view name,
                                        std::string_view deviceID, std::string_view seed,
                                        std::string_view serverPublicKey, std::string_view ip,
                                        const std::vector<std::string>& helloTokens) {
  PayloadV4 p;
  p.SID = serverID;
  p.N = name;
  p.DID = deviceID;
  p.SPK = serverPublicKey;
  p.IP = ip;
  p.TK = helloTokens;
  // Reserved first, so that the seed is written once and wiped right after.
  p.PK.reserve(seed.size());
  p.PK.assign(seed);
  // The result is held until the seed's copy is wiped, so an error takes the same path as success.
  auto text = MarshalPayload(p);
  if (!p.PK.empty()) base::Wipe(p.PK.data(), p.PK.size());
  return text;
}

void QRCodeState::Update(const layout::Context& gtx) {
  while (DoneClick.Clicked(gtx)) done_ = true;
}

const CodeDrawing& QRCodeState::CodeOf(const std::shared_ptr<const ruvo::image::Image>& img) {
  // Compared by pointer, not by pixels. Holding the shared_ptr keeps the old image alive, so a new
  // one cannot get the same address and be mistaken for it.
  if (img != codeImage_) {
    codeImage_ = img;
    code_ = NewCodeDrawing(img);
  }
  return code_;
}

layout::Dimensions QRCodeStyle::layoutImage(const layout::Context& gtx) const {
  const Point max = gtx.Constraints.Max;
  // The shorter side, or the width when the height is 0: 292 by 245 gives 245. With no width,
  // QRImageSize is used. The square is reported even without an image, so the column keeps its
  // shape.
  int s = (max.Y > 0 && max.Y < max.X) ? max.Y : max.X;
  if (s <= 0) s = gtx.Dp(Dp(QRImageSize));
  if (Data.QRImage) DrawCode(*gtx.Ops, State->CodeOf(Data.QRImage), s);
  return {{s, s}, 0};
}

layout::Dimensions QRCodeStyle::Layout(const layout::Context& gtx) const {
  const ui::Palette& pal = Theme->Palette;
  layout::Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  auto label = [&](layout::Context c, std::string_view text, float sp, ui::Color col, bool bold) {
    material::LabelStyle l = material::Label(*Theme->Material, Sp(sp), std::string(text));
    l.Color = col;
    l.Alignment = ruvo::text::Middle;
    if (bold) l.Font.Weight = ruvo::font::Bold;
    return l.Layout(c);
  };
  return ui::LayoutBg(g, pal.Surface, [&](layout::Context bg) {
    const layout::Inset in{Dp(ui::SpaceXL), Dp(ui::SpaceXL), Dp(kSideInset), Dp(kSideInset)};
    return in.Layout(bg, [&](layout::Context col) {
      const layout::Flex column{layout::Vertical, layout::SpaceEnd, layout::Middle};
      // The rigid rows are measured first and the code gets the height they leave, so taller texts
      // can make a smaller code.
      return column.Layout(
          col, layout::Rigid([&](layout::Context c) {
            return layout::Inset{{}, Dp(kNameGap), {}, {}}.Layout(c, [&](layout::Context c) {
              c.Constraints.Min.X = c.Constraints.Max.X;
              return label(c, Data.DeviceName, ui::TextBody, pal.TextPrimary, true);
            });
          }),
          layout::Rigid([&](layout::Context c) {
            return layout::Inset{{}, Dp(ui::SpaceXL), {}, {}}.Layout(c, [&](layout::Context c) {
              return label(c, kScanText, ui::TextCaption, pal.TextSecondary, false);
            });
          }),
          layout::Flexed(1,
                         [&](layout::Context c) {
                           return layout::Inset{{}, Dp(ui::SpaceXL), {}, {}}.Layout(
                               c, [&](layout::Context c) {
                                 // The square is centred in the slot's width.
                                 layout::Context slot = c;
                                 // The minimum is dropped and the drawing recorded first, because
                                 // the offset depends on the side layoutImage picks. In a slot 292
                                 // wide, a side of 245 starts at (292 - 245) / 2 = 23.
                                 slot.Constraints.Min = {};
                                 auto m = ruvo::op::Record(*c.Ops);
                                 const layout::Dimensions d = layoutImage(slot);
                                 const ruvo::op::CallOp img = m.Stop();
                                 const int x = std::max(0, (c.Constraints.Max.X - d.Size.X) / 2);
                                 auto t = ruvo::op::Offset({x, 0}).Push(*c.Ops);
                                 img.Add(*c.Ops);
                                 t.Pop();
                                 return layout::Dimensions{{std::max(c.Constraints.Min.X, x + d.Size.X),
                                                            std::max(c.Constraints.Min.Y, d.Size.Y)}};
                               });
                         }),
          layout::Rigid([&](layout::Context c) {
            return layout::Inset{{}, Dp(kNoteGap), {}, {}}.Layout(c, [&](layout::Context c) {
              // A narrower slot wins over noteWidth. Minimum and maximum are then equal, which
              // gives the text a fixed width to be centred in.
              const int w = std::min(c.Dp(Dp(noteWidth)), c.Constraints.Max.X);
              c.Constraints.Min.X = w;
              c.Constraints.Max.X = w;
              return label(c, kNoteText, ui::TextTiny, pal.TextSecondary, false);
            });
          }),
          layout::Rigid([&](layout::Context c) {
            c.Constraints.Min.X = c.Constraints.Max.X;
            return Theme->SecondaryButton(&State->DoneClick, "Done").Layout(c);
          }));
    });
  });
}

}  // namespace kavrin::qrcode
