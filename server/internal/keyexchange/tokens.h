// Hello tokens: one-time 32-byte values a paired device presents in a HELLO
// to show it is genuine before any signature is checked. The live set maps
// each unspent token to its device; the device's "hello_tokens" in the
// configuration file is the persisted form.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kavrin::config {
class Manager;
}

namespace kavrin::keyexchange {

inline constexpr size_t HelloTokenSize = 32;
inline constexpr size_t HelloTokenBatch = 5;
inline constexpr size_t PairingTokenCount = 1;

// Safe for concurrent use. No lock of the set is held while the
// configuration store is called.
class HelloTokens {
 public:
  // The live set as read from the configuration (empty without one); texts
  // that do not decode to 32 bytes are skipped and left in the file.
  explicit HelloTokens(config::Manager* cfg);

  // Whether this 32-byte token is live.
  bool Known(base::ByteView raw) const;
  // Spends a live token: returns its owner. The token leaves the live set
  // at once; the owner's stored copy is removed from the configuration and
  // the file is written durably before this returns (a failure to save that
  // is ignored). When the owner is `sender` (the device the HELLO names), the
  // store expects its refill next (the AUTH this HELLO leads to), so that the
  // write that is next to start waits for it.
  std::optional<std::string> Consume(base::ByteView raw, std::string_view sender = {});
  // Five new tokens (160 bytes) for the device, first written to the
  // configuration (replacing all earlier ones), then made live in place of
  // the device's earlier live tokens. Refills of one device run one after
  // the other, so the live set ends as the file does.
  base::Result<base::SecretBytes> Refill(std::string_view deviceID);
  // Replaces the device's live tokens with the given texts (an empty list
  // revokes them all); the configuration file is not touched.
  void Adopt(std::string_view deviceID, const std::vector<std::string>& encoded);

  size_t Len() const;

 private:
  void replaceLocked(std::string_view deviceID, base::ByteView raw);

  // Orders tokens by their bytes; lookups take a plain view, so no copy of a
  // token is made to find it.
  struct tokenLess {
    using is_transparent = void;
    bool operator()(base::ByteView a, base::ByteView b) const;
    bool operator()(const base::SecretBytes& a, const base::SecretBytes& b) const {
      return (*this)(a.view(), b.view());
    }
    bool operator()(const base::SecretBytes& a, base::ByteView b) const { return (*this)(a.view(), b); }
    bool operator()(base::ByteView a, const base::SecretBytes& b) const { return (*this)(a, b.view()); }
  };

  config::Manager* cfg_;
  std::mutex refillMu_;
  std::condition_variable refillDone_;
  std::set<std::string, std::less<>> refilling_;  // guarded by refillMu_: devices being refilled
  mutable std::shared_mutex mu_;
  std::map<base::SecretBytes, std::string, tokenLess> live_;  // guarded by mu_: raw token -> device identity
};

std::unique_ptr<HelloTokens> NewHelloTokens(config::Manager* cfg);

// One new token for a pairing code (PairingTokenCount tokens, 32 bytes).
base::Result<base::Bytes> NewBatch();
// One unpadded base64url text for every whole 32-byte piece of `raw`.
std::vector<std::string> EncodeBatch(base::ByteView raw);
// Piece i of a batch.
base::ByteView tokenAt(base::ByteView raw, size_t i);
// `tokens` without every entry equal to `drop` (compared in constant time), order kept.
std::vector<std::string> withoutToken(const std::vector<std::string>& tokens, std::string_view drop);

}  // namespace kavrin::keyexchange
