// Fuzz target for the input router: random (well-formed) op lists built
// through the recording API, random raw events, widgets asking with random
// filters and executing random commands, frames in between. Nothing may
// crash, and nothing may grow without bound across frames.
#include "ruvo/io/input/router.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "ruvo/gesture/gesture.h"
#include "ruvo/io/clipboard/clipboard.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/io/system/system.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"

namespace {

using namespace ruvo;

// Far more than any real frame's waiting events; the router must stay
// below it because every frame drops what widgets did not take.
constexpr int kMaxEventsPerFrame = 4096;

// Cursor over the input. Reading past the end yields 0 instead of failing, so the code that draws
// values needs no length checks, and a step cut short by the end finishes with zeros.
struct Bytes {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  // Reads the byte as signed and doubles it: 0xFF is -1 and gives -2. The results are the even
  // numbers from -256 to 254.
  float coord() { return static_cast<float>(static_cast<int8_t>(u8())) * 2; }
};

// Used here only for its address, which tag() hands out as an event tag.
struct Widget {
  int id = 0;
};

// All state of one input: the router, the op list being built, the things that own tags and the
// scopes still open. Tags are pointers into this object, so it must stay in place while the router
// knows them.
struct Fuzz {
  input::Router r;
  op::Ops ops;
  std::array<Widget, 8> widgets;
  std::array<gesture::Click, 2> clicks;
  gesture::Scroll scroll;
  gesture::Drag drag;
  using Open = std::variant<op::clip::Stack, op::TransformStack, pointer::PassStack, op::MacroOp>;
  // Scopes pushed and not yet closed, innermost last. Only the last is ever closed, which keeps
  // the op list well nested.
  std::vector<Open> open;
  // Frame time, moved on by 16 ms in frame(). Pointer events carry times from t instead, which
  // starts at zero and moves on its own.
  base::WallTime now = base::WallTime{} + std::chrono::hours(1000);
  base::Duration t{0};

  // Maps any byte to one of twelve tags: 0 to 7 are widgets, 8 and 9 clicks, 10 the scroll and 11
  // the drag. Byte 21 becomes 9 and so names clicks[1]. The result is never empty; callers that
  // want an empty tag make one themselves.
  event::Tag tag(uint8_t b) {
    b %= 12;
    if (b < 8) return &widgets[b];
    if (b < 10) return &clicks[b - 8];
    if (b == 10) return &scroll;
    return &drag;
  }

  // Closes the innermost scope. The list must not be empty, since back() and pop_back() need an
  // element; callers test that first.
  void closeTop() {
    std::visit(
        [this](auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, op::MacroOp>) {
            // A macro only takes effect where its call is added, so it is added as soon as
            // recording stops, inside whatever scope is then innermost.
            s.Stop().Add(ops);
          } else {
            s.Pop();
          }
        },
        open.back());
    open.pop_back();
  }

  // Closes every open scope, innermost first, before the router reads the list. The reset has to
  // come after Frame, which would otherwise be given an empty list.
  void frame() {
    while (!open.empty()) closeTop();
    (void)r.Frame(ops);
    ops.Reset();
    now += std::chrono::milliseconds(16);
  }

  void pointerEvent(Bytes& in) {
    static constexpr pointer::Kind kinds[] = {pointer::Press, pointer::Release, pointer::Move,
                                              pointer::Scroll, pointer::Cancel};
    pointer::Event e;
    e.Kind = kinds[in.u8() % 5];
    e.Source = static_cast<pointer::Source>(in.u8() % 3);
    e.PointerID = in.u8() % 3;
    // Braces fix the order of evaluation, so the first byte is always X and the second Y, and an
    // input replays the same way under any compiler.
    e.Position = {in.coord(), in.coord()};
    e.Buttons = pointer::Buttons{static_cast<uint8_t>(in.u8() & 3)};
    e.Scroll = {in.coord() / 8, in.coord() / 8};
    // Adds 0 to 255 ms, so event times can stand still but never run backwards.
    t += std::chrono::milliseconds(in.u8());
    e.Time = t;
    r.Queue(e);
  }

