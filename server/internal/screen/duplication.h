// The desktop duplication capture of Windows, written against a narrow seam
// (duplicationApi) so that its state machine - first-frame wait, adoption,
// access lost and resume, device loss, rotation - runs and is tested on any
// platform. dxgi_windows.cpp implements the seam with DXGI and Direct3D 11.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "server/internal/screen/displays.h"
#include "server/internal/screen/screen.h"

namespace kavrin::screen {

// Result codes the state machine acts on (HRESULT values).
inline constexpr int32_t hrOK = 0;
inline constexpr int32_t hrAccessDenied = static_cast<int32_t>(0x80070005u);
inline constexpr int32_t hrDeviceRemoved = static_cast<int32_t>(0x887A0005u);
inline constexpr int32_t hrDeviceHung = static_cast<int32_t>(0x887A0006u);
inline constexpr int32_t hrDeviceReset = static_cast<int32_t>(0x887A0007u);
inline constexpr int32_t hrDriverInternalError = static_cast<int32_t>(0x887A0020u);
inline constexpr int32_t hrNotCurrentlyAvailable = static_cast<int32_t>(0x887A0022u);
inline constexpr int32_t hrAccessLost = static_cast<int32_t>(0x887A0026u);
inline constexpr int32_t hrWaitTimeout = static_cast<int32_t>(0x887A0027u);

inline constexpr uint32_t dxgiFormatB8G8R8A8Unorm = 87;
inline constexpr base::Duration duplicationRetryInterval = std::chrono::seconds(1);
inline constexpr int firstFrameWaitMS = 250;

// "dxgi: no desktop image yet", and the same wrapped for a frame that carried
// only pointer updates, so that a test for the first matches both.
inline const base::Sentinel errNoDesktopImageYet{"dxgi: no desktop image yet"};
extern const base::Error errPointerOnlyNoImage;

// What AcquireNextFrame reports of a frame.
struct acquiredFrame {
  int64_t lastPresentTime = 0;
  uint32_t totalMetadataSize = 0;
};

struct textureInfo {
  int W = 0, H = 0;
  uint32_t format = 0;
};

struct mappedSurface {
  const uint8_t* data = nullptr;
  int pitch = 0;
};

// The DXGI and Direct3D 11 objects of one backend. Each method does one step
// of the platform and holds or releases the objects that step names; the
// state machine decides what to do with the outcome. Called only under the
// backend's lock.
class duplicationApi {
 public:
  virtual ~duplicationApi() = default;

  // CreateDXGIFactory1 ("dxgi: CreateDXGIFactory1: HRESULT %#x").
  virtual base::Result<void> createFactory() = 0;
  virtual bool hasFactory() = 0;
  virtual bool factoryIsCurrent() = 0;
  // A second factory, kept aside until adoptPendingFactory releases the old
  // one and puts it in its place.
  virtual base::Result<void> createPendingFactory() = 0;
  virtual void adoptPendingFactory() = 0;

  // The attached outputs in desktop order, and whether the list is complete.
  virtual std::pair<std::vector<outputInfo>, bool> enumAttachedOutputs() = 0;

  virtual bool hasDevice() = 0;
  // EnumAdapters1 and D3D11CreateDevice; on success the duplication, the
  // staging texture and the old device are released and the new one bound.
  virtual base::Result<void> bindAdapter(int index) = 0;
  virtual int32_t deviceRemovedReason() = 0;

  // EnumOutputs(raw) and IDXGIOutput1 on the bound adapter (their failures are
  // the error), then DuplicateOutput: its code, and the output's rotation.
  virtual base::Result<std::pair<int32_t, uint32_t>> duplicate(int raw) = 0;
  virtual bool hasDuplication() = 0;

  virtual int32_t acquireNextFrame(uint32_t timeoutMS, acquiredFrame& info) = 0;
  // Releases the acquired resource (if held) and calls ReleaseFrame.
  virtual void releaseFrame() = 0;
  virtual int32_t frameMoveRects(std::span<uint8_t> buf, uint32_t& used) = 0;
  virtual int32_t frameDirtyRects(std::span<uint8_t> buf, uint32_t& used) = 0;
  // The acquired frame's texture and its description ("dxgi: AcquireNextFrame
  // reported success with no frame", "dxgi: QueryInterface ID3D11Texture2D:
  // HRESULT %#x"); held until releaseFrameTexture.
  virtual base::Result<textureInfo> frameTexture() = 0;
  virtual void releaseFrameTexture() = 0;

  virtual bool hasStaging() = 0;
  // Releases the staging texture, then creates one of this size and format.
  virtual int32_t createStaging(int w, int h, uint32_t format) = 0;
  // CopyResource from the frame texture into the staging texture.
  virtual void copyFrameToStaging() = 0;
  virtual int32_t mapStaging(mappedSurface& out) = 0;
  virtual void unmapStaging() = 0;

  // Releases in the orders of the platform: the staging texture and the
  // duplication; that and the context, device and adapter; all that and the
  // factory.
  virtual void releaseDuplication() = 0;
  virtual void releaseDevice() = 0;
  virtual void releaseAll() = 0;
};

// Paces attempts to re-create the duplication.
class retryGate {
 public:
  retryGate(base::Duration interval, base::Clock& clock) : interval_(interval), clock_(clock) {}
  bool allow();
  void reset() { next_.reset(); }

 private:
  base::Duration interval_;
  base::Clock& clock_;
  std::optional<base::SteadyTime> next_;  // none: open
};

// What the backend needs beyond its seam to move to the next display.
struct duplicationHooks {
  std::function<std::vector<Display>()> displays;
  std::function<base::Result<std::shared_ptr<Backend>>(const Options&)> open;
};

// Makes the factory and sets up the duplication of opts.DisplayID.
base::Result<std::shared_ptr<Backend>> newDuplicationBackend(std::unique_ptr<duplicationApi> api,
                                                             const Options& opts, base::Clock& clock,
                                                             duplicationHooks hooks);

}  // namespace kavrin::screen
