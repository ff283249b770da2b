/*
 * Checks the About window in two ways: the text functions are called directly, with small inputs
 * and with the licences embedded in the program, and the window itself is driven frame by frame.
 * aboutWindow holds a state and a test window; its frame() polls the clicks, lays out AboutStyle
 * and reads the drawn texts and paints back from the recorded operations. Window tests find a
 * text, click at its position and compare what the following frame reports or draws. Theme colours
 * tell links, bands and chevrons apart in that output.
 */
#include "server/internal/ui/config/about.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/assets/assets.h"
#include "server/internal/ui/kit/product.h"
#include "server/internal/ui/kit/texts_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

namespace layout = ruvo::layout;
using ruvo::image::Point;
using ruvo::image::Rectangle;
using ruvo::widget::testing::view;
using testing::findText;
using testing::paintsIn;
using testing::strokesIn;
using testing::testTheme;
using testing::textsOf;

TEST(About, Semver) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.0.1", "2.0.1"}, {"2.0.1-beta", "2.0.1"}, {"1.4.0-rc.2", "1.4.0"}, {"-x", ""}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(semver(in), want) << in;
  EXPECT_EQ(AppVersion(), semver(assets::Version()));
  // An empty result would mean a version that is empty or begins with "-".
  EXPECT_FALSE(AppVersion().empty());
}

TEST(About, GroupingFollowsFirstAppearance) {
  // The licences alternate so that grouping has to reorder: "c" moves up beside "a", ahead of "b".
  // Group sizes of 2, 2 and 1 then put the first rows at 0, 2 and 4.
  const std::vector<LicenseEntry> table = {
      {"a", "A", "MIT"}, {"b", "B", "BSD"}, {"c", "C", "MIT"}, {"d", "D", "Apache"}, {"e", "E", "BSD"}};
  const auto groups = GroupLicenses(table);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (LicenseGroup{"MIT", {table[0], table[2]}}));
  EXPECT_EQ(groups[1], (LicenseGroup{"BSD", {table[1], table[4]}}));
  EXPECT_EQ(groups[2], (LicenseGroup{"Apache", {table[3]}}));
  // Rows are numbered in grouped order.
  AboutState st(table);
  EXPECT_EQ(st.rowBase(), (std::vector<size_t>{0, 2, 4}));
}

TEST(About, TheIconSetIsListedWithItsLicence) {
  const auto it = std::find_if(Licenses().begin(), Licenses().end(),
                               [](const LicenseEntry& e) { return e.Name == "Tabler Icons"; });
  ASSERT_NE(it, Licenses().end());
  EXPECT_EQ(it->License, "MIT");
  EXPECT_NE(LicenseTextFor("Tabler Icons").find("Permission is hereby granted"), std::string::npos);
}

