/*
 * Captures one display through desktop duplication and cuts the requested regions out of a
 * CPU-readable staging copy of its latest image. A capture takes the lock, acquires a frame,
 * copies it to staging, clamps the region and then writes either the whole region or just its
 * damaged rows into the result. When access or the device is lost, the duplication is rebuilt at a
 * limited pace, and that capture still ends in an error, so the caller has to ask again. Flags for
 * the held image, the last region and the last written buffer carry over between captures and
 * decide how much work the next one can skip.
 */
#include "server/internal/screen/duplication.h"

#include <fmt/format.h>

#include "base/log.h"
#include "server/internal/screen/capture.h"

namespace kavrin::screen {

// The first-frame loop compares against this exact value to go on waiting, while a plain timeout
// ends the wait.
const base::Error errPointerOnlyNoImage = base::Error::WithCause(
    "dxgi: no desktop image yet (pointer-only frame)", base::Error(errNoDesktopImageYet));

namespace {

// The cast to unsigned makes a negative HRESULT print as 0x887a0005 instead of a minus sign and
// its magnitude.
std::string hrText(int32_t hr) { return fmt::format("{:#x}", static_cast<uint32_t>(hr)); }

base::Error hrError(std::string_view what, int32_t hr) {
  return base::Errorf("dxgi: {}: HRESULT {}", what, hrText(hr)).WithCode(static_cast<uint32_t>(hr));
}

base::Error closedError() { return base::Error("dxgi: backend closed"); }

// These codes mean the device itself is gone, with all that was created on it; lost access costs
// just the duplication.
bool deviceLost(int32_t hr) {
  return hr == hrDeviceRemoved || hr == hrDeviceHung || hr == hrDeviceReset || hr == hrDriverInternalError;
}

// Public methods take mu_ themselves, and the ones ending in Locked expect it to be held. The
// mutex is not recursive, so a Locked method must not call a public one.
class dxgiBackend final : public Backend,
                          public RegionCapturerInto,
                          public ChangeReportingCapturer,
                          public DamageReporter,
                          public DesktopBounder,
                          public CapturePositioner,
                          public DisplayIdentifier,
                          public Resharer {
 public:
  dxgiBackend(std::unique_ptr<duplicationApi> api, const Options& opts, base::Clock& clock,
              duplicationHooks hooks)
      : api_(std::move(api)),
        clock_(clock),
        hooks_(std::move(hooks)),
        wholeCopies_(opts.WholeFrameCopies),
        retry_(duplicationRetryInterval, clock),
        chosen_(opts.DisplayID),
        displayID_(opts.DisplayID) {}
  ~dxgiBackend() override { (void)Close(); }

  // A failed set-up releases the factory and whatever was bound so far, leaving nothing half open.
  base::Result<void> setUp() {
    std::lock_guard lock(mu_);
    if (auto r = api_->createFactory(); !r) return r;
    if (auto r = initDuplicationLocked(); !r) {
      releaseAllLocked();
      return r;
    }
    return base::Ok();
  }

  // Skipping is off here, so a successful result does hold an image; the first dereference opens
  // the result, the second the optional.
  base::Result<Image> CaptureRegion(int x, int y, int w, int h) override {
    auto img = captureInto(nullptr, false, x, y, w, h);
    if (!img) return base::Fail(img.error());
    return std::move(**img);
  }

  // The image's pixels are a view of dst, so dst must outlive the image and not be resized while
  // it is in use.
  base::Result<Image> CaptureRegionInto(std::vector<uint8_t>& dst, int x, int y, int w, int h) override {
    auto img = captureInto(&dst, false, x, y, w, h);
    if (!img) return base::Fail(img.error());
    return std::move(**img);
  }

  // An empty optional is success: no new desktop image came and the region is the one captured
  // last, so dst was left alone.
  base::Result<std::optional<Image>> CaptureRegionIntoIfChanged(std::vector<uint8_t>& dst, int x, int y,
                                                                int w, int h) override {
    return captureInto(&dst, true, x, y, w, h);
  }

  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    releaseAllLocked();
    return base::Ok();
  }

