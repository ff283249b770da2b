// The stand-alone message window: its frame, its placement and the notices it shows.
#include "server/cmd/zemblar-server/msgdialog.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/threadset.h"
#include "ruvo/io/system/system.h"
#include "server/cmd/zemblar-server/windows.h"
#include "server/internal/ui/kit/dialog.h"
#include "server/internal/ui/kit/measure.h"

namespace kavrin {

using ruvo::app::Window;
using ruvo::unit::Dp;

namespace {

// A window with a placement (`centred`) opens centred on `owner` when that is
// given and shown, else centred on the screen.
struct placement {
  bool centred = false;
  std::optional<ruvo::app::ViewEvent> owner;
};

// Runs one message window to its end on the calling task.
void runDialog(Window& w, const ui::Theme& theme, const std::string& title, const std::string& message,
               ui::Color textColor, const dialogHooks& hooks, const std::string& heading = "",
               const placement& place = {}) {
  const auto deco = theme.Palette.DecorationColors();
  if (place.owner) (void)w.Option({ruvo::app::DialogOf(*place.owner)});
  (void)w.Option({ruvo::app::Title(title)});
  float height = ui::MessageDialogHeight;  // dp, as last applied
  if (place.centred) {
    // Opens at the height its text needs, so that growing to it later does
    // not move it off the centre it opens at.
    ui::MessageDialogState measuring;
    const std::unique_ptr<ui::Theme> m = ui::NewMeasureTheme();
    const ui::MessageDialogStyle measured{m.get(), &measuring, message, textColor, heading};
    const int need = ui::MeasureHeight(int(ui::MessageDialogWidth),
                                       [&](ruvo::layout::Context c) { return measured.Layout(c); });
    height = std::max(height, std::ceil(float(need)));
  }
  (void)w.Option({ruvo::app::Size(Dp(ui::MessageDialogWidth), Dp(height))});
  (void)w.Option({ruvo::app::MinSize(Dp(ui::MessageDialogWidth), Dp(ui::MessageDialogMinHeight))});
  (void)w.Option({ruvo::app::DecorationColors(deco.Bg, deco.Fg)});
  (void)w.Option(programIdentity());

  ui::MessageDialogState state;
  ui::MessageDialogStyle style{&theme, &state, message, textColor, heading};
  // Without a shown owner the toolkit has no place for it: centred on the
  // screen once it exists.
  bool centre = place.centred && !place.owner;
  ruvo::op::Ops ops;
  bool shown = false;
  for (;;) {
    ruvo::app::Event e = w.Event();
    if (const auto* de = std::get_if<ruvo::app::DestroyEvent>(&e)) {
      // A message that cannot show (no display, no thread for it, ...) is
      // as good as closed: the caller goes on as after OK.
      if (de->Err) {
        base::log::Error(shown ? "a message window ended on an error" : "a message could not be shown",
                         {{"title", title}, {"message", message}, {"error", *de->Err}});
      }
      return;
    }
    if (const auto* v = std::get_if<ruvo::app::ViewEvent>(&e); v != nullptr && centre && ruvo::app::Valid(*v)) {
      centre = false;
      (void)w.Perform(ruvo::system::ActionCenter);
    }
    auto* fe = std::get_if<ruvo::app::FrameEvent>(&e);
    if (fe == nullptr) continue;
    ruvo::layout::Context gtx = ruvo::app::NewContext(ops, *fe);
    const bool ok = state.Update(gtx);
    ruvo::layout::Dimensions dims = style.Layout(gtx);
    fe->Frame(ops);
    if (!shown) {
      shown = true;
      if (hooks.shown) hooks.shown(w);
    }
    if (ok) {
      (void)w.Perform(ruvo::system::ActionClose);
      continue;
    }
    // A long message makes the window taller instead of being cut off.
    if (const float ppd = fe->Metric.PxPerDp; ppd > 0 && dims.Size.Y > 0) {
      const float need = std::ceil(float(dims.Size.Y) / ppd);
      if (need > height) {
        height = need;
        (void)w.Option({ruvo::app::Size(Dp(ui::MessageDialogWidth), Dp(height))});
      }
    }
  }
}

}  // namespace

void showDialog(const ui::Theme& theme, const std::string& title, const std::string& message,
                ui::Color textColor, const dialogHooks& hooks, base::Waitable* closeOn) {
  Window w(hooks.platform);
  std::jthread closer;
  if (closeOn != nullptr) {
    // Closing before the window exists is kept for its creation.
    try {
      closer = base::StartThread([&w, closeOn](std::stop_token st) {
        if (base::WaitAny({closeOn}, st) == 0) (void)w.Perform(ruvo::system::ActionClose);
      });
    } catch (const std::system_error& err) {
      // The message still shows; what asked for its close is seen once the
      // person has closed it.
      base::log::Warn("a message will stay until it is closed: no thread to close it",
                      {{"title", title}, {"error", err.what()}});
    }
  }
  runDialog(w, theme, title, message, textColor, hooks);
  closer.request_stop();
}

std::function<void(const DialogRequest&)> dialogShower(dialogHooks hooks) {
  return [hooks = std::move(hooks)](const DialogRequest& d) {
    const auto mode = d.look == ThemeLight ? ui::ThemeLight : ui::ThemeDark;
    std::unique_ptr<ui::Theme> theme = ui::NewThemeMode(mode);
    const ui::Color text =
        d.text == DialogText::Danger ? theme->Palette.DangerText : theme->Palette.TextPrimary;
    showDialog(*theme, d.title, d.message, text, hooks, d.closeOn);
  };
}

messageDialogs::messageDialogs(std::function<std::unique_ptr<ui::Theme>()> theme, dialogHooks hooks,
                               std::function<std::optional<ruvo::app::ViewEvent>()> owner)
    : theme_(std::move(theme)), hooks_(std::move(hooks)), owner_(std::move(owner)) {}

messageDialogs::~messageDialogs() {
  std::vector<std::shared_ptr<Window>> open;
  std::vector<task> tasks;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (auto& [k, w] : windows_) open.push_back(w);
    tasks.swap(tasks_);
  }
  for (auto& w : open) (void)w->Perform(ruvo::system::ActionClose);
  tasks.clear();  // joins
}

