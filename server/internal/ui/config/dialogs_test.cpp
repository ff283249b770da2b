/*
 * Runs the name, confirm and message dialogs in a test window and checks both what they paint and
 * what their states report. Each frame calls the state's Update before the style's Layout where
 * answers matter, and the paints are then searched for buttons by fill colour and size. Clicks are
 * queued at the centre of a button found in an earlier frame, so a frame has to be drawn before
 * there is anything to click. The name and confirm states latch their answers, which lets a test
 * read them after later frames too. TrimSpace, which decides what counts as a blank name, is
 * tested on its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ruvo/io/key/key.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/config/confirmdialogs.h"
#include "server/internal/ui/kit/dialog.h"
#include "server/internal/ui/config/namedialogs.h"
#include "server/internal/ui/kit/texts_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

using ruvo::image::Point;
using ruvo::image::Rectangle;
using ruvo::widget::testing::OpsView;
using ruvo::widget::testing::view;
using ruvo::widget::testing::Window;
using testing::centre;
using testing::fillsIn;
using testing::paintsIn;

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Some literals are split after \xA0 because a hex escape takes in all hex digits that follow:
  // the D and e of Desk, or the c, would otherwise become part of the escape.
  for (const Case c : {
           Case{"", ""}, Case{"   ", ""}, Case{"  My iPhone  ", "My iPhone"},
           Case{"\t\n iPad \r\v\f", "iPad"},
           Case{"\xC2\xA0"
                "Desk\xC2\xA0",
                "Desk"},                                                  // U+00A0 no-break space
           Case{"\xE3\x80\x80\xE6\x9C\xBA\xE3\x80\x80", "\xE6\x9C\xBA"},  // U+3000 ideographic space
           Case{"\xE2\x80\xA8x\xC2\x85", "x"},                            // line separator, next line
           Case{"a  b\xC2\xA0"
                "c",
                "a  b\xC2\xA0"
                "c"},                                 // inside stays
           Case{"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},  // zero-width space is not White_Space
           Case{" \xFF ", "\xFF"},                    // invalid bytes are kept
       }) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

// A dialog window 380 px wide at 1 px per dp.
struct dialogWindow {
  std::unique_ptr<Theme> th = testing::testTheme(ThemeDark);
  Window w;
  OpsView ops;
  ruvo::layout::Dimensions dims;

  dialogWindow() { w.size = {380, 299}; }
  // Runs one frame and renews ops and dims from it, so rectangles read earlier describe the frame
  // before.
  template <typename F>
  void frame(F&& f) {
    dims = w.frame([&](ruvo::layout::Context g) { return f(g); });
    ops = view(w.ops);
  }
  // Queues the press and the release; the state learns of them when the next frame calls Update.
  void click(Point p) {
    w.press(p.X, p.Y);
    w.release(p.X, p.Y);
  }
  // The fills of a colour that are button-sized.
  std::vector<Rectangle> buttons(Color c) const {
    std::vector<Rectangle> out;
    // The size limits drop what shares a button's colour: a 380 px wide background is too wide,
    // and small icons are too narrow or too low.
    for (const auto& p : paintsIn(ops, c))
      if (p.clip.Dx() > 100 && p.clip.Dy() > 20 && p.clip.Dx() < 300) out.push_back(p.clip);
    return out;
  }
};

TEST(AddDevice, BlankNamesCannotBeSubmitted) {
  dialogWindow d;
  auto st = NewAddDeviceState();
  auto frame = [&] {
    d.frame([&](ruvo::layout::Context g) {
      st->Update(g);
      return AddDeviceStyle{d.th.get(), st.get()}.Layout(g);
    });
  };
  frame();
  EXPECT_FALSE(st->CanGenerate());
  // Cancel and the greyed action, (332 - 10) / 2 = 161 px each, 10 px apart.
  auto cancel = d.buttons(d.th->Palette.BgLight);
  auto action = d.buttons(d.th->Palette.TextTertiary);
  ASSERT_EQ(cancel.size(), 1u);
  ASSERT_EQ(action.size(), 1u);
  // A 24 px inset on both sides of the 380 px window leaves the 332 px that the two buttons and
  // their gap share.
  EXPECT_EQ(cancel[0].Min.X, 24);
  EXPECT_EQ(cancel[0].Dx(), 161);
  EXPECT_EQ(action[0].Min.X, 24 + 161 + 10);
  EXPECT_EQ(action[0].Dx(), 161);
  EXPECT_EQ(action[0].Min.Y, cancel[0].Min.Y);

  // The last one is a no-break space and an ideographic space, which look empty but are not ASCII
  // blanks.
  for (const char* blank : {"", "   ", "\xC2\xA0\xE3\x80\x80"}) {
    st->NameInput.Editor.SetText(blank);
    frame();
    frame();
    EXPECT_EQ(d.buttons(d.th->Palette.TextTertiary).size(), 1u) << "greyed: " << blank;
    d.click(centre(action[0]));
    // Moves the pointer off the button, so the next round starts with nothing hovered.
    d.w.move(5, 5);
    frame();
    // Submitted latches, so one accepted blank would also fail the rounds after it. It also means
    // that the submit checked further down can come from nothing but the Enter key.
    EXPECT_FALSE(st->Submitted()) << "click: " << blank;
  }

  // Enter in the focused field with a name submits it, trimmed.
  st->NameInput.Editor.SetText("  Anna's iPad ");
  // The editor must have the focus before the key is sent, or Enter would not reach it.
  d.click({190, 190});  // into the field
  frame();
  frame();
  EXPECT_EQ(d.buttons(d.th->Palette.Primary).size(), 1u) << "active once there is a name";
  d.w.key("⏎", ruvo::key::State::Press);
  frame();
  EXPECT_TRUE(st->Submitted());
  EXPECT_FALSE(st->Cancelled());
  // The editor still holds the outer spaces; Name() is where they are gone.
  EXPECT_EQ(st->Name(), "Anna's iPad");
}

TEST(AddDevice, CancelAndGenerateInOneFrameLatchBoth) {
  dialogWindow d;
  auto st = NewAddDeviceState();
  st->NameInput.Editor.SetText("Phone");
  auto frame = [&] {
    d.frame([&](ruvo::layout::Context g) {
      st->Update(g);
      return AddDeviceStyle{d.th.get(), st.get()}.Layout(g);
    });
  };
  frame();
  const auto cancel = d.buttons(d.th->Palette.BgLight).at(0);
  const auto gen = d.buttons(d.th->Palette.Primary).at(0);
  // Both clicks are queued before the next frame, so a single Update finds two answers. Neither
  // hides the other, and the caller has to decide which one counts.
  d.click(centre(gen));
  d.click(centre(cancel));
  frame();
  EXPECT_TRUE(st->Submitted());
  EXPECT_TRUE(st->Cancelled());
  // A frame without new input, to show that the answer is not cleared when Update runs again.
  frame();
  EXPECT_TRUE(st->Submitted()) << "latched";
}

TEST(NameDialogs, NaturalHeightWhateverTheWindow) {
  auto th = testing::testTheme();
  auto add = NewAddDeviceState();
  auto dev = NewRenameDeviceState("id1", "Old");
  auto srv = NewRenameServerState("Desk");
  EXPECT_EQ(dev->NameInput.Editor.Text(), "Old");
  EXPECT_EQ(srv->NameInput.Editor.Text(), "Desk");
  EXPECT_EQ(dev->DeviceID(), "id1");
  EXPECT_TRUE(dev->CanSave()) << "an unchanged name can be saved again";
  struct Case {
    const char* name;
    std::function<ruvo::layout::Dimensions(ruvo::layout::Context)> layout;
  };
  const std::vector<Case> cases = {
      {"add",
       [&](ruvo::layout::Context g) {
         return AddDeviceStyle{th.get(), add.get()}.Layout(g);
       }},
      {"device",
       [&](ruvo::layout::Context g) {
         return RenameDeviceStyle{th.get(), dev.get()}.Layout(g);
       }},
      {"server",
       [&](ruvo::layout::Context g) {
         return RenameServerStyle{th.get(), srv.get()}.Layout(g);
       }},
  };
  for (const auto& c : cases) {
    std::vector<int> heights;
    // One height is below the dialog's own, and one is far above it. The returned height must be
    // the same for all three, while the background follows the window.
    for (int h : {100, 300, 2000}) {
      Window w;
      w.size = {380, h};
      const auto d = w.frame(c.layout);
      EXPECT_EQ(d.Size.X, 380) << c.name;
      heights.push_back(d.Size.Y);
      // The surface covers the whole window.
      auto bg = paintsIn(view(w.ops), th->Palette.Surface);
      ASSERT_FALSE(bg.empty()) << c.name;
      EXPECT_EQ(bg[0].clip, (Rectangle{{0, 0}, {380, h}})) << c.name;
    }
    EXPECT_EQ(heights[0], heights[1]) << c.name;
    EXPECT_EQ(heights[1], heights[2]) << c.name;
    // Equal heights alone could also mean zero. More than 120 further shows that the 100 px window
    // did not cut the result.
    EXPECT_GT(heights[0], 120) << c.name;
  }
}

// A field that holds its most characters says so: a count on the caption's
// line and the field's border, both in the danger colour; a character fewer,
// neither. The dialog keeps its height either way.
TEST(NameDialogs, RenameServerShowsItsLimit) {
  struct Case {
    int length;
    bool full;
  };
  // The first case sets the reference height and the later ones are compared with it, so a count
  // that added a line at 64 characters would be noticed.
  std::optional<int> height;
  for (const Case c : {Case{63, false}, Case{64, true}, Case{0, false}}) {
    SCOPED_TRACE(c.length);
    dialogWindow d;
    auto st = NewRenameServerState(std::string(static_cast<size_t>(c.length), 'n'));
    // Set here so that the limit under test is 64: a name of 63 is one short, and 64 fills the
    // field.
    st->NameInput.Editor.MaxLen = 64;
    d.frame([&](ruvo::layout::Context g) {
      st->Update(g);
      return RenameServerStyle{d.th.get(), st.get()}.Layout(g);
    });
    const auto texts = testing::drawnTexts(d.w.ops);
    const auto* count = testing::findText(texts, "64/64");
    const auto* caption = testing::findText(texts, "Server Name");
    // Must stop the test, since the caption's position is read below through this pointer.
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(count != nullptr, c.full);
    EXPECT_EQ(paintsIn(d.ops, d.th->Palette.DangerText).empty(), !c.full);
    EXPECT_EQ(fillsIn(d.ops, d.th->Palette.Danger).empty(), !c.full) << "the field's border";
    if (count != nullptr) {
      EXPECT_GT(count->at.X, 300) << "at the line's end";
      EXPECT_LE(std::abs(count->at.Y - caption->at.Y), 2) << "on the caption's line";
    }
    if (!height) height = d.dims.Size.Y;
    EXPECT_EQ(d.dims.Size.Y, *height);
  }
}

TEST(ConfirmDialogs, HeadingsQuoteTheNameAsStored) {
  // The name goes in without escaping or trimming, so its own quotes stand beside the heading's,
  // and an empty name leaves an empty pair.
  EXPECT_EQ(DeleteDeviceState("d", "Anna's \"Pad\"").DeleteHeading(), "Delete \"Anna's \"Pad\"\"?");
  EXPECT_EQ(DeleteDeviceState("d", "").DeleteHeading(), "Delete \"\"?");
  RepairQRState r("a", " x ");
  EXPECT_EQ(r.Heading(), "Re-pair \" x \"?");
  // The same state is pointed at another device: id and heading must change together, or the
  // dialog would name one device and answer for another.
  r.SetDevice("b", "Second");
  EXPECT_EQ(r.DeviceID(), "b");
  EXPECT_EQ(r.Heading(), "Re-pair \"Second\"?");
}

TEST(ConfirmDialogs, LayoutAndLatchedAnswers) {
  struct Case {
    const char* name;
    bool repair;
  };
  // Both dialogs go through the same steps; repair picks the state, the style and the colours to
  // look for.
  for (const Case c : {Case{"delete", false}, Case{"repair", true}}) {
    dialogWindow d;
    d.w.size = {380, 291};
    auto del = NewDeleteDeviceState("id", "Phone");
    auto rep = NewRepairQRState("id", "Phone");
    auto frame = [&] {
      d.frame([&](ruvo::layout::Context g) {
        if (c.repair) {
          rep->Update(g);
          return RepairQRStyle{d.th.get(), rep.get()}.Layout(g);
        }
        del->Update(g);
        return DeleteDeviceStyle{d.th.get(), del.get()}.Layout(g);
      });
    };
    frame();
    const Color confirmFill = c.repair ? d.th->Palette.Primary : d.th->Palette.Danger;
    const Color iconColor = c.repair ? ColorWarning : d.th->Palette.Danger;
    const auto cancel = d.buttons(d.th->Palette.BgLight);
    const auto confirm = d.buttons(confirmFill);
    ASSERT_EQ(cancel.size(), 1u) << c.name;
    ASSERT_EQ(confirm.size(), 1u) << c.name;
    EXPECT_EQ(cancel[0].Dx(), 161);
    // The left inset, the first button and the gap: 24 + 161 + 10 = 195.
    EXPECT_EQ(confirm[0].Min.X, 195);
    // The 48 dp icon is centred at the top, 28 dp down.
    bool icon = false;
    // The drawn strokes may start up to 4 px from the icon's top at 28, must end by 76, and are
    // centred on 190, half the window's width.
    for (const auto& p : paintsIn(d.ops, iconColor))
      if (p.stroke > 0 && std::abs(p.clip.Min.Y - 28) <= 4 && p.clip.Max.Y <= 28 + 48 &&
          std::abs(centre(p.clip).X - 190) <= 2)
        icon = true;
    EXPECT_TRUE(icon) << c.name;
    EXPECT_EQ(d.dims.Size.X, 380);
    // The height comes from the content: it ends 28 px below the buttons, whatever the window's
    // 291 px.
    EXPECT_EQ(d.dims.Size.Y, confirm[0].Max.Y + 28) << c.name;

    d.click(centre(confirm[0]));
    d.click(centre(cancel[0]));
    frame();
    const bool confirmed = c.repair ? rep->Confirmed() : del->Confirmed();
    const bool cancelled = c.repair ? rep->Cancelled() : del->Cancelled();
    EXPECT_TRUE(confirmed) << c.name;
    EXPECT_TRUE(cancelled) << c.name;
  }
}

TEST(ConfirmDialogs, LongNamesWrapAndTheDialogGrows) {
  auto th = testing::testTheme();
  auto shortName = NewDeleteDeviceState("id", "Pad");
  // Three words of wide letters with spaces between them give the heading places to break. Both
  // names are laid out in the same window, so the extra height comes from the name.
  auto longName = NewDeleteDeviceState(
      "id", std::string(12, 'W') + " " + std::string(12, 'W') + " " + std::string(12, 'W'));
  Window w;
  w.size = {380, 291};
  const int h1 = w.frame([&](ruvo::layout::Context g) {
                    return DeleteDeviceStyle{th.get(), shortName.get()}.Layout(g);
                  }).Size.Y;
  const int h2 = w.frame([&](ruvo::layout::Context g) {
                    return DeleteDeviceStyle{th.get(), longName.get()}.Layout(g);
                  }).Size.Y;
  EXPECT_GT(h2, h1);
}

// A message window made lower than its message (a window manager lets the
// user shrink it to 100 dp): OK stays at the bottom edge, inside the window
// and clickable, and the message is cut above it instead of running under it.
TEST(MessageDialog, OKStaysInsideAWindowLowerThanTheMessage) {
  auto th = testing::testTheme(ThemeDark);
  const std::string msg =
      "kavrin cannot listen on port 4444.\n\nAnother program is using that port.\nkavrin will now close.";
  for (const int height : {200, 150, 100}) {
    MessageDialogState st;
    Window w;
    w.size = {400, height};
    ruvo::layout::Dimensions dims;
    auto frame = [&] {
      dims = w.frame([&](ruvo::layout::Context g) {
        (void)st.Update(g);
        return MessageDialogStyle{th.get(), &st, msg, th->Palette.DangerText}.Layout(g);
      });
    };
    frame();
    const OpsView ops = view(w.ops);
    const auto ok = fillsIn(ops, th->Palette.Primary);
    ASSERT_EQ(ok.size(), 1u) << height;
    const Rectangle button = ok[0].clip;
    EXPECT_LE(button.Max.Y, height) << height;
    EXPECT_GE(button.Min.Y, 0) << height;
    // This also makes the 100 px window a real case of one lower than its message.
    EXPECT_GT(dims.Size.Y, 100) << "the natural height still asks for the whole message";
    for (const auto& p : paintsIn(ops, th->Palette.DangerText)) {
      EXPECT_LE(p.clip.Max.Y, button.Min.Y) << height << ": message under the button";
    }
    // A lower window may have no room left for message text, so its presence is required just
    // where the whole dialog fits.
    if (height >= dims.Size.Y) {
      EXPECT_GT(paintsIn(ops, th->Palette.DangerText).size(), 0u) << height;
    }
    w.press(centre(button).X, centre(button).Y);
    w.release(centre(button).X, centre(button).Y);
    bool clicked = false;
    // Written out instead of calling frame(), which throws away Update's result, and that result
    // is the one report of the click.
    w.frame([&](ruvo::layout::Context g) {
      clicked = st.Update(g);
      return MessageDialogStyle{th.get(), &st, msg, th->Palette.DangerText}.Layout(g);
    });
    EXPECT_TRUE(clicked) << height;
  }
}

}  // namespace
}  // namespace kavrin::ui