  // Can change with the first frame, when the surface turns out not to match the monitor's listed
  // size.
  base::Result<Size> ScreenSize() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(closedError());
    return Size{screenW_, screenH_};
  }

  // Describes the last capture that produced an image, in coordinates relative to its region;
  // skipped and failed captures leave it as it was.
  DamageReport Damage() override {
    std::lock_guard lock(mu_);
    return {rects_, rectsKnown_};
  }

  std::optional<Rect> DesktopBounds() override {
    std::lock_guard lock(mu_);
    if (desk_.W <= 0 || desk_.H <= 0) return std::nullopt;
    return desk_;
  }

  std::optional<Rect> CapturePosition() override {
    std::lock_guard lock(mu_);
    return monitor_;
  }

  // May name the chosen display while the fallback is being captured, when the output list came
  // back short.
  std::string DisplayID() override {
    std::lock_guard lock(mu_);
    return displayID_;
  }

  bool CanReshare() override {
    std::lock_guard lock(mu_);
    return !closed_ && outputCount_ > 1;
  }

  // Copies what it needs and drops the lock before calling the hooks, so that listing displays and
  // opening another backend do not block captures on this one. The hooks are const and can be read
  // without it.
  base::Result<std::shared_ptr<Backend>> Reshare() override {
    std::string current;
    bool whole = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(closedError());
      current = displayID_;
      whole = wholeCopies_;
    }
    const std::vector<Display> displays = hooks_.displays ? hooks_.displays() : std::vector<Display>{};
    if (displays.empty()) return base::Fail("dxgi: no attached outputs found");
    if (!hooks_.open) return base::Fail("dxgi: no attached outputs found");
    return hooks_.open({displays[nextDisplayIndex(displays, current)].ID, whole});
  }

 private:
  base::Result<void> initDuplicationLocked();
  base::Result<void> bindAdapterLocked(int index);
  base::Result<bool> tryAcquireFrameLocked();
  base::Result<bool> acquireOnceLocked(uint32_t timeoutMS);
  bool adoptFirstFrameLocked();
  base::Result<void> copyDesktopFrameLocked();
  base::Result<void> fitStagingToLocked(int w, int h, uint32_t format);
  base::Error recreateDuplicationLocked();
  void readFrameDamageLocked(const acquiredFrame& info);
  base::Result<std::optional<Image>> captureInto(std::vector<uint8_t>* dst, bool allowSkip, int x, int y,
                                                 int w, int h);

  // The staging texture goes together with the duplication, so hasFrame_ has to be cleared with
  // it; otherwise the next capture would poll without waiting and find no image. Clearing
  // adoptTried_ gives the next duplication its own try.
  void releaseDuplicationLocked() {
    api_->releaseDuplication();
    hasFrame_ = false;
    adoptTried_ = false;
  }
  void releaseDeviceLocked() {
    api_->releaseDevice();
    hasFrame_ = false;
    adoptTried_ = false;
  }
  void releaseAllLocked() {
    api_->releaseAll();
    hasFrame_ = false;
    adoptTried_ = false;
  }

  std::mutex mu_;  // guards every field below and every call into api_
  std::unique_ptr<duplicationApi> api_;
  // Held by reference, so the clock must outlive the backend.
  base::Clock& clock_;
  const duplicationHooks hooks_;
  bool closed_ = false;
  bool wholeCopies_;
  retryGate retry_;

  // The display asked for, resolved again at every set-up (a display that
  // went with a mode change and came back is captured again), and the one
  // captured, which is the fallback while the asked-for one is away.
  std::string chosen_;
  std::string displayID_;
  // Adapter the device was made on; -1 until one is bound.
  int adapterIndex_ = -1;
  int outputCount_ = 0;
  Rect monitor_;  // the captured display on the virtual desktop
  Rect desk_;     // the rectangle bounding every attached display
  // Size as seen on the desktop, after rotation. The surface size below is that of the texture: a
  // 4x8 screen turned by 90 degrees has an 8x4 surface.
  int screenW_ = 0, screenH_ = 0;

  int surfaceW_ = 0, surfaceH_ = 0;
  uint32_t surfaceFormat_ = 0;
  uint32_t rotation_ = rotationUnspecified;
  bool hasFrame_ = false;    // a desktop image is in the staging texture
  bool adoptTried_ = false;  // the one adoption of a frame without a new image was tried

  std::vector<uint8_t> metaBuf_;
  // Damage of the last new image in surface coordinates. When surfaceKnown_ is false, any part may
  // have changed.
  std::vector<Rect> surfaceRects_;
  bool surfaceKnown_ = false;
  // Swapped with rects_ after each image, so both lists keep their storage.
  std::vector<Rect> scratch_;
  std::vector<Rect> rects_;
  bool rectsKnown_ = false;
  // Remembers the buffer and size written last, which decides whether patching the damaged rows is
  // enough.
  convTarget conv_;
  bool hasLast_ = false;
  Rect lastRegion_;
};

