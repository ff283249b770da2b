// The least-recently-used cache of the text package: paragraphs, glyph runs
// and bitmap images. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

namespace ruvo::text {

// Entries per cache, for every instance.
inline constexpr size_t maxSize = 1000;

// With a Hash that declares is_transparent, Get also takes any key type
// that Hash hashes and that compares equal to K, so a lookup need not build
// a K.
//
// A cache made with a byte budget also keeps the sum of the sizes given to
// Put within it, dropping the least recently used entries beyond it: the
// sizes are what its values hold on to (decoded images), which the entry
// count alone would not bound.
template <typename K, typename V, typename Hash = std::hash<K>>
class lru {
 public:
  lru() = default;
  explicit lru(size_t byteBudget) : budget_(byteBudget) {}
  lru(const lru&) = delete;
  lru& operator=(const lru&) = delete;

  // The value, making it the most recently used; nullptr when absent.
  template <typename Q = K>
  V* Get(const Q& key) {
    auto it = m_.find(key);
    if (it == m_.end()) return nullptr;
    entry* e = it->second.get();
    unlink(e);
    pushFront(e);
    return &e->v;
  }

  // Stores `v`, which holds `bytes`, as the most recently used entry,
  // replacing a value already under `key`; beyond maxSize keys or the byte
  // budget the least recently used entries are dropped. A value larger than
  // the whole budget is not stored.
  void Put(const K& key, V v, size_t bytes = 0) {
    if (bytes > budget_) {
      erase(key);
      return;
    }
    if (auto it = m_.find(key); it != m_.end()) {
      entry* e = it->second.get();
      bytes_ -= e->bytes;
      e->v = std::move(v);
      e->bytes = bytes;
      bytes_ += bytes;
      unlink(e);
      pushFront(e);
    } else {
      auto e = std::make_unique<entry>();
      e->key = key;
      e->v = std::move(v);
      e->bytes = bytes;
      bytes_ += bytes;
      pushFront(e.get());
      m_.emplace(key, std::move(e));
    }
    while (m_.size() > maxSize || bytes_ > budget_) dropOldest();
  }

  size_t Len() const { return m_.size(); }
  // The sum of the sizes of the values held.
  size_t Bytes() const { return bytes_; }

 private:
  struct entry {
    entry* next = nullptr;
    entry* prev = nullptr;
    K key{};
    V v{};
    size_t bytes = 0;
  };

  void init() {
    if (head_.prev == nullptr) {
      head_.prev = &tail_;
      tail_.next = &head_;
    }
  }
  void unlink(entry* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
  }
  // Entries run from tail_ to head_ along `next`: tail_.next is the least
  // recently used, head_.prev the most recently used.
  void pushFront(entry* e) {
    init();
    entry* mostRecent = head_.prev;
    e->prev = mostRecent;
    e->next = &head_;
    mostRecent->next = e;
    head_.prev = e;
  }
  void dropOldest() {
    entry* oldest = tail_.next;
    unlink(oldest);
    bytes_ -= oldest->bytes;
    m_.erase(oldest->key);
  }
  void erase(const K& key) {
    auto it = m_.find(key);
    if (it == m_.end()) return;
    unlink(it->second.get());
    bytes_ -= it->second->bytes;
    m_.erase(it);
  }

  std::unordered_map<K, std::unique_ptr<entry>, Hash, std::equal_to<>> m_;
  entry head_;
  entry tail_;
  size_t budget_ = std::numeric_limits<size_t>::max();
  size_t bytes_ = 0;
};

}  // namespace ruvo::text
