// Keyed: widget states for rows that come and go, each at a stable address.
//
// A list of rows (devices, log lines) keeps one state per row key. States
// are tags, so a state must not move while the router may hold it (see
// event/tag.h): each lives in its own allocation, found by its key, so rows
// added, removed or reordered leave every other row's state where it is. A
// state is dropped only once two frames have passed without its key, by
// which time the router has read a frame without it. Not safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace ruvo::widget {

template <typename K, typename T, typename Hash = std::hash<K>>
class Keyed {
 public:
  // The state of `key`, made on first use; marks it used in this frame.
  T& operator[](const K& key) {
    entry& e = states_[key];
    if (!e.state) e.state = std::make_unique<T>();
    e.used = frame_;
    return *e.state;
  }
  // The state of `key` when it exists; does not mark it used.
  T* Find(const K& key) const {
    auto it = states_.find(key);
    return it == states_.end() ? nullptr : it->second.state.get();
  }
  // Ends a frame: drops the states not used in this frame nor the one before.
  void Sweep() {
    std::erase_if(states_, [this](const auto& kv) { return frame_ - kv.second.used >= 2; });
    frame_++;
  }
  size_t size() const { return states_.size(); }

 private:
  struct entry {
    std::unique_ptr<T> state;
    uint64_t used = 0;
  };
  std::unordered_map<K, entry, Hash> states_;
  uint64_t frame_ = 0;
};

}  // namespace ruvo::widget