// Runs at set-up and at every rebuild: refreshes the factory if needed, lists the outputs, picks
// one, binds its adapter and duplicates it. Position and size are stored before the duplication is
// attempted, so they describe the picked display even if that step fails.
base::Result<void> dxgiBackend::initDuplicationLocked() {
  if (api_->hasFactory() && !api_->factoryIsCurrent()) {
    // The new factory is made before the old one is let go, so a failure here leaves the old one
    // in use.
    if (auto r = api_->createPendingFactory(); !r) {
      base::log::Warn("dxgi: the adapters changed but no new factory could be made", {{"error", r.error()}});
    } else {
      base::log::Info("dxgi: the adapters changed, replacing the factory and the device");
      releaseDeviceLocked();
      adapterIndex_ = -1;
      api_->adoptPendingFactory();
    }
  }
  auto [outputs, complete] = api_->enumAttachedOutputs();
  if (outputs.empty()) return base::Fail("dxgi: no attached outputs found");
  outputCount_ = static_cast<int>(outputs.size());
  const std::vector<Display> displays = displaysFrom(outputs);
  const resolvedOutput pick = resolveOutputIndex(displays, outputs, chosen_);
  const Display& d = displays[pick.index];
  // A complete list without the chosen ID means the display is really gone, so the fallback's ID
  // is reported. A short list proves nothing, so the chosen ID stays. Either way chosen_ is
  // untouched and is looked up again next time.
  if (pick.resolved || complete) {
    displayID_ = d.ID;
  } else {
    base::log::Warn(
        "dxgi: the chosen display is not in a list that came back short; capturing the fallback and "
        "keeping the choice",
        {{"chosen", chosen_}, {"capturing", d.ID}});
    displayID_ = chosen_;
  }
  // Without any display area the earlier bounds are kept.
  if (auto bounds = unionBounds(displays)) desk_ = *bounds;
  monitor_ = {d.X, d.Y, d.W, d.H};
  screenW_ = d.W;
  screenH_ = d.H;
  const outputInfo& o = outputs[pick.index];
  // Rebinding drops the staging texture and the duplication, so it is done just for a missing
  // device or another adapter.
  if (!api_->hasDevice() || o.adapterIndex != adapterIndex_) {
    if (auto r = bindAdapterLocked(o.adapterIndex); !r) return r;
  }
  auto dup = api_->duplicate(o.raw);
  if (!dup) return base::Fail(dup.error());
  const auto [hr, rotation] = *dup;
  if (hr >= 0) {
    rotation_ = rotation;
    // A zero size matches no texture, so the next frame goes through the full fitting, which
    // checks the new rotation against the surface.
    surfaceW_ = surfaceH_ = 0;
    hasFrame_ = adoptTried_ = false;
    return base::Ok();
  }
  if (hr == hrNotCurrentlyAvailable) {
    return base::Fail(
        base::Error("dxgi: desktop duplication not available (another app may be using it, or this "
                    "is a remote desktop session)")
            .WithCode(static_cast<uint32_t>(hr)));
  }
  if (hr == hrAccessDenied) {
    return base::Fail(base::Error("dxgi: desktop duplication refused (the lock screen, a UAC prompt or "
                                  "Ctrl+Alt+Del is in front; capture resumes when it closes)")
                          .WithCode(static_cast<uint32_t>(hr)));
  }
  return base::Fail(hrError("DuplicateOutput", hr));
}