TEST(About, LicenceTextsAreReflowedIntoParagraphs) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"a paragraph wrapped at its column is one line",
       "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
       "of this software and associated documentation files (the \"Software\"), to deal\n"
       "in the Software without restriction.\n",
       "Permission is hereby granted, free of charge, to any person obtaining a copy of this software and associated "
       "documentation files (the \"Software\"), to deal in the Software without restriction.\n"},
      {"blank lines part paragraphs",
       "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\nIMPLIED.\n\n\nNext.",
       "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED.\n\n\nNext."},
      {"a line that ends before the column keeps its break",
       "Redistribution and use in source and binary forms, with or without\n"
       "modification, are permitted provided that the following conditions are\n"
       "met:\n"
       "the first condition follows on a line of its own after the colon.\n",
       "Redistribution and use in source and binary forms, with or without modification, are permitted provided that "
       "the following conditions are met:\n"
       "the first condition follows on a line of its own after the colon.\n"},
      {"copyright lines and names stay one a line",
       "Copyright 1995-2020, The OpenSSL Project Authors\nCopyright 1995-1998, Eric A. Young, Tim J. Hudson\n"
       "Simon-Pierre Cadieux\nEric S. Raymond\n",
       "Copyright 1995-2020, The OpenSSL Project Authors\nCopyright 1995-1998, Eric A. Young, Tim J. Hudson\n"
       "Simon-Pierre Cadieux\nEric S. Raymond\n"},
      {"runs of spaces in copyright lines are one space",
       "Copyright (C) 1996-2002  Julian Seward\n(c) 2010   Someone Else\n\u00a9 2021    The Authors\n"
       "Names    in a   table stay\n",
       "Copyright (C) 1996-2002 Julian Seward\n(c) 2010 Someone Else\n\u00a9 2021 The Authors\n"
       "Names    in a   table stay\n"},
      {"list items start lines, their continuations join them",
       "* Redistributions of source code must retain the above copyright notice,\n"
       "this list of conditions and the following disclaimer.\n"
       "* Redistributions in binary form must reproduce the above copyright notice,\n"
       "this list of conditions and the following disclaimer in the documentation\n"
       "and/or other materials provided with the distribution.\n"
       "  2. Numbered items of a licence are kept apart from the item before them,\n"
       "     and (a) lettered ones too, when one starts a line of the wrapped text:\n"
       "     (b) like this one here, which starts its own line in the window as well.\n",
       "* Redistributions of source code must retain the above copyright notice, this list of conditions and the "
       "following disclaimer.\n"
       "* Redistributions in binary form must reproduce the above copyright notice, this list of conditions and the "
       "following disclaimer in the documentation and/or other materials provided with the distribution.\n"
       "  2. Numbered items of a licence are kept apart from the item before them, and (a) lettered ones too, when "
       "one starts a line of the wrapped text:\n"
       "     (b) like this one here, which starts its own line in the window as well.\n"},
      {"a heading keeps its underline",
       "The FreeType Project LICENSE\n----------------------------\n\n"
       "This  license applies  to all  files found  in such  packages, and\n"
       "which do not  fall under their own explicit  license.\n",
       "The FreeType Project LICENSE\n----------------------------\n\n"
       "This license applies to all files found in such packages, and which do not fall under their own explicit "
       "license.\n"},
      {"carriage returns go, a text without a final newline gets none", "One line.\r\nTwo.", "One line.\nTwo."},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReflowLicenseText(c.in), c.want);
  }
}

// Every embedded licence keeps all its words, in order, and loses lines.
TEST(About, ReflowedLicencesKeepEveryWord) {
  // Splits at whitespace alone, which is what reflowing changes, so equal lists show that no word
  // was lost, split, merged or moved.
  const auto words = [](const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = s.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
      // The last word may run to the end of the text; min then turns npos into the size, and the
      // next search ends the loop.
      const size_t end = std::min(s.find_first_of(" \t\r\n", at), s.size());
      out.push_back(s.substr(at, end - at));
      at = end;
    }
    return out;
  };
  size_t fewer = 0;
  for (const auto& e : Licenses()) {
    SCOPED_TRACE(e.Name);
    const std::string text = LicenseTextFor(e.Name);
    const std::string flowed = ReflowLicenseText(text);
    EXPECT_EQ(words(flowed), words(text));
    const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    // Equal counts are allowed, as a text without wrapped lines has nothing to join.
    EXPECT_LE(lines(flowed), lines(text));
    if (lines(flowed) < lines(text)) fewer++;
  }
  // The division rounds down: 23 entries on Linux ask for 11 shortened texts, 15 on Windows for 7.
  EXPECT_GE(fewer, Licenses().size() / 2) << "most licences are wrapped at a column";
}

TEST(About, EveryComponentHasItsText) {
  for (const auto& e : Licenses()) {
    SCOPED_TRACE(e.Name);
    const std::string text = LicenseTextFor(e.Name);
    EXPECT_NE(text, LicenseTextMissing);
    EXPECT_FALSE(e.Description.empty());
    EXPECT_FALSE(e.License.empty());
  }
  EXPECT_EQ(LicenseTextFor("No Such Component"), LicenseTextMissing);
  // The table's rows of one licence stand together, so table order and
  // grouped order agree.
  size_t row = 0;
  // Walks the groups with one running row. If two rows of a licence were apart in the table,
  // grouping would bring them together and the comparison would fail. EntriesExpandAndCollapse
  // depends on this order when it uses table positions as row numbers.
  for (const auto& g : GroupLicenses(Licenses()))
    for (const auto& e : g.Entries) EXPECT_EQ(Licenses()[row++], e);
}

