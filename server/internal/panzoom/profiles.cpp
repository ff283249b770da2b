
/*
 * Picks the pan and zoom controls for an application. A lookup lower-cases the application id,
 * takes the first registry entry with a matching substring, chooses that entry's variant for the
 * operating system and replaces the PrimaryMod placeholder with a real key code. The constants
 * keep the placeholder, so a profile taken directly from them has to go through resolvePrimaryMod
 * before its keys are usable.
 */
#include "server/internal/panzoom/panzoom.h"

namespace kavrin::panzoom {
namespace {

// Takes the profile by value, so a template shared by several registry entries stays unnamed.
Profile named(Profile p, std::string name) {
  p.Name = std::move(name);
  return p;
}

void resolveKeys(std::vector<uint16_t>& keys, uint16_t primary) {
  for (uint16_t& k : keys) {
    if (k == PrimaryMod) k = primary;
  }
}

}  // namespace

const Profile KritaProfile = {
    .Name = "Krita",
    .PanButton = btnMiddle,
    .ZoomButton = btnMiddle,
    .ZoomModifiers = {PrimaryMod},
    .PixelsPerEFold = 144,
    .ZoomInIsUp = true,
    .AnchorsPointer = true,
};

const Profile GimpProfile = {
    .Name = "GIMP",
    .PanButton = btnMiddle,
    .ZoomInChord = {{keyLeftShift}, keyEqual},
    .ZoomOutChord = {{}, keyMinus},
    .ZoomStepFactor = 1.414,
    .AnchorsPointer = true,
};

const Profile spaceDragCanvasProfile = {
    .PanButton = btnLeft,
    .PanModifiers = {keySpace},
    .ZoomInChord = {{PrimaryMod}, keyEqual},
    .ZoomOutChord = {{PrimaryMod}, keyMinus},
    .ZoomStepFactor = 1.5,
    .AnchorsPointer = true,
};

const Profile whiteboardProfile = {
    .Name = "Microsoft Whiteboard",
    .PanButton = btnLeft,
    .PanModifiers = {keySpace},
    .ZoomInChord = {{keyLeftAlt}, keyEqual},
    .ZoomOutChord = {{keyLeftAlt}, keyMinus},
    .ZoomStepFactor = 1.5,
    .AnchorsPointer = true,
};

const Profile ctrlZoomOnlyProfile = {
    .ZoomInChord = {{PrimaryMod}, keyEqual},
    .ZoomOutChord = {{PrimaryMod}, keyMinus},
    .ZoomStepFactor = 1.5,
};

// Resolves a copy, which leaves the constants reusable for another system. Any name other than
// "darwin", even an empty one, selects left Ctrl. A further key list added to Profile that may
// hold PrimaryMod needs its own resolveKeys call here.
Profile Profile::resolvePrimaryMod(std::string_view os) const {
  const uint16_t primary = os == "darwin" ? keyLeftMeta : keyLeftCtrl;
  Profile p = *this;
  resolveKeys(p.PanModifiers, primary);
  resolveKeys(p.ZoomModifiers, primary);
  resolveKeys(p.ZoomInChord.Modifiers, primary);
  resolveKeys(p.ZoomOutChord.Modifiers, primary);
  return p;
}

// A system's variant applies only when it is set: "darwin" without a macOS variant uses base,
// still with Meta as the primary key.
Profile appMapping::resolve(std::string_view os) const {
  if (os == "darwin" && macOS) return macOS->resolvePrimaryMod(os);
  if (os == "windows" && windows) return windows->resolvePrimaryMod(os);
  return base.resolvePrimaryMod(os);
}

const std::vector<appEntry>& registry() {
  // The first call copies the profile constants above, so it must not run before this file's
  // statics are initialised.
  static const std::vector<appEntry> table = [] {
    const Profile inkscape = {
        .Name = "Inkscape",
        .PanButton = btnMiddle,
        .ZoomInChord = {{}, keyEqual},
        .ZoomOutChord = {{}, keyMinus},
        .ZoomStepFactor = 1.414,
        .AnchorsPointer = true,
    };
    return std::vector<appEntry>{
        {{"krita"}, {KritaProfile}},
        {{"inkscape"}, {inkscape}},
        {{"gimp"}, {GimpProfile}},
        {{"photoshop"}, {named(spaceDragCanvasProfile, "Photoshop")}},
        {{"illustrator"}, {named(spaceDragCanvasProfile, "Illustrator")}},
        {{"affinity"}, {named(spaceDragCanvasProfile, "Affinity")}},
        {{"clipstudiopaint", "celsys"}, {named(spaceDragCanvasProfile, "Clip Studio Paint")}},
        {{"medibang"}, {named(spaceDragCanvasProfile, "MediBang Paint")}},
        {{"fresco"}, {named(spaceDragCanvasProfile, "Adobe Fresco")}},
        {{"freeform"}, {named(spaceDragCanvasProfile, "Apple Freeform")}},
        {{"miro", "realtimeboard"}, {named(spaceDragCanvasProfile, "Miro")}},
        {{"pixelmator.x"}, {named(spaceDragCanvasProfile, "Pixelmator Pro")}},
        {{"canva"}, {named(spaceDragCanvasProfile, "Canva")}},
        {{"whiteboard"}, {whiteboardProfile}},
        {{"goodnotes"}, {named(ctrlZoomOnlyProfile, "Goodnotes")}},
        {{"xodo"}, {named(ctrlZoomOnlyProfile, "Xodo")}},
        {{"artrage"}, {named(ctrlZoomOnlyProfile, "ArtRage")}},
    };
  }();
  return table;
}

std::optional<appMapping> mappingFor(std::string_view appID) {
  if (appID.empty()) return std::nullopt;
  std::string lower(appID);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (const appEntry& e : registry()) {
    for (const std::string& m : e.match) {
      // Entry order decides when several patterns fit. Patterns must be lower case, since only the
      // id is folded: "org.kde.Krita" becomes "org.kde.krita" and contains "krita".
      if (lower.find(m) != std::string::npos) return e.mapping;
    }
  }
  return std::nullopt;
}

Profile ProfileFor(std::string_view appID, std::string_view os) {
  std::optional<appMapping> m = mappingFor(appID);
  // An empty or unmatched id yields a default-constructed Profile, not an error.
  if (!m) return {};
  return m->resolve(os);
}

}  // namespace kavrin::panzoom