// On success the seam has released the old staging texture, so the image flags must go too; on
// failure nothing here changes.
base::Result<void> dxgiBackend::bindAdapterLocked(int index) {
  if (auto r = api_->bindAdapter(index); !r) return r;
  hasFrame_ = adoptTried_ = false;
  adapterIndex_ = index;
  return base::Ok();
}

// Answers whether a new desktop image arrived (changed) or not.
base::Result<bool> dxgiBackend::tryAcquireFrameLocked() {
  // Ends in an error even if the rebuild works, since a new duplication has not delivered a frame
  // yet.
  if (!api_->hasDuplication()) return base::Fail(recreateDuplicationLocked());
  // With an image in hand this is a poll, so an idle desktop does not delay the capture.
  if (hasFrame_) return acquireOnceLocked(0);
  // The deadline is set once, so pointer-only frames use up one shared budget instead of
  // restarting it.
  const base::SteadyTime deadline = clock_.SteadyNow() + std::chrono::milliseconds(firstFrameWaitMS);
  for (;;) {
    const base::Duration left = deadline - clock_.SteadyNow();
    if (left <= base::Duration::zero()) return base::Fail(errNoDesktopImageYet);
    // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of spinning with a zero
    // timeout.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    auto r = acquireOnceLocked(static_cast<uint32_t>(ms));
    if (!r && r.error() == errPointerOnlyNoImage) continue;
    return r;
  }
}

// Does one acquire and settles it: true for a new image in staging, false when the held one is
// still current, an error otherwise. Every path that got a frame releases it before returning, as
// the next acquire requires.
base::Result<bool> dxgiBackend::acquireOnceLocked(uint32_t timeoutMS) {
  acquiredFrame info;
  const int32_t hr = api_->acquireNextFrame(timeoutMS, info);
  if (hr == hrOK) {
    // A present time of zero means that just the pointer changed. The damage has to be read while
    // the frame is still held.
    if (info.lastPresentTime != 0) {
      readFrameDamageLocked(info);
      auto copied = copyDesktopFrameLocked();
      api_->releaseFrame();
      if (!copied) return base::Fail(copied.error());
      // Set after the copy, because fitting a new staging texture clears it.
      hasFrame_ = true;
      // A working stream reopens the gate, so the next loss can be repaired at once.
      retry_.reset();
      return true;
    }
    if (!hasFrame_) {
      const bool adopted = adoptFirstFrameLocked();
      api_->releaseFrame();
      if (!adopted) return base::Fail(errPointerOnlyNoImage);
      // The pointer-only frame says nothing of what changed in the picture, so its damage is
      // unknown.
      surfaceRects_.clear();
      surfaceKnown_ = false;
      hasFrame_ = true;
      retry_.reset();
      return true;
    }
    api_->releaseFrame();
    retry_.reset();
    return false;
  }
  if (hr == hrWaitTimeout) {
    // A timeout with an image held just means that nothing changed.
    if (hasFrame_) return false;
    return base::Fail(errNoDesktopImageYet);
  }
  if (hr == hrAccessLost) {
    releaseDuplicationLocked();
    return base::Fail(recreateDuplicationLocked());
  }
  if (deviceLost(hr)) {
    base::log::Warn("dxgi: D3D device lost, rebuilding it", {{"hresult", hrText(hr)}});
    releaseDeviceLocked();
    return base::Fail(recreateDuplicationLocked());
  }
  return base::Fail(hrError("AcquireNextFrame", hr));
}

