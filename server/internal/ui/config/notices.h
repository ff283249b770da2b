// The three notice windows' content: the application-compatibility notice
// (an application cannot see the pen as a tablet), the firewall question
// (add or repair the rules that let devices in) and the no-network notice
// (no address for a pairing code). Each is a state kept while its window is
// open and a style built each frame; the states latch the user's answer and
// store nothing. The application and firewall notices know their height
// before their window opens (AppNoticeHeight, FirewallNoticeHeight).
//
// States and styles belong to their window's task; the height measures may
// run on any task.
#pragma once

#include <string>

#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// Widths and icon sizes, dp.
inline constexpr float AppNoticeDialogWidth = 440;
inline constexpr float AppNoticeIconSize = 48;
inline constexpr float FirewallDialogWidth = 440;
inline constexpr float FirewallIconSize = 48;
inline constexpr float NoNetworkDialogWidth = 460;
inline constexpr float NoNetworkDialogHeight = 300;
inline constexpr float NoNetworkIconSize = 48;

// What the firewall check found; chooses the notice's texts.
enum FirewallNeed : int {
  FirewallNeedNothing = 0,  // shown with the missing-rules texts
  FirewallNeedCreate = 1,
  FirewallNeedReplace = 2,  // a rule names another program path or port
  FirewallNeedUnknown = 3,  // the rules cannot be read here: cannot tell
};

// The firewall check's need (0, 1, 2, 3) as the notice's; anything else is
// FirewallNeedNothing.
FirewallNeed firewallNeedUI(int need);

std::string AppNoticeHeading(const std::string& app);
std::string AppNoticeSuppressLabel(const std::string& app);
// What the platform's firewall is called when the program cannot tell which
// one is in use ("Windows Firewall" on Windows).
extern const char* const FirewallDefaultName;
std::string FirewallHeading(FirewallNeed need);
// Names `firewall`, the firewall in use.
std::string FirewallExplanation(FirewallNeed need, const std::string& firewall = FirewallDefaultName);
// Who approves the change, and what saying no means (the platform's).
extern const char* const FirewallApprovalNote;
// The Settings row's value: "Allowed", "Blocked" or "Cannot tell".
std::string FirewallRowValue(FirewallNeed need);
// The Settings row of the firewall in use ("Windows Firewall"; "Firewall
// (ufw)"); empty names the platform's default.
std::string FirewallRowLabel(const std::string& firewall);
// The explanation of missing rules, naming `firewall` (the platform's).
std::string firewallMissingText(const std::string& firewall);
extern const char* const NoNetworkText;

class AppNoticeState {
 public:
  AppNoticeState(std::string app, std::string remedy) : app_(std::move(app)), remedy_(std::move(remedy)) {}

  ruvo::widget::Clickable CloseClick;
  // The "don't tell me again" box; its layout toggles it.
  ruvo::widget::Bool Suppress;

  // Takes the frame's click of Close.
  void Update(const ruvo::layout::Context& gtx);
  // Latched: stays true once Close was clicked.
  bool Closed() const { return closed_; }
  bool Suppressed() const { return Suppress.Value; }
  const std::string& app() const { return app_; }
  const std::string& remedy() const { return remedy_; }

 private:
  std::string app_, remedy_;
  bool closed_ = false;
};

class FirewallNoticeState {
 public:
  explicit FirewallNoticeState(FirewallNeed need, std::string firewall = FirewallDefaultName)
      : need_(need), firewall_(std::move(firewall)) {}

  ruvo::widget::Clickable AllowClick, DeclineClick;

  // Takes the frame's clicks of Allow and Not Now; both may latch at once.
  void Update(const ruvo::layout::Context& gtx);
  bool Allowed() const { return allowed_; }
  bool Answered() const { return allowed_ || declined_; }
  FirewallNeed need() const { return need_; }
  const std::string& firewall() const { return firewall_; }

 private:
  FirewallNeed need_;
  std::string firewall_;
  bool allowed_ = false, declined_ = false;
};

class NoNetworkState {
 public:
  ruvo::widget::Clickable OKClick;

  void Update(const ruvo::layout::Context& gtx);
  bool Dismissed() const { return dismissed_; }

 private:
  bool dismissed_ = false;
};

// The states are not movable (their click targets are the router's tags):
// the constructors' results are made in place.
inline AppNoticeState NewAppNoticeState(std::string app, std::string remedy) {
  return AppNoticeState(std::move(app), std::move(remedy));
}
inline FirewallNoticeState NewFirewallNoticeState(FirewallNeed need,
                                                  std::string firewall = FirewallDefaultName) {
  return FirewallNoticeState(need, std::move(firewall));
}
inline NoNetworkState NewNoNetworkState() { return NoNetworkState(); }

// Each draws its notice over the whole window on Surface and returns the
// full width and the content's natural height (which may pass the area's).
struct AppNoticeStyle {
  const ui::Theme* Theme = nullptr;
  AppNoticeState* State = nullptr;
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

struct FirewallNoticeStyle {
  const ui::Theme* Theme = nullptr;
  FirewallNoticeState* State = nullptr;
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

struct NoNetworkStyle {
  const ui::Theme* Theme = nullptr;
  NoNetworkState* State = nullptr;
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

// The notices' heights in dp, measured off screen (measure.h) at their
// dialog widths; never capped.
int AppNoticeHeight(const std::string& app, const std::string& remedy);
int FirewallNoticeHeight(FirewallNeed need, const std::string& firewall = FirewallDefaultName);

// Two buttons of equal width, gap 10 dp, each (width - gap) / 2 whole
// pixels: the dialogs' Cancel-and-action row.
ruvo::layout::Dimensions layoutButtonPair(const ruvo::layout::Context& gtx, ruvo::layout::Widget left,
                                          ruvo::layout::Widget right);

}  // namespace kavrin::ui