bool messageDialogs::show(const std::string& title, const std::string& message, ui::Color textColor,
                          const std::string& heading) {
  std::string key = title + '\n' + message;
  std::shared_ptr<Window> existing;
  {
    std::lock_guard lk(mu_);
    if (closing_) return false;
    if (auto it = windows_.find(key); it != windows_.end()) {
      existing = it->second;
    } else {
      auto w = std::make_shared<Window>(hooks_.platform);
      windows_.emplace(key, w);
      // Tasks whose window has been closed are joined here, so that notices
      // over a long run leave no finished threads behind.
      std::erase_if(tasks_, [](task& t) { return t.done->load(); });
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        tasks_.push_back({base::StartThread([this, key, w, title, message, textColor, heading, done] {
                            run(key, w, title, message, textColor, heading);
                            done->store(true);
                          }),
                          done});
      } catch (const std::system_error& err) {
        // The system has no thread left for it: the message cannot show.
        windows_.erase(key);
        base::log::Error("a message could not be shown: no thread for it",
                         {{"title", title}, {"message", message}, {"error", err.what()}});
        return false;
      }
      return true;
    }
  }
  // Outside the lock: the window thread may be busy, and it never waits for us.
  (void)existing->Perform(ruvo::system::ActionRaise);
  return false;
}

size_t messageDialogs::open() {
  std::lock_guard lk(mu_);
  return windows_.size();
}

void messageDialogs::run(std::string key, std::shared_ptr<Window> w, std::string title, std::string message,
                         ui::Color textColor, std::string heading) {
  std::unique_ptr<ui::Theme> theme = theme_();
  placement place{true, owner_ ? owner_() : std::nullopt};
  runDialog(*w, *theme, title, message, textColor, hooks_, heading, place);
  std::lock_guard lk(mu_);
  windows_.erase(key);
}

std::function<void(const std::string&, const std::string&)> noticeShower(
    messageDialogs& dialogs, std::function<ui::ThemeMode()> mode) {
  return [&dialogs, mode = std::move(mode)](const std::string& summary, const std::string& body) {
    dialogs.show(summary, body, ui::PaletteFor(mode()).TextPrimary, summary);
  };
}

}  // namespace kavrin
