// The least-recently-used cache of the text package: paragraphs, glyph runs
// and bitmap images. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

namespace ruvo::text {

// Entries per cache, for every instance.
inline constexpr size_t maxSize = 1000;

template <typename K, typename V, typename Hash = std::hash<K>>
class lru {
 public:
  lru() = default;
  lru(const lru&) = delete;
  lru& operator=(const lru&) = delete;

  // The value, making it the most recently used; nullptr when absent.
  V* Get(const K& key) {
    auto it = m_.find(key);
    if (it == m_.end()) return nullptr;
    entry* e = it->second.get();
    unlink(e);
    pushFront(e);
    return &e->v;
  }

  // Stores `v` as the most recently used entry, replacing a value already
  // under `key`; beyond maxSize keys the least recently used is dropped.
  void Put(const K& key, V v) {
    if (auto it = m_.find(key); it != m_.end()) {
      entry* e = it->second.get();
      e->v = std::move(v);
      unlink(e);
      pushFront(e);
      return;
    }
    auto e = std::make_unique<entry>();
    e->key = key;
    e->v = std::move(v);
    pushFront(e.get());
    m_.emplace(key, std::move(e));
    if (m_.size() > maxSize) {
      entry* oldest = tail_.next;
      unlink(oldest);
      m_.erase(oldest->key);
    }
  }

  size_t Len() const { return m_.size(); }

 private:
  struct entry {
    entry* next = nullptr;
    entry* prev = nullptr;
    K key{};
    V v{};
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

  std::unordered_map<K, std::unique_ptr<entry>, Hash> m_;
  entry head_;
  entry tail_;
};

}  // namespace ruvo::text
