/*
 * Builds the content of the About window and the licence data behind it. Licenses() gives the
 * table for this platform; AboutState groups it by licence and numbers the entries in grouped
 * order, and that row number indexes the expanded flags, click areas and cached texts.
 * AboutStyle::Layout draws the header and a scrolling list, going through layoutGroup to
 * layoutEntry, which asks AboutState::text for the reflowed licence of an open row.
 * AboutState::Update has to be called in a frame for clicks on rows to flip their flags.
 */
#include "server/internal/ui/config/about.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <utility>

#include "ruvo/io/pointer/pointer.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"
#include "ruvo/text/decode.h"
#include "ruvo/widget/image.h"
#include "ruvo/widget/material/label.h"
#include "ruvo/widget/material/list.h"
#include "base/text.h"
#include "server/internal/assets/assets.h"
#include "server/internal/ui/kit/icons.h"
#include "server/internal/ui/kit/product.h"
#include "server/internal/ui/config/settings.h"
#include "server/internal/ui/kit/widgets.h"

namespace kavrin::ui {

namespace layout = ruvo::layout;
namespace material = ruvo::widget::material;
using layout::Context;
using layout::Dimensions;
using ruvo::unit::Dp;
using ruvo::unit::Sp;

namespace {

constexpr float kLogoSize = 48;
constexpr std::array<float, 6> licenceChevronClosed{9, 6, 15, 12, 9, 18};
constexpr std::array<float, 6> licenceChevronOpen{6, 9, 12, 15, 18, 9};

// A link's ring hugs its text: a small radius.
constexpr float kLinkRingRadius = 2;

Dimensions gapV(const Context& gtx, float dp) { return layout::Spacer{Dp(0), Dp(dp)}.Layout(gtx); }

// A link: the label measured first, then its rectangle given the pointing
// hand and the click, and the label drawn over it.
Dimensions link(const Context& gtx, const ui::Theme& th, ruvo::widget::Clickable& click,
               const material::LabelStyle& l) {
  Context g = gtx;
  g.Constraints.Min = {};
  // The label has to be laid out to learn its size, yet its drawing belongs inside the click area
  // that needs this size. Recording holds the drawing back until text.Add replays it.
  ruvo::op::MacroOp m = ruvo::op::Record(*g.Ops);
  const Dimensions d = l.Layout(g);
  const ruvo::op::CallOp text = m.Stop();
  ruvo::op::clip::Stack c = ruvo::op::clip::Rect{{}, d.Size}.Push(*g.Ops);
  ruvo::pointer::AddCursor(*g.Ops, ruvo::pointer::CursorPointer);
  c.Pop();
  Context cg = g;
  cg.Constraints = layout::Exact(d.Size);
  click.Layout(cg, [&](Context) {
    text.Add(*g.Ops);
    return d;
  });
  if (click.FocusShown(g)) FocusRing(g, th, d.Size, kLinkRingRadius);
  return d;
}

// A row of pieces as wide as their content, centred on each other.
template <typename... C>
Dimensions contentRow(const Context& gtx, const C&... pieces) {
  // With the minimum width cleared the row shrinks to its pieces, and the middle alignment of the
  // column in layoutHeader can centre it; a row held at full width would leave them at its left
  // edge.
  Context g = gtx;
  g.Constraints.Min.X = 0;
  return layout::Flex{.Alignment = layout::Middle}.Layout(g, pieces...);
}

}  // namespace

namespace {

// Which builds link a component: the Windows program links its libraries
// statically and talks to the system through Windows itself (WinHTTP, the
// notification area, Direct3D), the Linux program links X11, D-Bus and the
// rest as shared libraries.
enum class linkedBy { both, linux, windows };

#ifdef _WIN32
constexpr linkedBy thisBuild = linkedBy::windows;
#else
constexpr linkedBy thisBuild = linkedBy::linux;
#endif

}  // namespace

const std::vector<LicenseEntry>& Licenses() {
  static const std::vector<LicenseEntry> table = [] {
    const std::pair<linkedBy, LicenseEntry> all[] = {
        {linkedBy::both, {"Tabler Icons", "Interface icons, redrawn as vector paths", "MIT"}},
        {linkedBy::both, {"{fmt}", "Text formatting", "MIT"}},
        {linkedBy::both, {"JSON for Modern C++", "Settings and pairing data", "MIT"}},
        {linkedBy::both, {"QR Code generator library", "QR code generation", "MIT"}},
        {linkedBy::both, {"HarfBuzz", "Font shaping", "MIT"}},
        {linkedBy::linux, {"Fontconfig", "Finding the system's fonts", "MIT"}},
        {linkedBy::linux, {"libX11", "Windows, input and screen on X11", "MIT"}},
        {linkedBy::linux, {"libxcb", "Putting frames on screen and keyboard layouts on X11", "MIT"}},
        {linkedBy::linux,
         {"X11 extension libraries", "Screen capture, displays, input injection and pen input", "MIT"}},
        {linkedBy::linux, {"xkbcommon", "Keyboard layouts", "MIT"}},
        {linkedBy::both, {"LZ4", "Screen tile compression", "BSD-2-Clause"}},
        {linkedBy::both, {"xxHash", "Frame and tile hashing", "BSD-2-Clause"}},
        {linkedBy::both, {"OpenSSL", "DTLS, key exchange and signatures", "Apache-2.0"}},
        {linkedBy::linux, {"curl", "Update checks and downloads", "curl"}},
        {linkedBy::both, {"libjpeg-turbo", "JPEG screen tiles", "IJG AND BSD-3-Clause AND Zlib"}},
        {linkedBy::both, {"libplist", "Property lists of the USB device service", "LGPL-2.1-or-later"}},
        {linkedBy::linux, {"libsystemd (sd-bus)", "D-Bus: tray, colour scheme and notices", "LGPL-2.1-or-later"}},
        {linkedBy::linux,
         {"Avahi client library", "Announcing the server on the local network", "LGPL-2.1-or-later"}},
        {linkedBy::linux, {"libXcursor", "Pointer cursors on X11", "HPND-sell-variant"}},
        {linkedBy::both, {"libpng", "PNG images", "libpng-2.0"}},
        {linkedBy::windows, {"zlib", "Compression inside PNG images", "Zlib"}},
        {linkedBy::both, {"FreeType", "Font outlines", "FTL"}},
        {linkedBy::both, {"ICU", "Bidirectional text and line breaking", "Unicode-DFS-2016"}},
        {linkedBy::both,
         {"DejaVu fonts", "Built-in font family, by Bitstream (Vera) and the DejaVu fonts team",
          "Bitstream-Vera"}},
    };
    std::vector<LicenseEntry> rows;
    for (const auto& [by, e] : all)
      if (by == linkedBy::both || by == thisBuild) rows.push_back(e);
    return rows;
  }();
  return table;
}

std::vector<LicenseGroup> GroupLicenses(const std::vector<LicenseEntry>& entries) {
  std::vector<LicenseGroup> groups;
  std::map<std::string, size_t> index;
  for (const auto& e : entries) {
    // groups.size() is the position the next group will take, so it is read before push_back. For
    // licences MIT, BSD, MIT the map stores MIT at 0 and BSD at 1; the third entry finds 0, fresh
    // is false, and it joins the first group.
    auto [it, fresh] = index.try_emplace(e.License, groups.size());
    if (fresh) groups.push_back({e.License, {}});
    groups[it->second].Entries.push_back(e);
  }
  return groups;
}

std::string LicenseTextFor(const std::string& name) {
  const auto& keys = assets::LicenseKeys();
  auto it = keys.find(name);
  if (it == keys.end()) return LicenseTextMissing;
  auto text = assets::LicenseText(it->second);
  if (!text) return LicenseTextMissing;
  return *text;
}

namespace {

// "* ", "- ", "o ", "• ", "1. ", "(a) ", "a) " and the like: a line that
// starts an item of a list.
bool startsItem(std::string_view line) {
  line = base::TrimASCIISpace(line);
  if (line.starts_with("\u2022")) return true;
  if (line.size() >= 2 && (line[0] == '*' || line[0] == '-' || line[0] == 'o') && line[1] == ' ') return true;
  // mark is where the label starts, 1 after an opening parenthesis and otherwise 0, and later
  // tells the two forms apart. The label may have up to four letters or digits, which admits
  // "(iii)" and "10.".
  size_t i = line.starts_with("(") ? 1 : 0;
  const size_t mark = i;
  while (i < line.size() && i - mark < 4 && std::isalnum(static_cast<unsigned char>(line[i]))) i++;
  // Here line[i] is the character after the label, and a space has to follow it. So "1.2 x" is no
  // item, nor is a bare "1." with nothing after it. The size check keeps line[i + 1] in range.
  if (i == mark || i + 1 >= line.size() || line[i + 1] != ' ') return false;
  // In "(a) text" i stops at 2, on the closing parenthesis. A line such as "(c) 2010" passes as
  // well and so keeps its own line in ReflowLicenseText.
  if (mark == 1) return line[i] == ')';
  // "1." or "a)" but not the first word of a sentence ("This.").
  const bool number = std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(i),
                                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  // One character or digits alone will do as a label: "a) x" and "10. x" start an item, while
  // "This. x" has four letters and does not.
  return (line[i] == ')' && (number || i == 1)) || (line[i] == '.' && (number || i == 1));
}

// "-----", "=====": the underline of a heading.
bool isRule(std::string_view line) {
  line = base::TrimASCIISpace(line);
  return line.size() >= 3 && line.find_first_not_of(line[0]) == std::string_view::npos &&
         (line[0] == '-' || line[0] == '=' || line[0] == '*' || line[0] == '_');
}

std::string_view firstWord(std::string_view line) {
  line = base::TrimASCIISpace(line);
  return line.substr(0, line.find(' '));
}

// A line with its indentation kept and the runs of spaces after it, as
// justified text has them, made one.
void appendCollapsed(std::string& out, std::string_view line) {
  const size_t text = std::min(line.find_first_not_of(' '), line.size());
  out.append(line.substr(0, text));
  // A space is dropped when out already ends in one, so two words three spaces apart end up one
  // space apart. The loop starts at a non-space, which leaves the indentation as it was; tabs pass
  // through.
  for (char c : line.substr(text))
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
}

// A copyright line ("Copyright", "(C)", "©"): its runs of spaces (lined up
// in a column in the file) are one space in the window.
bool isCopyright(std::string_view line) {
  line = base::TrimASCIISpace(line);
  auto starts = [&](std::string_view p) {
    if (line.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); i++)
      if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(p[i])))
        return false;
    return true;
  };
  return starts("copyright") || starts("(c)") || starts("\u00a9");
}

}  // namespace

