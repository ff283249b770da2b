/*
 * Tests the themed editor by running its Layout in a test window and searching the recorded ops
 * for paints in a given colour. The hint, the text and the selection each have a colour of their
 * own, which tells them apart without reading glyphs.
 */
#include "ruvo/widget/material/editor.h"

#include <gtest/gtest.h>

#include <string>

#include "ruvo/widget/material/material_testing.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"

namespace ruvo::widget::material {
namespace {

using testing::Window;

TEST(EditorStyle, Defaults) {
  Theme th = testTheme();
  widget::Editor ed;
  EditorStyle es = Editor(th, &ed, "hint");
  EXPECT_EQ(es.TextSize.V, 16);
  EXPECT_EQ(es.Color, th.Fg);
  // The foreground's alpha of 255 scaled by 0xbb is 187.
  EXPECT_EQ(es.HintColor, (image::NRGBA{0, 0, 0, 187}));
  // The accent colour with its alpha scaled by 0x60, which is 96.
  EXPECT_EQ(es.SelectionColor, (image::NRGBA{63, 81, 181, 96}));
  EXPECT_EQ(es.Hint, "hint");
}

TEST(EditorStyle, HintWhileEmpty) {
  Theme th = testTheme();
  Window w;
  widget::Editor ed;
  const EditorStyle es = Editor(th, &ed, "Your device's name");
  auto frame = [&] { return w.frame([&](layout::Context g) { return es.Layout(g); }); };
  frame();
  auto d = frame();
  // The hint measured on its own, as the least size the empty field may have.
  const image::Point hint = textSize(th, unit::Sp(16), "Your device's name");
  EXPECT_GE(d.Size.X, hint.X);
  EXPECT_GE(d.Size.Y, hint.Y);
  EXPECT_FALSE(paintsIn(testing::view(w.ops), es.HintColor).empty());

  ed.SetText("Phone");
  d = frame();
  auto v = testing::view(w.ops);
  // The hint's alpha of 187 keeps its colour distinct from the foreground that the text is painted
  // in.
  EXPECT_TRUE(paintsIn(v, es.HintColor).empty()) << "the hint is gone";
  EXPECT_FALSE(paintsIn(v, th.Fg).empty());
  EXPECT_GE(d.Size.X, hint.X) << "still as large as the hint";
}

TEST(EditorStyle, SingleLineHintStaysOnOneLine) {
  Theme th = testTheme();
  Window w;
  // Narrow enough that the hint has to wrap unless it is held to one line.
  w.size = {60, 300};
  widget::Editor ed;
  const std::string text = "a hint much wider than the field";
  const image::Point oneLine = textSize(th, unit::Sp(16), "a");
  ed.SingleLine = true;
  auto d = w.frame([&](layout::Context g) { return Editor(th, &ed, text).Layout(g); });
  EXPECT_EQ(d.Size.Y, oneLine.Y);
  ed.SingleLine = false;
  d = w.frame([&](layout::Context g) { return Editor(th, &ed, text).Layout(g); });
  EXPECT_GT(d.Size.Y, oneLine.Y);
}

TEST(EditorStyle, SelectionInTheSelectionColour) {
  Theme th = testTheme();
  Window w;
  widget::Editor ed;
  ed.SetText("Hello");
  auto frame = [&] { w.frame([&](layout::Context g) { return Editor(th, &ed, "").Layout(g); }); };
  frame();
  w.frame([&](layout::Context g) {
    // Commands go through a frame's source, so the focus is requested from inside a frame, with
    // the editor's address as the tag.
    g.Source.Execute(key::FocusCmd{&ed});
    return Editor(th, &ed, "").Layout(g);
  });
  // Selects the whole of "Hello", 5 characters; the next frame should paint the selection.
  ed.SetCaret(0, 5);
  frame();
  EXPECT_FALSE(paintsIn(testing::view(w.ops), Editor(th, &ed, "").SelectionColor).empty());
}

}  // namespace
}  // namespace ruvo::widget::material
