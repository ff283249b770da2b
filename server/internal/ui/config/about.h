// The About window's content: the application icon, name and version, a
// notice with a link when a newer release is known, the maker's rights
// notice with a link to its web site, and the open-source components the
// program is built with, grouped by licence, each expandable to its
// licence text. The runner opens the links and starts the update check.
//
// State and style belong to the window's task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/layout/layout.h"
#include "ruvo/op/paint/paint.h"
#include "ruvo/widget/clickable.h"
#include "ruvo/widget/scrollbar.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// The About window's size, dp; it is never smaller.
inline constexpr float AboutWindowWidth = 420;
inline constexpr float AboutWindowHeight = 460;

struct LicenseEntry {
  std::string Name;  // also the key of its licence text
  std::string Description;
  std::string License;  // the licence's short identifier
  bool operator==(const LicenseEntry&) const = default;
};

struct LicenseGroup {
  std::string License;
  std::vector<LicenseEntry> Entries;
  bool operator==(const LicenseGroup&) const = default;
};

// The components this build links or embeds, in the order shown.
const std::vector<LicenseEntry>& Licenses();

// One group per distinct licence, in order of first appearance, each with
// its entries in table order.
std::vector<LicenseGroup> GroupLicenses(const std::vector<LicenseEntry>& entries);

inline constexpr const char* LicenseTextMissing = "License text not available.";
// The component's licence text, or LicenseTextMissing.
std::string LicenseTextFor(const std::string& name);
// A licence text hard-wrapped at a fixed column, as its file has it, made
// into paragraphs the window wraps to its own width: a line is joined to the
// one before when that one ended only because the next word did not fit.
// Blank lines, list items, headings with their underlines and short lines
// (names, addresses, copyright lines) keep their breaks.
std::string ReflowLicenseText(std::string_view text);

// The part of `v` before its first "-": 1.4.0-rc.2 gives 1.4.0.
std::string semver(std::string_view v);
// The program's version without its pre-release part.
std::string AppVersion();

// A newer release to announce.
struct AboutUpdate {
  std::string Version;
  bool Security = false;
};

class AboutState {
 public:
  // Every entry collapsed, the list at its top.
  explicit AboutState(const std::vector<LicenseEntry>& table = Licenses());

  ruvo::widget::Clickable CompanyClick, UpdateClick;

  // Flips the entries clicked in this frame, one click each.
  void Update(const ruvo::layout::Context& gtx);
  bool IsExpanded(size_t row) const { return row < expanded_.size() && expanded_[row]; }
  void toggle(size_t row) { expanded_[row] = !expanded_[row]; }
  bool CompanyClicked(const ruvo::layout::Context& gtx) { return CompanyClick.Clicked(gtx); }
  bool UpdateClicked(const ruvo::layout::Context& gtx) { return UpdateClick.Clicked(gtx); }

  const std::vector<LicenseGroup>& groups() const { return groups_; }
  // The row index of each group's first entry.
  const std::vector<size_t>& rowBase() const { return rowBase_; }
  ruvo::widget::Clickable& click(size_t row) { return clicks_[row]; }
  ruvo::widget::List& list() { return list_; }
  // The entry's licence text, looked up once.
  const std::string& text(size_t row);
  // The application icon; none when it cannot be read or decoded.
  const std::optional<ruvo::op::paint::ImageOp>& logo() const { return logo_; }

 private:
  std::vector<LicenseGroup> groups_;
  std::vector<size_t> rowBase_;
  std::vector<bool> expanded_;
  std::vector<ruvo::widget::Clickable> clicks_;
  std::vector<std::optional<std::string>> texts_;
  ruvo::widget::List list_;
  std::optional<ruvo::op::paint::ImageOp> logo_;
};

inline AboutState NewAboutState() { return AboutState(); }

struct AboutStyle {
  const ui::Theme* Theme = nullptr;
  AboutState* State = nullptr;
  // Shown after "Version ".
  std::string Version;
  std::optional<AboutUpdate> Update;
  // The maker's web site, to which the maker's name links; empty (a build
  // that names none): the name is plain text.
  std::string MakerURL;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;

 private:
  ruvo::layout::Dimensions layoutHeader(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions layoutGroup(const ruvo::layout::Context& gtx, size_t group) const;
  ruvo::layout::Dimensions layoutEntry(const ruvo::layout::Context& gtx, size_t row,
                                       const LicenseEntry& e) const;
};

// The text of the update notice before its link.
std::string AboutUpdateText(const AboutUpdate& u);

}  // namespace kavrin::ui