  event::Filter filter(Bytes& in) {
    event::Tag tg = tag(in.u8());
    switch (in.u8() % 5) {
      case 0:
        // The ranges run from -255..0 to 0..255 and so contain zero. The kind takes any byte,
        // which allows several kinds at once or none.
        return pointer::Filter{tg, pointer::Kind{in.u8()}, {-in.u8(), in.u8()}, {-in.u8(), in.u8()}};
      case 1:
        return key::Filter{(in.u8() & 1) ? tg : event::Tag(), key::Modifiers{in.u8() & 31u},
                           key::Modifiers{in.u8() & 31u}, (in.u8() & 1) ? "A" : ""};
      case 2:
        return key::FocusFilter{tg};
      case 3:
        return transfer::SourceFilter{tg, (in.u8() & 1) ? "text/x" : clipboard::kTextMime};
      default:
        return transfer::TargetFilter{tg, (in.u8() & 1) ? "text/x" : clipboard::kTextMime};
    }
  }

  input::Command command(Bytes& in) {
    event::Tag tg = tag(in.u8());
    switch (in.u8() % 9) {
      case 0:
        // Only a byte whose low three bits are all zero, one in eight, gives the empty tag, so
        // most focus commands name a real one.
        return key::FocusCmd{(in.u8() & 7) ? tg : event::Tag()};
      case 1:
        return key::SelectionCmd{tg, {in.u8(), in.u8()}, {}};
      case 2:
        return key::SnippetCmd{tg, {{in.u8(), in.u8()}, "snippet"}};
      case 3:
        return key::SoftKeyboardCmd{(in.u8() & 1) != 0};
      case 4:
        return pointer::GrabCmd{tg, static_cast<pointer::ID>(in.u8() % 3)};
      case 5:
        return transfer::OfferCmd{tg, "text/x", transfer::StringReader("offered")};
      case 6:
        return clipboard::ReadCmd{tg};
      case 7:
        return clipboard::WriteCmd{clipboard::kTextMime, transfer::StringReader("written")};
      default:
        // Up to 255 ms ahead of the frame time, so the wakeup may be due now or nearly 16 frames
        // later.
        return op::InvalidateCmd{now + std::chrono::milliseconds(in.u8())};
    }
  }