// Works on blocks of lines between blank ones. For a block it first marks in joins which lines
// continue the one before, then writes the block with a space or a newline ahead of each further
// line. Blank lines come out as bare newlines, and a text without a final newline gets none.
std::string ReflowLicenseText(std::string_view text) {
  std::vector<std::string_view> lines;
  // The loop still runs at text.size(), so a text ending in a newline yields one last empty line.
  // The code below needs it to know that the final newline was there.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  std::string out;
  out.reserve(text.size());
  std::vector<bool> joins;
  for (size_t i = 0; i < lines.size();) {
    // A block of non-blank lines; its widest line is the column it was
    // wrapped at.
    size_t j = i;
    size_t width = 0;
    while (j < lines.size() && !base::TrimASCIISpace(lines[j]).empty()) {
      width = std::max(width, base::RuneCount(base::TrimASCIISpace(lines[j])));
      j++;
    }
    if (j == i) {
      if (++i < lines.size()) out += '\n';
      continue;
    }
    joins.assign(j - i, false);
    bool prose = false;
    // Lists of names and copyright lines are short; text wrapped at a
    // column is not.
    constexpr size_t minColumn = 50;
    // The first line of a block has nothing before it to join, so k starts at i + 1. A block
    // narrower than minColumn skips the loop and leaves joins all false.
    for (size_t k = i + 1; width >= minColumn && k < j; k++) {
      const std::string_view line = lines[k], prev = base::TrimASCIISpace(lines[k - 1]);
      // A line continues the previous one when its first word, with a space, would not have fitted
      // there. In a block 70 wide, a line of 66 followed by "modification," gives 66 + 1 + 13 =
      // 80, a join; "met:" followed by "the" gives 4 + 1 + 3 = 8, so the break stays. Items and
      // underlines keep their own lines, and the last test does the same for a heading, known by
      // the underline after it.
      joins[k - i] = base::RuneCount(prev) + 1 + base::RuneCount(firstWord(line)) > width && !startsItem(line) &&
                     !isRule(line) && !isRule(prev) && !(k + 1 < j && isRule(lines[k + 1]));
      prose = prose || joins[k - i];
    }
    for (size_t k = i; k < j; k++) {
      if (k > i) out += joins[k - i] ? ' ' : '\n';
      // A joined line loses its indentation, which would otherwise end up in the middle of the
      // paragraph; a line that starts anew keeps it.
      const std::string_view line = joins[k - i] ? base::TrimASCIISpace(lines[k]) : lines[k];
      if (prose || isCopyright(line)) {
        appendCollapsed(out, line);
      } else {
        out.append(line);
      }
    }
    // j is a blank line or the end of the text. In the latter case the block's last line had no
    // newline to copy.
    if (j < lines.size()) out += '\n';
    i = j;
  }
  return out;
}