// A first frame that carries only pointer updates may still hold the whole
// desktop; it is taken when it is BGRA8 and not blank.
bool dxgiBackend::adoptFirstFrameLocked() {
  // Marked before the work, so a failed try is not repeated for every pointer-only frame of this
  // duplication.
  if (adoptTried_) return false;
  adoptTried_ = true;
  auto tex = api_->frameTexture();
  if (!tex) return false;
  const uint32_t format = tex->format;
  // Released here because the copy below fetches the texture again itself.
  api_->releaseFrameTexture();
  if (format != dxgiFormatB8G8R8A8Unorm) return false;
  if (auto r = copyDesktopFrameLocked(); !r) {
    base::log::Debug("dxgi: the first frame could not be copied", {{"error", r.error()}});
    return false;
  }
  mappedSurface m;
  if (api_->mapStaging(m) < 0) return false;
  // Any nonzero byte counts, alpha included. The scan covers surfaceW_ * 4 bytes of each row and
  // skips the padding up to the pitch.
  bool ink = false;
  if (m.data != nullptr) {
    const size_t rowBytes = static_cast<size_t>(surfaceW_) * 4;
    for (int r = 0; r < surfaceH_ && !ink; ++r) {
      const uint8_t* row = m.data + static_cast<ptrdiff_t>(r) * m.pitch;
      for (size_t i = 0; i < rowBytes; ++i) {
        if (row[i] != 0) {
          ink = true;
          break;
        }
      }
    }
  }
  api_->unmapStaging();
  return ink;
}

base::Result<void> dxgiBackend::copyDesktopFrameLocked() {
  auto tex = api_->frameTexture();
  if (!tex) return base::Fail(tex.error());
  if (tex->W == 0 || tex->H == 0) {
    api_->releaseFrameTexture();
    return base::Fail(base::Errorf("dxgi: the acquired frame reports a {}x{} texture", tex->W, tex->H));
  }
  // CopyResource needs both textures to have the same size and format, so staging is fitted first.
  if (auto r = fitStagingToLocked(tex->W, tex->H, tex->format); !r) {
    api_->releaseFrameTexture();
    return r;
  }
  api_->copyFrameToStaging();
  api_->releaseFrameTexture();
  return base::Ok();
}

base::Result<void> dxgiBackend::fitStagingToLocked(int w, int h, uint32_t format) {
  if (api_->hasStaging() && surfaceW_ == w && surfaceH_ == h && surfaceFormat_ == format) return base::Ok();
  // Creating the texture releases the old one even if it then fails, so the image counts as gone
  // beforehand.
  hasFrame_ = false;
  if (const int32_t hr = api_->createStaging(w, h, format); hr < 0) {
    return base::Fail(base::Errorf("dxgi: CreateTexture2D (staging {}x{}): HRESULT {}", w, h, hrText(hr))
                          .WithCode(static_cast<uint32_t>(hr)));
  }
  surfaceW_ = w;
  surfaceH_ = h;
  surfaceFormat_ = format;
  // Not an error at this point: the frame is still copied, and captureInto refuses it.
  if (format != dxgiFormatB8G8R8A8Unorm) {
    base::log::Error("dxgi: the duplicated surface is not BGRA8; its frames are refused",
                     {{"display", displayID_}, {"format", format}, {"expected", dxgiFormatB8G8R8A8Unorm}});
  }
  const Size implied = impliedDesktopSize(w, h, rotation_);
  const std::string surface = fmt::format("{}x{}", w, h);
  // The texture's size wins over the listed one, so that clamping keeps regions inside the staging
  // data. A 6x2 surface on a monitor listed as 8x4 becomes a 6x2 screen without rotation.
  if (implied != Size{screenW_, screenH_}) {
    base::log::Warn("dxgi: the duplicated surface does not match the monitor; capturing it unrotated",
                    {{"display", displayID_},
                     {"surface", surface},
                     {"format", format},
                     {"rotation", rotation_},
                     {"rotated", fmt::format("{}x{}", implied.W, implied.H)},
                     {"screen", fmt::format("{}x{}", screenW_, screenH_)}});
    rotation_ = rotationIdentity;
    screenW_ = w;
    screenH_ = h;
  } else if (upright(rotation_)) {
    base::log::Info("dxgi: capturing", {{"display", displayID_}, {"screen", surface}, {"format", format}});
  } else {
    base::log::Info("dxgi: capturing a rotated display",
                    {{"display", displayID_},
                     {"rotation", rotation_},
                     {"format", format},
                     {"surface", surface},
                     {"screen", fmt::format("{}x{}", screenW_, screenH_)}});
  }
  return base::Ok();
}

