// The GPU device that the toolkit's renderer programs against: textures,
// buffers, shaders, pipelines, render passes and draw calls, with one back end
// per graphics API (OpenGL ES in opengl/, Direct3D 11 in d3d11/).
//
// A device and everything it made belong to one window's thread and are used
// only while that window's GPU context is current; nothing here locks.
//
// Ownership: every resource is freed once, by its own Release, before the
// device's Release. The C++ records are held by unique_ptr; destroying one
// never touches the GPU (the context may be gone by then), so a resource that
// is destroyed without Release leaks its GPU object until the context dies.
//
// Misuse (a value made by another back end, an enumerator outside its list,
// releasing a frame's output texture, undersized data) stops the program with
// a fixed message; failures of the graphics API while creating objects are
// returned as errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "ruvo/image/image.h"

namespace ruvo::gpu::internal::driver {

// The device is gone (a removed or reset adapter, a lost context): a back end
// or a window's GPU context returns it, and the window then rebuilds its
// context and renderer. Compared by identity; gpu::ErrDeviceLost is this one.
inline const base::Sentinel ErrDeviceLost{"GPU device lost"};

// ---- Graphics API kinds --------------------------------------------------

// A Direct3D 11 device owned by the window's context; a device made from it
// borrows it and never releases it.
struct Direct3D11 {
  void* Device = nullptr;  // ID3D11Device*
};

struct OpenGL {
  bool ES = false;
  // An opaque context value; must be empty, since the GL entry points are
  // process-wide.
  void* Context = nullptr;
  // The GL context is shared with other code: GL state is saved at every frame
  // start and restored at its end.
  bool Shared = false;
};

struct Vulkan {
  void* PhysDevice = nullptr;
  void* Device = nullptr;
  int64_t QueueFamily = 0;
  int64_t QueueIndex = 0;
  int64_t Format = 0;
};

struct Metal {
  void* Device = nullptr;
  void* Queue = nullptr;
  int64_t PixelFormat = 0;
};

// Exactly these four kinds count as a graphics API.
using API = std::variant<Direct3D11, OpenGL, Vulkan, Metal>;

// The type name of the API kind held by `api` ("driver::OpenGL").
std::string_view APITypeName(const API& api);

// ---- Render targets ------------------------------------------------------

// What a frame draws into: the API's own target kind, or a back-end texture
// made with BufferBindingFramebuffer.
class RenderTarget {
 public:
  virtual ~RenderTarget() = default;
  // The concrete type's name, for misuse messages.
  virtual std::string_view TypeName() const = 0;
};

struct Direct3D11RenderTarget final : RenderTarget {
  explicit Direct3D11RenderTarget(void* rtv = nullptr) : RenderTarget(rtv) {}
  std::string_view TypeName() const override { return "driver::Direct3D11RenderTarget"; }
  void* RenderTarget;  // ID3D11RenderTargetView*
};

struct OpenGLRenderTarget final : RenderTarget {
  explicit OpenGLRenderTarget(uint32_t v = 0) : V(v) {}
  std::string_view TypeName() const override { return "driver::OpenGLRenderTarget"; }
  uint32_t V;  // GL framebuffer name
  // What a window's framebuffer holds when the frame starts, as EGL's buffer
  // age tells it: the frame drawn Age frames before this one (1: the last),
  // or 0, unknown. A device that keeps the frame elsewhere then copies only
  // what changed since.
  int Age = 0;
};

// ---- Enumerations --------------------------------------------------------

using Features = uint64_t;
inline constexpr Features FeatureTimers = 1;
inline constexpr Features FeatureFloatRenderTargets = 2;
inline constexpr Features FeatureCompute = 4;
inline constexpr Features FeatureSRGB = 8;

enum TextureFormat : uint8_t {
  TextureFormatSRGBA = 0,   // 8-bit RGBA, sRGB-encoded
  TextureFormatFloat = 1,   // a floating-point format chosen by the back end
  TextureFormatRGBA8 = 2,   // 8-bit RGBA, linear
  TextureFormatOutput = 3,  // the output's format
};

enum TextureFilter : uint8_t {
  FilterNearest = 0,
  FilterLinear = 1,
  FilterLinearMipmapLinear = 2,
};

enum BufferBinding : uint8_t {
  BufferBindingIndices = 1,
  BufferBindingVertices = 2,
  BufferBindingUniforms = 4,
  BufferBindingTexture = 8,
  BufferBindingFramebuffer = 16,
  BufferBindingShaderStorageRead = 32,
  BufferBindingShaderStorageWrite = 64,
};
constexpr BufferBinding operator|(BufferBinding a, BufferBinding b) {
  return static_cast<BufferBinding>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

enum Topology : uint8_t {
  TopologyTriangleStrip = 0,
  TopologyTriangles = 1,
};

enum BlendFactor : uint8_t {
  BlendFactorOne = 0,
  BlendFactorOneMinusSrcAlpha = 1,
  BlendFactorZero = 2,
  BlendFactorDstColor = 3,
};

enum LoadAction : uint8_t {
  LoadActionKeep = 0,
  LoadActionClear = 1,
  LoadActionInvalidate = 2,
};

// A shader data type.
enum DataType : uint8_t {
  DataTypeFloat = 0,
  DataTypeInt = 1,
  DataTypeShort = 2,
};

// ---- Records -------------------------------------------------------------

struct Caps {
  bool BottomLeftOrigin = false;  // texture and framebuffer row 0 is the bottom row
  driver::Features Features = 0;
  int64_t MaxTextureSize = 0;  // pixels per side
};

struct LoadDesc {
  LoadAction Action = LoadActionKeep;
  float ClearColor[4] = {0, 0, 0, 0};  // linear, premultiplied R, G, B, A
};

struct BlendDesc {
  bool Enable = false;
  BlendFactor SrcFactor = BlendFactorOne;  // colour and alpha alike
  BlendFactor DstFactor = BlendFactorOne;
};

struct InputDesc {
  DataType Type = DataTypeFloat;
  int64_t Size = 0;    // components
  int64_t Offset = 0;  // bytes into the vertex
};

struct VertexLayout {
  std::vector<InputDesc> Inputs;  // in the order of the vertex shader's inputs
  int64_t Stride = 0;             // bytes per vertex; 0: no vertex buffer is read
};

// ---- Shader sources --------------------------------------------------------

// One reflected vertex input.
struct InputLocation {
  std::string_view Name;
  int Location = 0;           // GL attribute location
  std::string_view Semantic;  // Direct3D semantic name and index
  int SemanticIndex = 0;
  DataType Type = DataTypeFloat;
  int Size = 0;  // components
};

// One uniform of a program's uniform block.
struct UniformLocation {
  std::string_view Name;
  DataType Type = DataTypeFloat;
  int Size = 0;    // components
  int Offset = 0;  // bytes into the block
};

struct UniformsReflection {
  std::vector<UniformLocation> Locations;
  int Size = 0;  // bytes of the whole block
};

struct TextureBinding {
  std::string_view Name;
  int Binding = 0;  // texture unit
};

// One program stage of the shader set: its texts for each API and the
// reflection that the back ends need. The texts are static (embedded at build
// time), so views are enough.
struct ShaderSources {
  std::string_view Name;
  std::string_view GLSL100ES;
  std::string_view GLSL150;
  std::string_view HLSL;  // compiled by the Direct3D 11 back end at creation
  std::vector<InputLocation> Inputs;
  UniformsReflection Uniforms;
  std::vector<TextureBinding> Textures;
};

// ---- Resources ------------------------------------------------------------

class Texture : public RenderTarget {
 public:
  // Copies the rectangle `src` as 8-bit RGBA rows `stride` bytes apart into
  // `dst` (row 0 first, as stored). Used by tests and tools, not by the renderer.
  virtual base::Result<void> ReadPixels(image::Rectangle src, std::span<uint8_t> dst, int64_t stride) = 0;
  virtual void Release() = 0;
  // Replaces the `size` pixels at `offset` with rows `stride` bytes apart.
  virtual void Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels,
                      int64_t stride) = 0;
};

class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual void Release() = 0;
  virtual void Upload(std::span<const uint8_t> data) = 0;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual void Release() = 0;
};