std::string semver(std::string_view v) { return std::string(v.substr(0, v.find('-'))); }

std::string AppVersion() { return semver(assets::Version()); }

// Both endings close with a space because layoutHeader sets the "What changed" link directly after
// this text.
std::string AboutUpdateText(const AboutUpdate& u) {
  return "Version " + u.Version + (u.Security ? " is a security update. " : " is available. ");
}

// Grouping moves entries but neither adds nor drops any, so the table's size fits the three
// per-row vectors, and a row number in grouped order is valid in each of them.
AboutState::AboutState(const std::vector<LicenseEntry>& table)
    : groups_(GroupLicenses(table)), expanded_(table.size()), clicks_(table.size()), texts_(table.size()) {
  size_t base = 0;
  for (const auto& g : groups_) {
    rowBase_.push_back(base);
    base += g.Entries.size();
  }
  list_.Axis = layout::Vertical;
  if (auto png = assets::AppIconBluePNG(128); png) {
    if (auto img = ruvo::text::decodeBitmap("png", *png)) logo_ = ruvo::op::paint::NewImageOp(img);
  }
}

void AboutState::Update(const Context& gtx) {
  for (size_t r = 0; r < clicks_.size(); r++)
    if (clicks_[r].Clicked(gtx)) toggle(r);
}