// Its result is an error in every case; after a good rebuild it tells the caller to retry. The
// gate is spent by the attempt, whether or not it works.
base::Error dxgiBackend::recreateDuplicationLocked() {
  if (!retry_.allow()) return base::Error("dxgi: duplication unavailable, waiting to retry");
  // Lost access can hide a lost device, and duplicating on a dead one would go on failing.
  if (api_->hasDevice()) {
    if (const int32_t reason = api_->deviceRemovedReason(); reason != 0) {
      base::log::Warn("dxgi: the D3D device did not survive, rebuilding it", {{"reason", hrText(reason)}});
      releaseDeviceLocked();
    }
  }
  if (auto r = initDuplicationLocked(); !r) {
    // Leaves no duplication behind, which sends the next capture back here.
    releaseDuplicationLocked();
    return base::Error::WithCause("dxgi: recreate after access lost: " + r.error().message(), r.error());
  }
  return base::Error("dxgi: duplication recreated, retry");
}

void dxgiBackend::readFrameDamageLocked(const acquiredFrame& info) {
  // Unknown is set first, so that each early return below leaves it that way.
  surfaceRects_.clear();
  surfaceKnown_ = false;
  if (info.totalMetadataSize == 0) return;
  if (metaBuf_.size() < info.totalMetadataSize) metaBuf_.resize(info.totalMetadataSize);
  // Move records come first and dirty records follow in what is left. If 24 bytes of moves fill a
  // 24-byte buffer, no room remains and the damage stays unknown.
  const std::span<uint8_t> buf(metaBuf_);
  uint32_t moveBytes = 0;
  if (api_->frameMoveRects(buf, moveBytes) < 0 || moveBytes > buf.size()) return;
  const std::span<uint8_t> rest = buf.subspan(moveBytes);
  if (rest.empty()) return;
  uint32_t dirtyBytes = 0;
  if (api_->frameDirtyRects(rest, dirtyBytes) < 0 || dirtyBytes > rest.size()) return;
  appendDamageRecords(buf.first(moveBytes), rest.first(dirtyBytes), surfaceRects_);
  surfaceKnown_ = true;
}

