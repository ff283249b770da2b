#include "server/internal/keyexchange/tokens.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/keyexchange/crypto.h"

namespace kavrin::keyexchange {

namespace {

std::optional<base::SecretBytes> decodeToken(std::string_view text) {
  auto raw = base::Base64URLDecode(text);
  if (!raw) return std::nullopt;
  base::SecretBytes token(*raw);
  base::Wipe(raw->data(), raw->size());
  if (token.size() != HelloTokenSize) return std::nullopt;
  return token;
}

base::ByteView tokenTextBytes(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

bool HelloTokens::tokenLess::operator()(base::ByteView a, base::ByteView b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

HelloTokens::HelloTokens(config::Manager* cfg) : cfg_(cfg) {
  if (cfg_ == nullptr) return;
  config::Config c = cfg_->Get();
  for (const config::Device& d : c.Devices) {
    for (const std::string& text : d.HelloTokens) {
      if (auto raw = decodeToken(text)) live_.insert_or_assign(std::move(*raw), d.DeviceID);
    }
  }
}

std::unique_ptr<HelloTokens> NewHelloTokens(config::Manager* cfg) {
  return std::make_unique<HelloTokens>(cfg);
}

bool HelloTokens::Known(base::ByteView raw) const {
  if (raw.size() != HelloTokenSize) return false;
  std::shared_lock lock(mu_);
  return live_.find(raw) != live_.end();
}

std::optional<std::string> HelloTokens::Consume(base::ByteView raw, std::string_view sender,
                                                base::Result<void>* stored) {
  if (raw.size() != HelloTokenSize) return std::nullopt;
  std::string owner;
  {
    std::unique_lock lock(mu_);
    auto it = live_.find(raw);
    if (it == live_.end()) return std::nullopt;
    owner = std::move(it->second);
    live_.erase(it);
  }
  if (cfg_ != nullptr) {
    std::string text = base::Base64URLEncode(raw);
    // The device's own AUTH follows: its next tokens ride on this write.
    std::shared_ptr<Ahead> next;
    if (!sender.empty() && owner == sender) next = startAhead(owner);
    // Spent in memory first, so a replay meanwhile is refused without
    // waiting for the disk; then on disk (a record of the store's spend
    // log) before the caller answers, so that a crash cannot bring the token
    // back to life. Concurrent spends and refills share the log's flushes.
    // With the device's next tokens the store holds exactly those five, as
    // it must once the AUTH has handed them out: the earlier ones, still
    // live in memory until then, cannot come back after a restart.
    std::vector<std::string> before;
    auto spend = [&](std::vector<std::string>& tokens) {
      if (next) {
        before = tokens;
        tokens = next->texts;
      } else {
        tokens = withoutToken(tokens, text);
      }
    };
    base::Result<void> saved = cfg_->UpdateHelloTokens(owner, spend);
    if (next) {
      {
        std::lock_guard lock(refillMu_);
        next->writing--;
        next->stored = saved.has_value();
      }
      // The device was not given these: it goes on with its earlier tokens
      // (but this one), which stay live.
      if (!saved) putBack(owner, next->texts, withoutToken(before, text));
    }
    if (stored != nullptr) *stored = std::move(saved);
  }
  return owner;
}

std::shared_ptr<HelloTokens::Ahead> HelloTokens::startAhead(const std::string& deviceID) {
  std::lock_guard lock(refillMu_);
  std::shared_ptr<Ahead>& a = ahead_[deviceID];
  if (!a) {
    auto made = std::make_shared<Ahead>();
    made->raw = base::SecretBytes(HelloTokenSize * HelloTokenBatch);
    if (!RandomBytes(std::span(made->raw.data(), made->raw.size()))) {
      ahead_.erase(deviceID);
      return nullptr;
    }
    made->texts = EncodeBatch(made->raw.view());
    a = std::move(made);
  }
  a->writing++;
  return a;
}

base::Result<base::SecretBytes> HelloTokens::Refill(std::string_view deviceID) {
  if (cfg_ == nullptr) return base::Fail("hello tokens: no config to persist to");
  // Without this, two refills could save in one order and go live in the
  // other, leaving live tokens the file would not restore.
  {
    std::unique_lock lock(refillMu_);
    refillDone_.wait(lock, [&] { return !refilling_.contains(deviceID); });
    refilling_.emplace(deviceID);
  }
  struct Done {
    HelloTokens* t;
    std::string_view id;
    ~Done() {
      std::lock_guard lock(t->refillMu_);
      t->refilling_.erase(t->refilling_.find(id));
      t->refillDone_.notify_all();
    }
  } done{this, deviceID};
  std::shared_ptr<Ahead> next;
  {
    std::lock_guard lock(refillMu_);
    if (auto it = ahead_.find(deviceID); it != ahead_.end()) {
      if (it->second->stored && it->second->writing == 0) next = it->second;
      ahead_.erase(it);
    }
  }
  if (next) {
    // The spend's write left the file holding exactly these five; it still
    // does unless something replaced the device's tokens since (a re-pair),
    // and then five new ones are written below. Every change of a device's
    // tokens is durable, so what the store holds is what the file holds.
    const std::optional<config::Device> d = cfg_->GetDevice(deviceID);
    if (d && d->HelloTokens == next->texts) {
      std::unique_lock lock(mu_);
      replaceLocked(deviceID, next->raw.view());
      return std::move(next->raw);
    }
  }
  base::SecretBytes raw(HelloTokenSize * HelloTokenBatch);
  if (auto r = RandomBytes(std::span(raw.data(), raw.size())); !r) {
    return base::Fail(base::Wrap("generate hello tokens", r.error()));
  }
  std::vector<std::string> texts = EncodeBatch(raw.view());
  std::vector<std::string> before;
  auto r = cfg_->UpdateHelloTokens(deviceID, [&](std::vector<std::string>& tokens) {
    before = tokens;
    tokens = texts;
  });
  if (!r) {
    // No answer carries these, and the earlier tokens stay live.
    putBack(deviceID, texts, std::move(before));
    return base::Fail(base::Wrap("persist hello tokens", r.error()));
  }
  std::unique_lock lock(mu_);
  replaceLocked(deviceID, raw.view());
  return raw;
}

void HelloTokens::putBack(std::string_view deviceID, const std::vector<std::string>& written,
                          std::vector<std::string> before) {
  // A write that failed leaves its change in the store's memory, and the
  // next save of any setting would put it on disk: after a restart the
  // device's tokens would be ones it never got. Unless something changed
  // them since, the record goes back to the tokens that are still live. This
  // write may fail too; the next one that succeeds carries it.
  (void)cfg_->UpdateHelloTokens(deviceID, [&](std::vector<std::string>& tokens) {
    if (tokens == written) tokens = std::move(before);
  });
}

void HelloTokens::Adopt(std::string_view deviceID, const std::vector<std::string>& encoded) {
  std::vector<base::SecretBytes> tokens;
  for (const std::string& text : encoded) {
    if (auto t = decodeToken(text)) tokens.push_back(std::move(*t));
  }
  {
    std::lock_guard lock(refillMu_);
    if (auto it = ahead_.find(deviceID); it != ahead_.end()) ahead_.erase(it);
  }
  std::unique_lock lock(mu_);
  std::erase_if(live_, [&](const auto& kv) { return kv.second == deviceID; });
  for (auto& t : tokens) live_.insert_or_assign(std::move(t), std::string(deviceID));
}

size_t HelloTokens::Len() const {
  std::shared_lock lock(mu_);
  return live_.size();
}

void HelloTokens::replaceLocked(std::string_view deviceID, base::ByteView raw) {
  std::erase_if(live_, [&](const auto& kv) { return kv.second == deviceID; });
  for (size_t i = 0; i * HelloTokenSize + HelloTokenSize <= raw.size(); i++) {
    base::ByteView t = tokenAt(raw, i);
    live_.insert_or_assign(base::SecretBytes(t), std::string(deviceID));
  }
}

base::Result<base::Bytes> NewBatch() {
  base::Bytes raw(HelloTokenSize * PairingTokenCount);
  if (auto r = RandomBytes(raw); !r) return base::Fail(base::Wrap("generate hello tokens", r.error()));
  return raw;
}

base::ByteView tokenAt(base::ByteView raw, size_t i) {
  return raw.subspan(i * HelloTokenSize, HelloTokenSize);
}

std::vector<std::string> EncodeBatch(base::ByteView raw) {
  std::vector<std::string> out;
  for (size_t i = 0; (i + 1) * HelloTokenSize <= raw.size(); i++)
    out.push_back(base::Base64URLEncode(tokenAt(raw, i)));
  return out;
}

std::vector<std::string> withoutToken(const std::vector<std::string>& tokens, std::string_view drop) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens) {
    if (!ConstantTimeEqual(tokenTextBytes(t), tokenTextBytes(drop))) out.push_back(t);
  }
  return out;
}

}  // namespace kavrin::keyexchange