// Fills the cache on first use; otherwise the licence would be looked up and reflowed again in
// each frame that shows its row open. LicenseTextMissing is cached in the same way. row has to be
// below the number of entries.
const std::string& AboutState::text(size_t row) {
  if (!texts_[row]) {
    std::string name;
    // Turns the flat row back into a group and an entry. With groups starting at 0, 2 and 4, row 3
    // falls into the second group, at entry 3 - 2 = 1.
    for (size_t g = 0; g < groups_.size(); g++)
      if (row >= rowBase_[g] && row < rowBase_[g] + groups_[g].Entries.size())
        name = groups_[g].Entries[row - rowBase_[g]].Name;
    texts_[row] = ReflowLicenseText(LicenseTextFor(name));
  }
  return *texts_[row];
}

Dimensions AboutStyle::Layout(const Context& gtx) const {
  const Palette& p = Theme->Palette;
  Context g = gtx;
  g.Constraints.Min.X = g.Constraints.Max.X;
  return LayoutBg(g, p.Surface, [&](Context c) {
    return layout::Flex{.Axis = layout::Vertical}.Layout(
        c, layout::Rigid([&](Context hc) { return layoutHeader(hc); }),
        layout::Rigid([&](Context sc) { return Separator(sc, p.Separator); }), layout::Rigid([&](Context sc) {
          SectionHeaderStyle h = Theme->SectionHeader("Open-Source Licenses");
          h.Color = p.PrimaryText;
          return h.Layout(sc);
        }),
        layout::Flexed(1, [&](Context lc) {
          return material::List(*Theme->Material, &State->list())
              .Layout(lc, static_cast<int>(State->groups().size()),
                      [&](Context ec, int i) { return layoutGroup(ec, static_cast<size_t>(i)); });
        }));
  });
}