class VertexShader {
 public:
  virtual ~VertexShader() = default;
  virtual void Release() = 0;
};

class FragmentShader {
 public:
  virtual ~FragmentShader() = default;
  virtual void Release() = 0;
};

struct PipelineDesc {
  driver::VertexShader* VertexShader = nullptr;  // borrowed
  driver::FragmentShader* FragmentShader = nullptr;
  driver::VertexLayout VertexLayout;
  driver::BlendDesc BlendDesc;
  TextureFormat PixelFormat = TextureFormatSRGBA;  // of the target
  driver::Topology Topology = TopologyTriangleStrip;
};

// ---- The device -------------------------------------------------------------

// The compute, storage, image-binding, texture-copy and timer operations of
// the interface are not declared: nothing in this system uses them.
class Device {
 public:
  virtual ~Device() = default;

  // Starts a frame that draws into `target` (null: the API's default output).
  // `clear` says whether the frame clears its whole output in the first pass;
  // `viewport` is the output size in pixels. The returned texture stands for the
  // output: it may only be passed to BeginRenderPass, stays owned by the device
  // and is valid until the next BeginFrame.
  virtual Texture* BeginFrame(RenderTarget* target, bool clear, image::Point viewport) = 0;
  // Starts a frame that draws over what the last frame left in its output, as
  // a clearing frame would over a fresh one: when that frame drew into the
  // same `target` at the same `viewport`, ended, and the device keeps its
  // output between frames. Null (and no frame started) otherwise. The frame
  // changes no pixel outside `area` (from the output's top-left corner).
  virtual Texture* ResumeFrame(RenderTarget* /*target*/, image::Point /*viewport*/,
                               image::Rectangle /*area*/) {
    return nullptr;
  }
  virtual void BeginRenderPass(Texture* tex, const LoadDesc& desc) = 0;
  virtual void BindIndexBuffer(Buffer* buf) = 0;
  virtual void BindPipeline(Pipeline* p) = 0;
  virtual void BindTexture(int unit, Texture* tex) = 0;
  virtual void BindUniforms(Buffer* buf) = 0;
  virtual void BindVertexBuffer(Buffer* buf, int64_t offset) = 0;
  virtual driver::Caps Caps() const = 0;
  // Draws `count` vertices from vertex `off`.
  virtual void DrawArrays(int64_t off, int64_t count) = 0;
  // Draws `count` 16-bit indices from index `off`.
  virtual void DrawElements(int64_t off, int64_t count) = 0;
  virtual void EndFrame() = 0;
  virtual void EndRenderPass() = 0;
  virtual base::Result<std::unique_ptr<Buffer>> NewBuffer(BufferBinding typ, int64_t size) = 0;
  virtual base::Result<std::unique_ptr<FragmentShader>> NewFragmentShader(const ShaderSources& src) = 0;
  virtual base::Result<std::unique_ptr<Buffer>> NewImmutableBuffer(BufferBinding typ,
                                                                   std::span<const uint8_t> data) = 0;
  virtual base::Result<std::unique_ptr<Pipeline>> NewPipeline(const PipelineDesc& desc) = 0;
  virtual base::Result<std::unique_ptr<Texture>> NewTexture(TextureFormat format, int64_t width,
                                                            int64_t height, TextureFilter minFilter,
                                                            TextureFilter magFilter,
                                                            BufferBinding bindings) = 0;
  virtual base::Result<std::unique_ptr<VertexShader>> NewVertexShader(const ShaderSources& src) = 0;
  // Called after a pass that wrote `tex` and before it is sampled.
  virtual void PrepareTexture(Texture* tex) = 0;
  // Frees the device's own objects; every resource must be released before.
  virtual void Release() = 0;
  virtual void Viewport(int64_t x, int64_t y, int64_t width, int64_t height) = 0;
  // Later draws touch only the pixels of `r`, or every pixel of the viewport
  // without one. `r` counts the viewport's pixels as clip space places them:
  // x from its left edge (clip x -1), y from the edge where clip y is -1.
  // Only a saving: a device may ignore it and draw whole primitives, so a
  // draw that must stay inside a rectangle clips itself as well.
  virtual void Scissor(std::optional<image::Rectangle> /*r*/) {}
};

// ---- Making a device -----------------------------------------------------

// Back-end constructors. A back end stores its constructor here from a static
// initializer of its library, so link back ends whole (the target
// ruvo_gpu_backends does) or their registration is dropped by the linker.
// Plain function pointers: they are null before any initializer runs, so the
// order of static initialization does not matter.
template <typename A>
using Constructor = base::Result<std::unique_ptr<Device>> (*)(const A&);
extern Constructor<Direct3D11> NewDirect3D11Device;
extern Constructor<OpenGL> NewOpenGLDevice;
extern Constructor<Vulkan> NewVulkanDevice;
extern Constructor<Metal> NewMetalDevice;

// The device of the registered back end for `api`, or
// "driver: no driver available for the API <type>".
base::Result<std::unique_ptr<Device>> NewDevice(const API& api);

// Uploads all of `img` into `t` at `offset` with one Upload. `img` must hold
// at least one pixel.
void UploadImage(Texture* t, image::Point offset, const image::RGBA& img);

}  // namespace ruvo::gpu::internal::driver
