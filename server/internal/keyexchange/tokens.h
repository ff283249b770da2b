// Hello tokens: one-time 32-byte values a paired device presents in a HELLO
// to show it is genuine before any signature is checked. The live set maps
// each unspent token to its device; the device's "hello_tokens" in the
// configuration file is the persisted form.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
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
  // at once; the owner's stored copy is removed from the configuration, and
  // the change is on disk (one record of the store's spend log, flushed)
  // before this returns; whether that write succeeded goes to `stored` when
  // given (the spend stays in effect in memory either way). When the owner is `sender` (the device the HELLO names),
  // the same write makes the device's stored tokens its next five instead,
  // not live yet (its earlier ones stay live in memory until then): the
  // refill of the AUTH this HELLO leads to hands them out without a write
  // of its own, so a connect waits on one durable write, not two.
  std::optional<std::string> Consume(base::ByteView raw, std::string_view sender = {},
                                     base::Result<void>* stored = nullptr);
  // Five new tokens (160 bytes) for the device, on disk before this returns,
  // then made live in place of the device's earlier live tokens. Tokens a
  // spend stored ahead are taken when the file still holds exactly them;
  // otherwise five new ones are written, replacing all earlier ones. Either
  // way the file holds exactly the five returned. Refills of one device run
  // one after the other, so the live set ends as the file does.
  base::Result<base::SecretBytes> Refill(std::string_view deviceID);
  // Replaces the device's live tokens with the given texts (an empty list
  // revokes them all) and forgets tokens stored ahead for it; the
  // configuration file is not touched.
  void Adopt(std::string_view deviceID, const std::vector<std::string>& encoded);

  size_t Len() const;

 private:
  // A device's next tokens, stored by a spend before its AUTH asks for them.
  // Handed out only when the last write that added them succeeded and no
  // other such write is under way.
  struct Ahead {
    base::SecretBytes raw;
    std::vector<std::string> texts;
    int writing = 0;      // guarded by refillMu_: spends adding them, not yet written
    bool stored = false;  // guarded by refillMu_: the last of those writes succeeded
  };

  void replaceLocked(std::string_view deviceID, base::ByteView raw);
  // After a failed write of `written` as the device's stored tokens: stores
  // `before` instead, unless the record no longer holds `written`.
  void putBack(std::string_view deviceID, const std::vector<std::string>& written,
               std::vector<std::string> before);
  // The device's tokens stored ahead (made when it has none), counted as
  // being written; null when the random source fails.
  std::shared_ptr<Ahead> startAhead(const std::string& deviceID);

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
  std::map<std::string, std::shared_ptr<Ahead>, std::less<>> ahead_;  // guarded by refillMu_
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