base::Result<std::optional<Image>> dxgiBackend::captureInto(std::vector<uint8_t>* dst, bool allowSkip, int x,
                                                            int y, int w, int h) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(closedError());
  // Comes before clamping, because a new frame can change the screen size.
  auto acquired = tryAcquireFrameLocked();
  if (!acquired) return base::Fail(acquired.error());
  const bool changed = *acquired;
  auto region = clampRegion(x, y, w, h, screenW_, screenH_);
  if (!region) return base::Fail(base::Wrap("dxgi", region.error()));
  const Rect rg = *region;
  const bool sameRegion = hasLast_ && rg == lastRegion_;
  // Another region has to be delivered even if the desktop is unchanged, as the caller has not
  // received it yet.
  if (allowSkip && !changed && sameRegion) return std::optional<Image>();
  if (surfaceFormat_ != dxgiFormatB8G8R8A8Unorm) {
    // Its bytes read as BGRA would show the device a wrong picture.
    return base::Fail(base::Errorf("dxgi: the duplicated surface is not BGRA8 (format {}); not capturing it",
                                   surfaceFormat_));
  }
  if (!api_->hasStaging()) return base::Fail("dxgi: a frame was reported with no staging texture behind it");
  mappedSurface m;
  if (const int32_t hr = api_->mapStaging(m); hr < 0) {
    // Dropping the duplication makes the next capture rebuild it instead of mapping the same
    // texture again.
    releaseDuplicationLocked();
    return base::Fail(hrError("Map", hr));
  }
  if (m.data == nullptr) {
    api_->unmapStaging();
    releaseDuplicationLocked();
    return base::Fail("dxgi: Map returned no data");
  }

  const bool up = upright(rotation_);
  bool known = false;
  scratch_.clear();
  // The damage is relative to the previous image, so it holds just for the same region. Rotated
  // displays are left out, since the rectangles lie in surface coordinates. An unchanged desktop
  // gives known damage with no rectangles.
  if (up && changed && sameRegion && surfaceKnown_) {
    known = damageForCapture(surfaceRects_, true, true, rg.X, rg.Y, rg.W, rg.H, scratch_);
  } else if (up && !changed && sameRegion) {
    known = true;
  }
  mergeOverlaps(scratch_);

  Image img;
  img.Width = rg.W;
  img.Height = rg.H;
  img.Stride = rg.W * 4;
  auto plainBuffer = [&] {
    if (dst != nullptr) {
      dst->resize(static_cast<size_t>(rg.W) * static_cast<size_t>(rg.H) * 4);
      img.Pix = std::span<uint8_t>(*dst);
    } else {
      img = Image::Owned(rg.W, rg.H);
    }
  };
  if (!up) {
    plainBuffer();
    copyRotated(img.Pix, m.data, m.pitch, rotation_, surfaceW_, surfaceH_, rg);
  } else if (!wholeCopies_ && dst != nullptr &&
             canConvertDamageOnly(conv_, *dst, rg.W, rg.H, known, scratch_)) {
    copyDamagedRegionRows(*dst, m.data, m.pitch, rg.X, rg.Y, rg.W * 4, scratch_);
    img.Pix = std::span<uint8_t>(*dst);
  } else {
    plainBuffer();
    copyRegionRows(img.Pix, m.data, m.pitch, rg);
  }
  api_->unmapStaging();
  // Stored once the image is complete, so a failed capture leaves the previous region and damage
  // in force.
  lastRegion_ = rg;
  hasLast_ = true;
  rects_.swap(scratch_);
  rectsKnown_ = known;
  conv_.record(img.Pix, rg.W, rg.H);
  return std::optional<Image>(std::move(img));
}

}  // namespace

// Granting a call starts the next interval: after a yes at 0 ms, 999 ms is refused and 1000 ms
// allowed.
bool retryGate::allow() {
  const base::SteadyTime now = clock_.SteadyNow();
  if (next_ && now < *next_) return false;
  next_ = now + interval_;
  return true;
}

base::Result<std::shared_ptr<Backend>> newDuplicationBackend(std::unique_ptr<duplicationApi> api,
                                                             const Options& opts, base::Clock& clock,
                                                             duplicationHooks hooks) {
  auto b = std::make_shared<dxgiBackend>(std::move(api), opts, clock, std::move(hooks));
  // On failure the backend is destroyed on return. No image is fetched here; the first capture
  // waits for it.
  if (auto r = b->setUp(); !r) return base::Fail(r.error());
  return b;
}

}  // namespace kavrin::screen