  // Runs one operation, chosen by the first byte, which also supplies its arguments from the bytes
  // that follow. With input left, each call takes at least one byte, so the loop that calls it
  // ends.
  void step(Bytes& in) {
    const uint8_t c = in.u8();
    const input::Source src(&r);
    switch (c % 24) {
      case 0:
      case 1: {
        image::Point lo{static_cast<int>(in.coord()), static_cast<int>(in.coord())};
        // The second corner is 0 to 255 beyond the first on each axis, so shapes may be empty but
        // are never inside out.
        image::Point hi{lo.X + in.u8(), lo.Y + in.u8()};
        open.emplace_back(c % 24 == 0 ? op::clip::Rect{lo, hi}.Push(ops)
                                      : op::clip::Ellipse{lo, hi}.Push(ops));
        break;
      }
      case 2:
        // Closes only when the innermost scope is a clip; otherwise the step does nothing, as
        // popping out of order would break the nesting.
        if (!open.empty() && std::holds_alternative<op::clip::Stack>(open.back())) closeTop();
        break;
      case 3:
        open.emplace_back(op::Offset({static_cast<int>(in.coord()), static_cast<int>(in.coord())}).Push(ops));
        break;
      case 4:
        // The angle is the byte times pi/64: 32 is a quarter turn and 128 a full one.
        open.emplace_back(op::Affine(f32::AffineId().Rotate({in.coord(), in.coord()},
                                                            in.u8() * std::numbers::pi_v<float> / 64))
                              .Push(ops));
        break;
      case 5:
        if (!open.empty() && std::holds_alternative<op::TransformStack>(open.back())) closeTop();
        break;
      case 6:
        open.emplace_back(pointer::PassOp{}.Push(ops));
        break;
      case 7:
        if (!open.empty() && std::holds_alternative<pointer::PassStack>(open.back())) closeTop();
        break;
      case 8:
        event::Op(ops, tag(in.u8()));
        break;
      case 9:
        pointer::AddCursor(ops, static_cast<pointer::Cursor>(in.u8() % pointer::kNumCursors));
        break;
      case 10:
        system::ActionInputOp{system::Action{in.u8()}}.Add(ops);
        break;
      case 11:
        key::InputHintOp{tag(in.u8()), static_cast<key::InputHint>(in.u8() % 7)}.Add(ops);
        break;
      case 12:
        frame();
        break;
      case 13:
        pointerEvent(in);
        break;
      case 14:
      case 15: {
        static const char* names[] = {"A", "Tab", "⏎", "←", "→", ""};
        key::Event e{names[in.u8() % 6], key::Modifiers{in.u8() & 31u},
                     (in.u8() & 1) ? key::State::Release : key::State::Press};
        // The same kind of key event goes in two ways, as it is or wrapped in a SystemEvent.
        if (c % 24 == 14) {
          r.Queue(e);
        } else {
          r.Queue(input::SystemEvent{e});
        }
        break;
      }
      case 16:
        switch (in.u8() % 4) {
          case 0:
            r.Queue(key::FocusEvent{(in.u8() & 1) != 0});
            break;
          case 1:
            r.Queue(key::EditEvent{{in.u8(), in.u8()}, "edit"});
            break;
          case 2:
            r.Queue(key::SnippetEvent{{in.u8(), in.u8()}});
            break;
          default:
            r.Queue(key::SelectionEvent{{in.u8(), in.u8()}});
            break;
        }
        break;
      case 17: {
        auto s = transfer::StringReader("clipboard");
        // The lambda holds its own copy of s, since the event may be opened long after this block
        // has ended.
        r.Queue(transfer::DataEvent{clipboard::kTextMime, [s] { return s; }});
        break;
      }
      case 18: {
        // Three filters are always read, even if n uses fewer, so the number of filters asked with
        // does not change how many bytes they take.
        std::array<event::Filter, 3> fs{filter(in), filter(in), filter(in)};
        const size_t n = 1 + in.u8() % 3;
        for (int i = 0; i < kMaxEventsPerFrame; i++) {
          auto e = src.Event(std::span<const event::Filter>(fs.data(), n));
          if (!e) break;
          // Offered data is read to its end; an event without an opener, or an opener that returns
          // no stream, is passed over.
          if (auto* d = std::get_if<transfer::DataEvent>(&*e); d != nullptr && d->Open) {
            if (auto stream = d->Open()) (void)transfer::ReadAll(*stream);
          }
        }
        break;
      }
      case 19:
        src.Execute(command(in));
        break;
      case 20:
        switch (in.u8() % 3) {
          case 0:
            r.MoveFocus(static_cast<key::FocusDirection>(in.u8() % 6));
            break;
          case 1:
            r.RevealFocus(image::Rect(0, 0, in.u8(), in.u8()));
            break;
          default:
            r.ScrollFocus({static_cast<int>(in.coord()), static_cast<int>(in.coord())});
            break;
        }
        break;
      // The getters are called wherever the input puts them, even with scopes open or events
      // waiting. Their results are dropped, as only the calls themselves are under test.
      case 21:
        (void)r.TextInputState();
        (void)r.TextInputHint();
        (void)r.WriteClipboard();
        (void)r.ClipboardRequested();
        (void)r.EditorState();
        (void)r.WakeupTime();
        (void)r.Cursor();
        (void)r.ActionAt({in.coord(), in.coord()});
        break;
      case 22: {
        // The scale is 1, 1.5, 2 or 2.5.
        unit::Metric m{1 + (in.u8() & 3) * 0.5f, 1};
        for (auto& cl : clicks) {
          for (int i = 0; i < kMaxEventsPerFrame && cl.Update(src); i++) {
          }
        }
        (void)scroll.Update(m, src, now, static_cast<gesture::Axis>(in.u8() % 3), {-in.u8(), in.u8()},
                            {-in.u8(), in.u8()});
        // The condition reads a new byte on each pass, so the axis can change between events of
        // one drag; once the input is used up it stays at value 0.
        for (int i = 0;
             i < kMaxEventsPerFrame && drag.Update(m, src, static_cast<gesture::Axis>(in.u8() % 3)); i++) {
        }
        break;
      }
      case 23:
        // An odd byte starts a macro; an even one ends it if it is the innermost scope.
        if ((in.u8() & 1) != 0) {
          open.emplace_back(op::Record(ops));
        } else if (!open.empty() && std::holds_alternative<op::MacroOp>(open.back())) {
          closeTop();
        }
        break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz f;
  Bytes in{data, size};
  while (!in.empty()) f.step(in);
  // The first frame closes what is still open and delivers the last ops. The second gets an empty
  // list, so the router also has to cope with all handlers being gone at once.
  f.frame();
  f.frame();
  return 0;
}
