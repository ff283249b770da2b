/*
 * Provides an in-memory byte stream and a helper that drains a stream into a string.
 */
#include "ruvo/io/transfer/transfer.h"

#include <algorithm>
#include <cstring>

namespace ruvo::transfer {

namespace {

class stringReader final : public ReadCloser {
 public:
  explicit stringReader(std::string data) : data_(std::move(data)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return std::unexpected(base::Error("read of a closed stream"));
    // at_ never passes data_.size(), so the subtraction cannot wrap. Once all is read n is 0,
    // which ReadAll takes as the end.
    size_t n = std::min(buf.size(), data_.size() - at_);
    if (n > 0) std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  size_t at_ = 0;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<ReadCloser> StringReader(std::string data) {
  return std::make_shared<stringReader>(std::move(data));
}

base::Result<std::string> ReadAll(ReadCloser& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    // An error discards the bytes gathered so far. The stream is not closed on either way out.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace ruvo::transfer
