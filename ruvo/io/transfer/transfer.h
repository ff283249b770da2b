// Data transfer between tags (drag and drop): the filters with which tags
// offer or accept MIME types, the offer command, the events of a transfer,
// and the byte stream that carries the data (also the clipboard's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "ruvo/io/event/tag.h"

namespace ruvo::transfer {

// A readable, closable stream of bytes.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual void Close() = 0;
};

// A stream over a copy of `data`.
std::shared_ptr<ReadCloser> StringReader(std::string data);
// Reads the stream to its end.
base::Result<std::string> ReadAll(ReadCloser& r);

// The target can offer data of MIME type Type.
struct SourceFilter {
  event::Tag Target;
  std::string Type;
};

// The target accepts data of MIME type Type.
struct TargetFilter {
  event::Tag Target;
  std::string Type;
};

// A source hands its data over.
struct OfferCmd {
  event::Tag Tag;
  std::string Type;
  std::shared_ptr<ReadCloser> Data;
};

// A drag over a source has begun; targets that accept its types get it too.
struct InitiateEvent {
  bool operator==(const InitiateEvent&) const = default;
};

// The source is asked for data of Type.
struct RequestEvent {
  std::string Type;
  bool operator==(const RequestEvent&) const = default;
};

// The transfer ended without data.
struct CancelEvent {
  bool operator==(const CancelEvent&) const = default;
};

// Data for the target: Open returns the stream (once).
struct DataEvent {
  std::string Type;
  std::function<std::shared_ptr<ReadCloser>()> Open;
};

}  // namespace ruvo::transfer
