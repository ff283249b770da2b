// Feeds arbitrary bytes to the command protocol's parser: a malformed message
// must come back as an error, never as a crash, an over-read or a record that
// disagrees with the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "server/internal/protocol/protocol.h"

namespace protocol = kavrin::protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void checkDecoded(const protocol::Command& cmd, base::ByteView msg) {
  check(protocol::Opcode(cmd) == msg[0]);
  std::visit(Overloaded{
                 [&](const protocol::TextCmd& c) { check(c.Text.size() + 3 == msg.size()); },
                 [&](const protocol::TileNackCmd& c) {
                   check(3 + c.Tiles.size() * protocol::frameTileLen <= msg.size());
                 },
                 [&](const protocol::ShortcutCmd& c) {
                   check(!c.Steps.empty() && c.Steps.size() <= protocol::MaxShortcutSteps);
                   check(2 + c.Steps.size() * protocol::shortcutStepSize == msg.size());
                 },
                 // Messages the server also sends must survive a trip through their encoder.
                 [&](const protocol::ServerCapsCmd& c) {
                   auto again = protocol::Parse(protocol::EncodeServerCaps(c.Gamepad, c.OS));
                   check(again.has_value());
                   const auto& back = std::get<protocol::ServerCapsCmd>(*again);
                   check(back.OS == c.OS && back.Gamepad == c.Gamepad);
                 },
                 [&](const protocol::ActiveWindowCmd& c) {
                   auto again =
                       protocol::Parse(protocol::EncodeActiveWindow(c.Title, c.AppID, c.Version, c.OS));
                   check(again.has_value());
                   const auto& back = std::get<protocol::ActiveWindowCmd>(*again);
                   check(back.Title == c.Title && back.AppID == c.AppID && back.Version == c.Version &&
                         back.OS == c.OS);
                 },
                 [](const auto&) {},
             },
             cmd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView msg(data, size);
  auto cmd = protocol::Parse(msg);
  if (cmd) {
    checkDecoded(*cmd, msg);
  } else {
    check(!cmd.error().message().empty());
    if (auto unknown = protocol::AsUnknownOpcode(cmd.error())) check(size > 0 && unknown->Opcode == data[0]);
  }

  // The text helpers see the same bytes, with limits and offsets taken from them.
  if (size > 0) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view cut = protocol::truncate(text, data[0]);
    check(cut.size() <= data[0] && text.starts_with(cut));
    if (auto lp = protocol::readLenPrefixed(msg, data[size - 1] % size))
      check(lp->used == lp->text.size() + 1);
  }
  return 0;
}
