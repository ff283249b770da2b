// Package qrcode: what pairing a device by QR code needs. The generators of
// the new device's credentials, the version-4 pairing payload and its JSON
// text, the QR image, and the pairing window's state and style.
//
// The payload and the image carry the device's private-key seed: the text is
// kept in a SecretText and the image's pixels are wiped when its last owner
// lets go, so neither outlives its use in memory. The generators keep no
// state and may run on any task; QRCodeState belongs to its window's task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ruvo/image/image.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/qrcode/qrimage.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::qrcode {

// The payload's version.
inline constexpr int ProtocolVersion = 4;
// The side of the drawn code when the window gives no room to measure, dp.
inline constexpr float QRImageSize = 200;
// The note under the code, dp wide.
inline constexpr float noteWidth = 280;

// Text that holds a secret: wiped when it is replaced or destroyed. Move-only.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const { return s_; }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  // Wipes the text and empties it.
  void wipe() noexcept;

 private:
  std::string s_;
};

// The pairing payload, in its JSON member order.
struct PayloadV4 {
  int V = ProtocolVersion;
  std::string SID;              // "sid": the server's identity
  std::string N;                // "n": the server's name
  std::string DID;              // "did": the device's identity
  std::string PK;               // "pk": the device's private-key seed
  std::string SPK;              // "spk": the server's public key
  std::string IP;               // "ip": address:port
  std::vector<std::string> TK;  // "tk": hello tokens, left out when empty
};

// A device's new key pair, both halves as unpadded base64url.
struct KeyPair {
  std::string PublicKey;
  SecretText Seed;
};

// 16 random bytes as unpadded base64url (22 characters).
base::Result<std::string> GenerateDeviceID();
// A random 32-byte seed and the Ed25519 public key derived from it.
base::Result<KeyPair> GenerateEd25519KeyPair();
// The payload's compact JSON text, members in order; the texts go in
// unchanged. Text that is not UTF-8 cannot be written as JSON.
base::Result<SecretText> BuildPayloadV4(std::string_view serverID, std::string_view name,
                                        std::string_view deviceID, std::string_view seed,
                                        std::string_view serverPublicKey, std::string_view ip,
                                        const std::vector<std::string>& helloTokens);
// The JSON text of a filled payload.
base::Result<SecretText> MarshalPayload(const PayloadV4& p);

// What the pairing window shows.
struct QRCodeData {
  std::string DeviceName;
  std::shared_ptr<const ruvo::image::Image> QRImage;  // may be absent
};

class QRCodeState {
 public:
  ruvo::widget::Clickable DoneClick;

  // Latches a click on Done.
  void Update(const ruvo::layout::Context& gtx);
  bool Done() const { return done_; }
  // The drawing of `img`, the same from frame to frame while the image is:
  // the renderer uploads and draws it once, not again every frame.
  const CodeDrawing& CodeOf(const std::shared_ptr<const ruvo::image::Image>& img);

 private:
  bool done_ = false;
  std::shared_ptr<const ruvo::image::Image> codeImage_;
  CodeDrawing code_;
};

struct QRCodeStyle {
  const ui::Theme* Theme = nullptr;
  QRCodeState* State = nullptr;
  QRCodeData Data;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
  // The code's square in the slot it is given.
  ruvo::layout::Dimensions layoutImage(const ruvo::layout::Context& gtx) const;
};

inline QRCodeStyle QRCodeLayout(const ui::Theme* th, QRCodeState* st, QRCodeData data) {
  return {th, st, std::move(data)};
}

// The pairing window's texts.
inline constexpr std::string_view kScanText = "Scan this QR code with the kavrin app";
inline constexpr std::string_view kNoteText =
    "The QR code contains encrypted pairing credentials for this device.";

}  // namespace kavrin::qrcode
