// Clipboard commands: a tag asks for the clipboard's text, or hands the
// window data to put on it. The text travels as MIME type "application/text".
#pragma once

#include <memory>
#include <string>

#include "ruvo/io/event/tag.h"
#include "ruvo/io/transfer/transfer.h"

namespace ruvo::clipboard {

inline constexpr const char* kTextMime = "application/text";

// The tag wants the clipboard's text; it arrives as a transfer DataEvent for
// a TargetFilter of "application/text".
struct ReadCmd {
  event::Tag Tag;
};

// Puts Data of MIME type Type on the clipboard; the stream is read to its
// end and closed.
struct WriteCmd {
  std::string Type;
  std::shared_ptr<transfer::ReadCloser> Data;
};

}  // namespace ruvo::clipboard