// The list names what this build links: the Windows program has no X11,
// D-Bus, Avahi or curl in it, and has zlib inside it (the Linux program
// reaches zlib only through the system's libpng).
TEST(About, ListsWhatThisBuildLinks) {
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  const struct {
    const char* name;
    bool onLinux, onWindows;
  } cases[] = {
      {"libX11", true, false},
      {"libxcb", true, false},
      {"X11 extension libraries", true, false},
      {"xkbcommon", true, false},
      {"Fontconfig", true, false},
      {"libXcursor", true, false},
      {"curl", true, false},
      {"libsystemd (sd-bus)", true, false},
      {"Avahi client library", true, false},
      {"zlib", false, true},
      {"OpenSSL", true, true},
      {"HarfBuzz", true, true},
      {"libplist", true, true},
      {"DejaVu fonts", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool listed = std::any_of(Licenses().begin(), Licenses().end(),
                                    [&](const LicenseEntry& e) { return e.Name == c.name; });
    // Both directions are checked: a component has to be listed where it is linked and absent
    // where it is not.
    EXPECT_EQ(listed, windows ? c.onWindows : c.onLinux);
  }
}

// An About window tall enough to show the whole list.
struct aboutWindow {
  std::unique_ptr<Theme> th = testTheme(ThemeLight);
  ruvo::widget::testing::Window w;
  AboutState st;
  // Empty at first, so the window opens without a release notice; a test sets it and calls frame()
  // to see one.
  std::optional<AboutUpdate> update;
  std::string makerURL = "https://example.invalid";
  // These grow by one answer a frame, updateClicks just while update is set, so back() is the
  // latest answer.
  std::vector<bool> companyClicks, updateClicks;
  ruvo::widget::testing::OpsView ops;
  std::vector<testing::DrawnText> texts;
  layout::Dimensions dims;

  explicit aboutWindow(int height = 3000) {
    w.size = {420, height};
    frame();
  }
  // Clicks are taken up before the layout, so a row flipped by the input is drawn in its new state
  // in the same frame. texts is replaced each time, so a pointer that findText gave earlier has to
  // be looked up again.
  void frame() {
    dims = w.frame([&](layout::Context g) {
      st.Update(g);
      companyClicks.push_back(st.CompanyClicked(g));
      if (update) updateClicks.push_back(st.UpdateClicked(g));
      return AboutStyle{th.get(), &st, "1.2.3", update, makerURL}.Layout(g);
    });
    ops = view(w.ops);
    texts = testing::drawnTexts(w.ops);
  }
  // The press and release wait until frame() polls them, so the result can be read right after
  // this call.
  void clickAt(Point p) {
    w.press(p.X, p.Y);
    w.release(p.X, p.Y);
    frame();
  }
  // dx and the 4 px down move the point off the text's corner and into its area. A failed ASSERT
  // leaves this helper, not the test that called it.
  void clickText(const std::string& s, int dx = 4) {
    const auto* t = findText(texts, s);
    ASSERT_NE(t, nullptr) << s;
    clickAt({t->at.X + dx, t->at.Y + 4});
  }
};

TEST(About, HeaderAndList) {
  aboutWindow a;
  const auto got = textsOf(a.w.ops);
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6),
            (std::vector<std::string>{"kavrin Server", "Version 1.2.3", MakerNoticeLead, MakerName,
                                      MakerNoticeTail, "OPEN-SOURCE LICENSES"}));
  // Then each group's header and its entries' names and descriptions.
  std::vector<std::string> want(got.begin(), got.begin() + 6);
  for (const auto& g : GroupLicenses(Licenses())) {
    // Headings are drawn in capitals, so the licence names are raised before comparing. The cast
    // keeps toupper from being given a negative value.
    std::string upper;
    for (char c : g.License) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    want.push_back(upper);
    for (const auto& e : g.Entries) {
      want.push_back(e.Name);
      want.push_back(e.Description);
    }
  }
  // Comparing the whole list also rules out extra texts, such as an update notice or an open
  // licence.
  EXPECT_EQ(got, want);
  // The logo: the 128 px icon drawn into the 48 dp square at the top centre.
  const auto logo =
      std::find_if(a.ops.paints.begin(), a.ops.paints.end(), [](const auto& p) { return p.img; });
  ASSERT_NE(logo, a.ops.paints.end());
  // Centred in a width of 420: (420 - 48) / 2 = 186, and 186 + 48 = 234. The height is 76 - 28 =
  // 48 as well.
  EXPECT_EQ(logo->clip, (Rectangle{{186, 28}, {234, 76}}));
  // The section header's text in the accent text colour.
  EXPECT_FALSE(paintsIn(a.ops, a.th->Palette.PrimaryText).empty());
}

