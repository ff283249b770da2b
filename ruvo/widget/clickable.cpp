/*
 * Turns pointer gestures and the Return and Space keys into clicks, and builds a two-state toggle
 * on top. update() hands out one click per call, while layout() first drains the clicks nobody
 * asked for and then registers the input area for later events. Callers therefore ask for clicks
 * before laying out, and both steps must use the same tag.
 */
#include "ruvo/widget/clickable.h"

#include "ruvo/internal/fatal/fatal.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/semantic/semantic.h"
#include "ruvo/op/clip/clip.h"

namespace ruvo::widget {

bool Clickable::Clicked(const layout::Context& gtx) { return update(this, gtx).has_value(); }

layout::Dimensions Clickable::Layout(const layout::Context& gtx, layout::Widget w) {
  return layout(this, gtx, w);
}

void Clickable::addPress(Press p) {
  if (history_.size() >= kMaxPresses) history_.pop_front();
  history_.push_back(p);
}

std::optional<Click> Clickable::update(event::Tag tag, const layout::Context& gtx) {
  while (!history_.empty()) {
    const Press& p = history_.front();
    // An empty End means the press is still going on. Pruning stops at the first press to keep, so
    // later ones wait behind it.
    if (p.End == base::WallTime{} || gtx.Now - p.End < kPressLinger) break;
    history_.pop_front();
  }
  while (auto e = click_.Update(gtx.Source)) {
    switch (e->Kind) {
      case gesture::KindPress:
        addPress({e->Position, gtx.Now, {}, false});
        break;
      case gesture::KindClick:
        if (!history_.empty()) history_.back().End = gtx.Now;
        return Click{e->Modifiers, e->NumClicks};
      case gesture::KindCancel:
        for (Press& p : history_) {
          p.Cancelled = true;
          if (p.End == base::WallTime{}) p.End = gtx.Now;
        }
        break;
    }
  }
  if (pointerOnly_) return std::nullopt;
  // Any modifiers may be held: the click reports them.
  const key::Modifiers anyMods = key::ModCtrl | key::ModCommand | key::ModShift | key::ModAlt | key::ModSuper;
  const key::FocusFilter focus{tag};
  const key::Filter ret{.Focus = tag, .Optional = anyMods, .Name = key::NameReturn};
  const key::Filter space{.Focus = tag, .Optional = anyMods, .Name = key::NameSpace};
  while (auto ev = gtx.Source.Event(focus, ret, space)) {
    if (const auto* f = std::get_if<key::FocusEvent>(&*ev)) {
      // Gaining focus forgets a key pressed earlier, so its release cannot click.
      if (f->Focus) pressedKey_.clear();
      continue;
    }
    const auto* k = std::get_if<key::Event>(&*ev);
    // Only a focus the keyboard moved, and so shown, takes the keys: a
    // person cannot act on a focus they cannot see.
    if (k == nullptr || !gtx.Source.FocusShown(tag)) continue;
    if (k->Name != key::NameReturn && k->Name != key::NameSpace) continue;
    if (k->State == key::State::Press) {
      pressedKey_ = k->Name;
    } else if (!pressedKey_.empty() && k->Name == pressedKey_) {
      pressedKey_.clear();
      return Click{k->Modifiers, 1};
    }
  }
  return std::nullopt;
}

layout::Dimensions Clickable::layout(event::Tag tag, const layout::Context& gtx, layout::Widget w) {
  if (tag.Empty()) internal::fatal::Fatal("Tag must be non-nil");
  while (update(tag, gtx)) {
  }
  // The content is recorded first because the clip needs its size; it is replayed inside the clip
  // after the input handlers.
  op::MacroOp m = op::Record(*gtx.Ops);
  const layout::Dimensions dims = w(gtx);
  const op::CallOp content = m.Stop();
  op::clip::Stack c = op::clip::Rect{{}, dims.Size}.Push(*gtx.Ops);
  semantic::EnabledOp{gtx.Source.Enabled()}.Add(*gtx.Ops);
  click_.Add(*gtx.Ops);
  event::Op(*gtx.Ops, tag);
  content.Add(*gtx.Ops);
  c.Pop();
  return dims;
}

// Each click flips Value, so two in one call leave it as it was and still return true.
bool Bool::Update(const layout::Context& gtx) {
  bool changed = false;
  while (clk_.update(this, gtx)) {
    Value = !Value;
    changed = true;
  }
  return changed;
}

layout::Dimensions Bool::Layout(const layout::Context& gtx, layout::Widget w) {
  // Runs before the content so that it draws the new Value. The result is dropped here, so a
  // caller that needs to know of a change calls Update before Layout.
  Update(gtx);
  return clk_.layout(this, gtx, [&](layout::Context g) {
    semantic::SelectedOp{Value}.Add(*g.Ops);
    semantic::EnabledOp{g.Source.Enabled()}.Add(*g.Ops);
    return w(g);
  });
}

}  // namespace ruvo::widget