Dimensions AboutStyle::layoutHeader(const Context& gtx) const {
  const ui::Theme& th = *Theme;
  const Palette& p = th.Palette;
  const layout::Inset in{Dp(SpaceXL), Dp(SpaceL), Dp(24), Dp(24)};
  return in.Layout(gtx, [&](Context c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    auto centred = [&](const std::string& s, float sp, Color col, ruvo::font::Weight w) {
      // s is captured by value: Flex calls the returned function later, when the temporary string
      // built for the version line is gone.
      return [&th, s, sp, col, w](Context lc) {
        material::LabelStyle l = TextLabel(th, sp, s, col, w);
        l.Alignment = ruvo::text::Middle;
        return l.Layout(lc);
      };
    };
    auto name = centred("kavrin Server", TextLarge, p.TextPrimary, ruvo::font::Bold);
    auto version = centred("Version " + Version, TextCaption, p.TextSecondary, ruvo::font::Normal);
    return layout::Flex{.Axis = layout::Vertical, .Alignment = layout::Middle}.Layout(
        c, layout::Rigid([&](Context lc) {
          const int s = lc.Dp(Dp(kLogoSize));
          lc.Constraints = layout::Exact({s, s});
          if (State->logo()) {
            ruvo::widget::Image{*State->logo(), ruvo::widget::Contain, layout::Center}.Layout(lc);
          }
          // The square is reported with or without a logo, so the lines below keep their place.
          return Dimensions{{s, s}};
        }),
        layout::Rigid([&](Context sc) { return gapV(sc, 12); }), layout::Rigid(name),
        layout::Rigid([&](Context sc) { return gapV(sc, 2); }), layout::Rigid(version),
        layout::Rigid([&](Context sc) { return gapV(sc, SpaceXS); }), layout::Rigid([&](Context uc) {
          if (!Update) return Dimensions{};
          return contentRow(
              uc, layout::Rigid([&](Context tc) {
                return TextLabel(th, TextSmall, AboutUpdateText(*Update), p.TextSecondary).Layout(tc);
              }),
              layout::Rigid([&](Context lc) {
                return link(lc, th, State->UpdateClick, TextLabel(th, TextSmall, "What changed", p.PrimaryText));
              }));
        }),
        layout::Rigid([&](Context sc) {
          if (!Update) return Dimensions{};
          return gapV(sc, SpaceXS);
        }),
        layout::Rigid([&](Context mc) {
          return contentRow(mc, layout::Rigid([&](Context tc) {
                              return TextLabel(th, TextSmall, MakerNoticeLead, p.TextSecondary).Layout(tc);
                            }),
                            layout::Rigid([&](Context lc) {
                              // As plain text the name does not lay out CompanyClick, so there is
                              // no area that could report a click.
                              if (MakerURL.empty())
                                return TextLabel(th, TextSmall, MakerName, p.TextSecondary).Layout(lc);
                              return link(lc, th, State->CompanyClick,
                                          TextLabel(th, TextSmall, MakerName, p.PrimaryText));
                            }),
                            layout::Rigid([&](Context tc) {
                              return TextLabel(th, TextSmall, MakerNoticeTail, p.TextSecondary).Layout(tc);
                            }));
        }));
  });
}