// A build that names no web site: the maker's name is no link.
TEST(About, WithoutAWebSiteTheMakerIsNoLink) {
  aboutWindow a;
  const auto linked = paintsIn(a.ops, a.th->Palette.PrimaryText).size();
  a.makerURL.clear();
  a.frame();
  EXPECT_NE(findText(a.texts, MakerName), nullptr);
  // The name changes from PrimaryText to TextSecondary and the other texts keep their colours, so
  // exactly one paint leaves the count.
  EXPECT_EQ(paintsIn(a.ops, a.th->Palette.PrimaryText).size(), linked - 1) << "drawn as plain text";
  a.clickText(MakerName);
  EXPECT_FALSE(a.companyClicks.back());
}

TEST(About, UpdateNoticeAndLinks) {
  aboutWindow a;
  EXPECT_EQ(findText(a.texts, "What changed"), nullptr);
  a.clickText(MakerName);
  EXPECT_TRUE(a.companyClicks.back());
  // A click is reported once; a further frame without input has to answer false.
  a.frame();
  EXPECT_FALSE(a.companyClicks.back());
  EXPECT_TRUE(a.updateClicks.empty()) << "not asked without a release";

  a.update = AboutUpdate{"1.2.0", true};
  a.frame();
  EXPECT_NE(findText(a.texts, "Version 1.2.0 is a security update. "), nullptr);
  const auto* notice = findText(a.texts, "Version 1.2.0 is a security update. ");
  const auto* more = findText(a.texts, "What changed");
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->at.Y, notice->at.Y);
  EXPECT_GT(more->at.X, notice->at.X);
  a.clickText("What changed");
  EXPECT_TRUE(a.updateClicks.back());
  EXPECT_FALSE(a.companyClicks.back());
  EXPECT_EQ(AboutUpdateText({"2.0.0", false}), "Version 2.0.0 is available. ");
}

TEST(About, EntriesExpandAndCollapse) {
  // Taller than the default, so that entries below an opened licence text stay in view and can be
  // clicked.
  aboutWindow a(8000);
  const auto groups = GroupLicenses(Licenses());
  const LicenseEntry& lastMIT = groups[0].Entries.back();
  // Group 0 starts at row 0, so an entry's position in it is its row number; lastRow counts on the
  // table being in grouped order.
  const size_t lastMITRow = groups[0].Entries.size() - 1;
  const size_t lastRow = Licenses().size() - 1;
  // 200 px to the right of the name's start still hits the entry, because its click area spans the
  // row.
  a.clickText(lastMIT.Name, 200);
  EXPECT_TRUE(a.st.IsExpanded(lastMITRow));
  a.frame();
  const std::string text = ReflowLicenseText(LicenseTextFor(lastMIT.Name));
  const auto* shown = findText(a.texts, text);
  ASSERT_NE(shown, nullptr) << "the licence text under the entry";
  EXPECT_GT(shown->at.Y, findText(a.texts, lastMIT.Description)->at.Y);
  EXPECT_EQ(shown->at.X, 20);
  // On a band of BgLighter across the entry, 8 dp above the text.
  std::vector<Rectangle> band;
  // A paint of this colour counts as the band when it begins above the text's top edge and ends
  // below it.
  for (const auto& p : paintsIn(a.ops, a.th->Palette.BgLighter))
    if (p.clip.Min.Y < shown->at.Y && p.clip.Max.Y > shown->at.Y) band.push_back(p.clip);
  ASSERT_EQ(band.size(), 1u);
  EXPECT_EQ(band[0].Min.X, 0);
  EXPECT_EQ(band[0].Min.Y, shown->at.Y - 8);

  a.clickText(Licenses().back().Name, 200);
  for (size_t r = 0; r < Licenses().size(); r++)
    EXPECT_EQ(a.st.IsExpanded(r), r == lastMITRow || r == lastRow) << r;

  // A click on the licence text collapses its entry again.
  a.frame();
  shown = findText(a.texts, text);
  ASSERT_NE(shown, nullptr);
  a.clickAt({shown->at.X + 30, shown->at.Y + 10});
  EXPECT_FALSE(a.st.IsExpanded(lastMITRow));
  EXPECT_TRUE(a.st.IsExpanded(lastRow));
  a.frame();
  EXPECT_EQ(findText(a.texts, text), nullptr);
}

TEST(About, ListScrollsInTheWindow) {
  aboutWindow a(460);
  EXPECT_EQ(a.dims.Size, (Point{420, 460}));
  // Not every entry fits: the list shows a scroll bar.
  Color bar = a.th->Palette.TextPrimary;
  // The scroll bar is recognised by its colour: the primary text colour at an alpha of 150.
  bar.A = 150;
  EXPECT_FALSE(paintsIn(a.ops, bar).empty());
  EXPECT_EQ(findText(a.texts, Licenses().back().Name), nullptr);
}

// A name or description long enough to wrap ends short of the row's
// chevron, with the rows' small gap between them.
TEST(About, LongEntriesKeepClearOfTheirChevron) {
  for (int width : {420, 300}) {
    SCOPED_TRACE(width);
    aboutWindow a;
    // The constructor already drew at a width of 420, so the new width needs a frame of its own.
    a.w.size.X = width;
    a.frame();
    // The chevrons: strokes of the tertiary text colour, one per row.
    const auto chevrons = strokesIn(a.ops, a.th->Palette.TextTertiary);
    ASSERT_FALSE(chevrons.empty());
    int rows = 0;
    for (const auto& c : chevrons) {
      // The row's texts: glyphs of the primary and secondary text colours
      // whose height overlaps the chevron's row (the row spans 40 dp round
      // the chevron's middle).
      const int mid = (c.clip.Min.Y + c.clip.Max.Y) / 2;
      int right = 0;
      for (Color col : {a.th->Palette.TextPrimary, a.th->Palette.TextSecondary}) {
        for (const auto& p : paintsIn(a.ops, col)) {
          // Leaves out paints more than 20 px above or below the chevron's middle and those
          // reaching into the last 4 px of the width.
          if (p.clip.Max.Y < mid - 20 || p.clip.Min.Y > mid + 20 || p.clip.Max.X > width - 4) continue;
          right = std::max(right, p.clip.Max.X);
        }
      }
      // right stays 0 when no text lies beside the chevron; there is no gap to measure then.
      if (right == 0) continue;
      rows++;
      EXPECT_GE(c.clip.Min.X - right, 8) << "row at y=" << mid;
    }
    // Keeps the test from passing by skipping rows: the table has at least 15 entries, and more
    // than 10 comparisons must have taken place.
    EXPECT_GT(rows, 10);
  }
}

}  // namespace
}  // namespace kavrin::ui