Dimensions AboutStyle::layoutGroup(const Context& gtx, size_t group) const {
  const Palette& p = Theme->Palette;
  const LicenseGroup& g = State->groups()[group];
  const size_t base = State->rowBase()[group];
  Context c = gtx;
  c.Constraints.Min.X = c.Constraints.Max.X;
  // The header, then each entry with a line between two entries.
  const size_t n = 1 + (g.Entries.empty() ? 0 : 2 * g.Entries.size() - 1);
  return layout::Flex{.Axis = layout::Vertical}.Layout(c, n, [&](Context ec, size_t i) {
    if (i == 0) {
      SectionHeaderStyle h = Theme->SectionHeader(g.License);
      h.Color = p.TextSecondary;
      return h.Layout(ec);
    }
    if (i % 2 == 0) return Separator(ec, p.Separator);
    const size_t k = (i - 1) / 2;
    return layoutEntry(ec, base + k, g.Entries[k]);
  });
}

Dimensions AboutStyle::layoutEntry(const Context& gtx, size_t row, const LicenseEntry& e) const {
  const ui::Theme& th = *Theme;
  const Palette& p = th.Palette;
  const bool open = State->IsExpanded(row);
  // The click area covers the whole entry, its open licence text included, so a click on the text
  // also closes the row.
  return FocusRow(gtx, th, State->click(row), [&](Context c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    return layout::Flex{.Axis = layout::Vertical}.Layout(
        c, layout::Rigid([&](Context rc) {
          const layout::Inset in{Dp(10), Dp(10), Dp(SpaceL), Dp(SpaceL)};
          return in.Layout(rc, [&](Context ic) {
            return layout::Flex{.Alignment = layout::Middle}.Layout(
                ic,
                layout::Flexed(
                    1,
                    [&](Context nc) {
                      return layout::Flex{.Axis = layout::Vertical}.Layout(
                          nc, layout::Rigid([&](Context tc) {
                            return TextLabel(th, TextButton, e.Name, p.TextPrimary, ruvo::font::SemiBold)
                                .Layout(tc);
                          }),
                          layout::Rigid([&](Context sc) { return gapV(sc, 1); }),
                          layout::Rigid([&](Context tc) {
                            return TextLabel(th, TextTiny, e.Description, p.TextSecondary).Layout(tc);
                          }));
                    }),
                // A long name or description wraps short of the chevron.
                layout::Rigid([&](Context sc) {
                  return layout::Spacer{Dp(SpaceS), Dp(0)}.Layout(sc);
                }),
                layout::Rigid([&](Context cc) {
                  return strokeIcon(cc, ChevronSize, p.TextTertiary,
                                    [&](ruvo::op::clip::Path& path, float s) {
                                      polyline(path, s, open ? licenceChevronOpen : licenceChevronClosed);
                                    });
                }));
          });
        }),
        layout::Rigid([&](Context tc) {
          // Returning before State->text keeps the licence from being loaded until its row is
          // first opened.
          if (!open) return Dimensions{};
          tc.Constraints.Min.X = tc.Constraints.Max.X;
          return LayoutBg(tc, p.BgLighter, [&](Context bc) {
            const layout::Inset in{Dp(SpaceS), Dp(12), Dp(SpaceL), Dp(SpaceL)};
            return in.Layout(bc, [&](Context lc) {
              return TextLabel(th, TextTiny, State->text(row), p.TextSecondary).Layout(lc);
            });
          });
        }));
  });
}

}  // namespace kavrin::ui
