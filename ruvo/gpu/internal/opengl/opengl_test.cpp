// The OpenGL ES back end on a real driver (Mesa's llvmpipe through a headless
// EGL context). Without a context the tests skip, saying why.
#include "ruvo/gpu/internal/opengl/opengl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ruvo/gpu/shaders/shaders.h"
#include "ruvo/internal/egl/egl.h"
#include "ruvo/internal/gl/gl.h"

namespace ruvo::gpu::internal::opengl {
namespace {

namespace egl = ruvo::internal::egl;
namespace shaders = ruvo::gpu::shaders;
using driver::BufferBindingFramebuffer;
using driver::BufferBindingTexture;

// Unwraps a result or ends the test program. A failed result holds no T to return, so the failure
// is recorded with its message first and then the process aborts, taking the remaining tests with
// it. The value is moved out because the results used here are mostly unique_ptrs, which cannot be
// copied.
template <typename T>
T must(base::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

// Keeps a frame open around each test body: open() begins one without a target and TearDown ends
// it. A test that needs a frame of its own must first call EndFrame, and afterwards begin a frame
// with a null target again, so that the calls still pair up when TearDown runs.
class OpenGLTest : public ::testing::Test {
 protected:
  // Must be called from SetUp: GTEST_SKIP and ASSERT_TRUE merely return from this function, and it
  // is their being raised during SetUp that keeps the test body from running with a null dev.
  void open(const egl::HeadlessOptions& opts) {
    auto c = egl::HeadlessContext::New(opts);
    if (!c) GTEST_SKIP() << "no headless GL context: " << c.error().message();
    // The context is kept in the fixture before the device is made, since the device works on
    // whatever context is current on this thread and needs it for as long as it lives.
    ctx = std::move(*c);
    auto d = driver::NewDevice(driver::OpenGL{});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    dev = std::move(*d);
    // The renderer's first call: a frame without a target to create things in.
    dev->BeginFrame(nullptr, false, {});
  }
  void SetUp() override {
    // The driver runs threads of its own; forking under them is unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open({});
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failure in SetUp, and then there is no device to end a
    // frame on.
    if (dev) {
      dev->EndFrame();
      dev->Release();
    }
  }

  // Both bindings are asked for so that a test can render into the texture and also upload to it
  // or read it back. The caller releases it before the device goes away in TearDown.
  std::unique_ptr<driver::Texture> newTarget(driver::TextureFormat format, int w, int h) {
    return must(dev->NewTexture(format, w, h, driver::FilterNearest, driver::FilterNearest,
                                BufferBindingTexture | BufferBindingFramebuffer));
  }

  // Returns the pixels of r as tightly packed rows of four bytes a pixel, whatever the texture's
  // format. The far edges of r are exclusive: Rect(1, 1, 3, 3) is 2 × 2 pixels, so 16 bytes with a
  // stride of 8. A failed read is recorded but does not stop the test.
  std::vector<uint8_t> read(driver::Texture* t, image::Rectangle r) {
    std::vector<uint8_t> px(size_t(r.Dx() * r.Dy() * 4));
    auto res = t->ReadPixels(r, px, r.Dx() * 4);
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return px;
  }

  // Declared before dev so that it is destroyed after it: members go in reverse order, and the
  // device must not outlive its context.
  std::unique_ptr<egl::HeadlessContext> ctx;
  std::unique_ptr<driver::Device> dev;
};

TEST_F(OpenGLTest, ReportsWhatTheRendererNeeds) {
  auto caps = dev->Caps();
  EXPECT_TRUE(caps.Features & driver::FeatureFloatRenderTargets);
  EXPECT_TRUE(caps.Features & driver::FeatureSRGB);
  EXPECT_TRUE(caps.BottomLeftOrigin);
  EXPECT_GE(caps.MaxTextureSize, 2048);
}

TEST_F(OpenGLTest, ClearAndReadBackEachFormat) {
  struct Case {
    driver::TextureFormat format;
    float clear[4];
    std::array<int, 4> want;  // bytes read back
  };
  // Without sRGB encoding a channel is stored as 255 times its value: 0.25 gives 63.75, hence 64,
  // and 0.75 gives 191.25, hence 191. 0.5 gives 127.5, which may round either way, one reason for
  // the tolerance of 1 below.
  const Case cases[] = {
      // Linear 0.5 is stored sRGB-encoded as about 188.
      {driver::TextureFormatSRGBA, {0.5f, 0.5f, 0.5f, 1}, {188, 188, 188, 255}},
      {driver::TextureFormatRGBA8, {0.5f, 0.25f, 1, 1}, {128, 64, 255, 255}},
      // One channel, read back as red.
      {driver::TextureFormatFloat, {0.75f, 0, 0, 0}, {191, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    auto tex = newTarget(c.format, 8, 4);
    driver::LoadDesc load{driver::LoadActionClear, {c.clear[0], c.clear[1], c.clear[2], c.clear[3]}};
    dev->BeginRenderPass(tex.get(), load);
    dev->EndRenderPass();
    auto px = read(tex.get(), image::Rect(0, 0, 8, 4));
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(px[size_t(i)], c.want[size_t(i)], 1) << int(c.format) << " channel " << i;
    // The loop above looks at the first pixel alone. Comparing it with the last one shows that the
    // clear reached the opposite corner too.
    EXPECT_EQ(std::memcmp(px.data(), px.data() + px.size() - 4, 4), 0);
    tex->Release();
  }
}

TEST_F(OpenGLTest, UploadHonoursAStrideWiderThanTheRows) {
  auto tex = newTarget(driver::TextureFormatRGBA8, 4, 3);
  // 2 × 2 pixels in rows of 3 pixels: the third pixel of each row is slack.
  std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99, 9, 10, 11, 12, 13, 14, 15, 16};
  // The stride of 12 bytes is three pixels while a row uses two. The last row needs no slack after
  // it, so 12 + 8 = 20 bytes suffice, exactly what px holds. The offset (1, 1) is matched by the
  // rectangle read back next.
  tex->Upload(image::Pt(1, 1), image::Pt(2, 2), px, 12);
  auto got = read(tex.get(), image::Rect(1, 1, 3, 3));
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  // A tight upload afterwards is not read with the previous row length.
  std::vector<uint8_t> tight(4 * 3 * 4, 7);
  tex->Upload(image::Pt(0, 0), image::Pt(4, 3), tight, 16);
  EXPECT_EQ(read(tex.get(), image::Rect(0, 0, 4, 3)), tight);
  tex->Release();
}

TEST_F(OpenGLTest, UploadOfTooLittleDataStops) {
  auto tex = newTarget(driver::TextureFormatRGBA8, 4, 3);
  // 16 bytes hold two tight rows of 8. With a stride of 12 the upload needs one full stride plus
  // the last row, 12 + 8 = 20, which is the size named in the expected message.
  std::vector<uint8_t> px(2 * 2 * 4);
  // Enough for tight rows, not for rows 12 bytes apart.
  EXPECT_DEATH(tex->Upload(image::Pt(0, 0), image::Pt(2, 2), px, 12), "size 20 larger than data 16");
  tex->Release();
}

// A linear output goes through the emulated sRGB framebuffer; an sRGB one is
// drawn into directly. Both end up holding sRGB-encoded bytes.
TEST_F(OpenGLTest, FrameOutputIsSRGBEncoded) {
  for (auto format : {driver::TextureFormatRGBA8, driver::TextureFormatSRGBA}) {
    auto target = newTarget(format, 6, 5);
    // Ends the frame that open(), or the previous round of this loop, left running, so that one
    // with a target can begin.
    dev->EndFrame();
    // Rendering goes to the returned texture, not to target: for the linear format the two can
    // differ. The pixels are therefore read from target after EndFrame, when the output is
    // complete.
    driver::Texture* out = dev->BeginFrame(target.get(), true, image::Pt(6, 5));
    dev->BeginRenderPass(out, {driver::LoadActionClear, {0.5f, 0.5f, 0.5f, 1}});
    dev->Viewport(0, 0, 6, 5);
    dev->EndRenderPass();
    dev->EndFrame();
    auto px = read(target.get(), image::Rect(0, 0, 6, 5));
    EXPECT_NEAR(px[0], 188, 1) << int(format);
    EXPECT_EQ(px[3], 255);
    // Reopens a frame without a target, for the next round's EndFrame or for the one in TearDown.
    dev->BeginFrame(nullptr, false, {});
    target->Release();
  }
}

TEST_F(OpenGLTest, FrameWithoutClearBlendsOverTheOutput) {
  auto target = newTarget(driver::TextureFormatRGBA8, 2, 2);
  std::vector<uint8_t> red = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  target->Upload({}, image::Pt(2, 2), red, 8);
  dev->EndFrame();
  // The frame is begun with clear off and the pass keeps what is there, and nothing is drawn. The
  // red uploaded beforehand must come through whatever framebuffer lies between.
  driver::Texture* out = dev->BeginFrame(target.get(), false, image::Pt(2, 2));
  dev->BeginRenderPass(out, {driver::LoadActionKeep, {}});
  dev->Viewport(0, 0, 2, 2);
  dev->EndRenderPass();
  dev->EndFrame();
  // An exact comparison is possible because the channels are all 0 or 255, and sRGB encoding and
  // decoding leave both ends of the range where they are. Other values could come back a step off.
  EXPECT_EQ(read(target.get(), image::Rect(0, 0, 2, 2)), red);
  dev->BeginFrame(nullptr, false, {});
  target->Release();
}

// Uploaded as raw bytes, so the order and offsets of the fields are what the shader program sees.
// The fields up to pad fill 64 bytes, pad2 takes 48 more, and color therefore starts at byte 112
// and ends at 128.
struct blitUniforms {
  float transform[4];
  float uvTransformR1[4];
  float uvTransformR2[4];
  float opacity;
  float fbo;
  float pad[2];
  float pad2[12];
  float color[4];
};
// Guards the total size alone: exchanging two fields of equal size would still compile and change
// what the program reads.
static_assert(sizeof(blitUniforms) == 128);

// The blit colour program fills a rectangle of a framebuffer page.
TEST_F(OpenGLTest, BlitProgramFillsARectangle) {
  auto vs = must(dev->NewVertexShader(shaders::BlitVert()));
  auto fs = must(dev->NewFragmentShader(shaders::BlitFrag()[0]));
  driver::PipelineDesc desc;
  desc.VertexShader = vs.get();
  desc.FragmentShader = fs.get();
  // Two floats of position, then two of texture coordinates at byte 8, 16 bytes a vertex. The rows
  // of four numbers in quad below must keep to this.
  desc.VertexLayout = {{{driver::DataTypeFloat, 2, 0}, {driver::DataTypeFloat, 2, 8}}, 16};
  // Source-over blending for premultiplied colours. Over the cleared page the opaque blue simply
  // replaces what is there.
  desc.BlendDesc = {true, driver::BlendFactorOne, driver::BlendFactorOneMinusSrcAlpha};
  desc.PixelFormat = driver::TextureFormatSRGBA;
  auto pipe = must(dev->NewPipeline(desc));
  vs->Release();
  fs->Release();
  // The corners run left to right, then up, so that vertices 0, 1, 2 and 1, 2, 3 form the two
  // triangles of a strip covering clip space from -1 to 1.
  const float quad[] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};
  auto verts = must(dev->NewImmutableBuffer(driver::BufferBindingVertices,
                                            {reinterpret_cast<const uint8_t*>(quad), sizeof(quad)}));
  auto ubuf = must(dev->NewBuffer(driver::BufferBindingUniforms, sizeof(blitUniforms)));
  // Pixels (2, 1)-(6, 3) of an 8 × 4 page, in clip space.
  blitUniforms u{};
  // Halving the quad makes it run from -0.5 to 0.5. Across 8 pixels that is (-0.5 + 1) / 2 × 8 = 2
  // to 6, and across 4 rows it is 1 to 3, the bounds tested at the end.
  u.transform[0] = 0.5f;
  u.transform[1] = 0.5f;
  u.transform[2] = 0;
  u.transform[3] = 0;
  u.opacity = 1;
  u.fbo = 1;
  u.color[0] = 0;
  u.color[1] = 0;
  u.color[2] = 1;
  u.color[3] = 1;
  ubuf->Upload({reinterpret_cast<const uint8_t*>(&u), sizeof(u)});
  auto page = newTarget(driver::TextureFormatSRGBA, 8, 4);
  dev->BeginRenderPass(page.get(), {driver::LoadActionClear, {0, 0, 0, 0}});
  dev->Viewport(0, 0, 8, 4);
  dev->BindPipeline(pipe.get());
  dev->BindVertexBuffer(verts.get(), 0);
  dev->BindUniforms(ubuf.get());
  dev->DrawArrays(0, 4);
  dev->EndRenderPass();
  auto px = read(page.get(), image::Rect(0, 0, 8, 4));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      bool inside = x >= 2 && x < 6 && y >= 1 && y < 3;
      const uint8_t* p = &px[size_t((y * 8 + x) * 4)];
      // Exact again: full blue and zero are not moved by the sRGB encoding of the page, and the
      // rectangle's edges lie on pixel boundaries, so no pixel is partly covered.
      EXPECT_EQ(p[2], inside ? 255 : 0) << x << "," << y;
      EXPECT_EQ(p[3], inside ? 255 : 0) << x << "," << y;
    }
  }
  page->Release();
  ubuf->Release();
  verts->Release();
  pipe->Release();
}

// The stencil program sums the curves of a closed contour into its coverage.
TEST_F(OpenGLTest, StencilProgramCoversAClosedContour) {
  auto vs = must(dev->NewVertexShader(shaders::StencilVert()));
  auto fs = must(dev->NewFragmentShader(shaders::StencilFrag()));
  driver::PipelineDesc desc;
  desc.VertexShader = vs.get();
  desc.FragmentShader = fs.get();
  desc.VertexLayout = {{{driver::DataTypeFloat, 1, 0},
                        {driver::DataTypeFloat, 1, 4},
                        {driver::DataTypeFloat, 2, 8},
                        {driver::DataTypeFloat, 2, 16},
                        {driver::DataTypeFloat, 2, 24}},
                       32};
  // Adds source to destination without weighting. Each line of the contour contributes its own
  // part, and the sum is the coverage; with replacing blending the last line drawn would win. This
  // is also why the mask has to start from zero.
  desc.BlendDesc = {true, driver::BlendFactorOne, driver::BlendFactorOne};
  desc.PixelFormat = driver::TextureFormatFloat;
  // The index list below spells out separate triangles, so the topology is set here.
  desc.Topology = driver::TopologyTriangles;
  auto pipe = must(dev->NewPipeline(desc));
  vs->Release();
  fs->Release();
  // A square 8 pixels wide as four lines (control points at the midpoints).
  const float lines[4][4] = {{0, 0, 8, 0}, {8, 0, 8, 8}, {8, 8, 0, 8}, {0, 8, 0, 0}};
  std::vector<float> v;
  // A line becomes four vertices that differ only in their first float, one for each corner of the
  // quad drawn for it. With the midpoint as control point the quadratic curve is straight: the
  // first line runs from (0, 0) through (4, 0) to (8, 0).
  for (const auto& l : lines) {
    for (float corner : {0.5f, 0.75f, 0.0f, 0.25f}) {
      v.insert(v.end(), {corner, 8, l[0], l[1], (l[0] + l[2]) / 2, (l[1] + l[3]) / 2, l[2], l[3]});
    }
  }
  std::vector<uint16_t> idx;
  for (uint16_t i = 0; i < 4; ++i) {
    idx.insert(idx.end(), {uint16_t(4 * i), uint16_t(4 * i + 1), uint16_t(4 * i + 2), uint16_t(4 * i + 2),
                           uint16_t(4 * i + 1), uint16_t(4 * i + 3)});
  }
  auto verts = must(dev->NewImmutableBuffer(driver::BufferBindingVertices,
                                            {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4}));
  auto indices = must(dev->NewImmutableBuffer(
      driver::BufferBindingIndices, {reinterpret_cast<const uint8_t*>(idx.data()), idx.size() * 2}));
  auto ubuf = must(dev->NewBuffer(driver::BufferBindingUniforms, 32));
  // Pixels (0, 0)-(16, 16) onto clip space; the path sits at (4, 4).
  const float u[8] = {2.0f / 16, 2.0f / 16, -1, -1, 4, 4, 0, 0};
  // The scale is 2 / 16 and the offset -1. The square's left edge at 0 moves to 4, and 4 × 0.125 -
  // 1 = -0.5 is pixel 4 of 16; its right edge at 8 moves to 12, which lands at 0.5, pixel 12.
  ubuf->Upload({reinterpret_cast<const uint8_t*>(u), sizeof(u)});
  auto mask = newTarget(driver::TextureFormatFloat, 16, 16);
  dev->BeginRenderPass(mask.get(), {driver::LoadActionClear, {0, 0, 0, 0}});
  dev->Viewport(0, 0, 16, 16);
  dev->BindPipeline(pipe.get());
  dev->BindIndexBuffer(indices.get());
  dev->BindUniforms(ubuf.get());
  dev->BindVertexBuffer(verts.get(), 0);
  dev->DrawElements(0, 4 * 6);
  dev->EndRenderPass();
  auto px = read(mask.get(), image::Rect(0, 0, 16, 16));
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
      // The mask has one channel, which comes back as red, so the first of the four bytes is the
      // one compared. Outside the square the contributions have to cancel to zero.
      EXPECT_NEAR(px[size_t((y * 16 + x) * 4)], inside ? 255 : 0, 1) << x << "," << y;
    }
  }
  mask->Release();
  ubuf->Release();
  indices->Release();
  verts->Release();
  pipe->Release();
}

TEST_F(OpenGLTest, EveryProgramOfTheShaderSetLinks) {
  // Holds references, so the sources must be objects that outlive the list, not temporaries.
  struct Program {
    const driver::ShaderSources& vert;
    const driver::ShaderSources& frag;
  };
  std::vector<Program> programs = {{shaders::StencilVert(), shaders::StencilFrag()},
                                   {shaders::IntersectVert(), shaders::IntersectFrag()},
                                   {shaders::CoverBatchVert(), shaders::CoverBatchFrag()}};
  for (const auto& f : shaders::BlitFrag()) programs.push_back({shaders::BlitVert(), f});
  for (const auto& f : shaders::CoverFrag()) programs.push_back({shaders::CoverVert(), f});
  for (const auto& p : programs) {
    auto vs = must(dev->NewVertexShader(p.vert));
    auto fs = must(dev->NewFragmentShader(p.frag));
    driver::PipelineDesc desc;
    desc.VertexShader = vs.get();
    desc.FragmentShader = fs.get();
    // Types and sizes come from the shader's own inputs, so the layout agrees with it by
    // construction. The offsets stay 0 and no stride is set because nothing is drawn with these
    // pipelines.
    for (const auto& in : p.vert.Inputs) desc.VertexLayout.Inputs.push_back({in.Type, in.Size, 0});
    auto pipe = dev->NewPipeline(desc);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result. The check does not end the loop, which is why the release after it needs its
    // own test.
    EXPECT_TRUE(pipe.has_value()) << p.vert.Name << " + " << p.frag.Name << ": " << pipe.error().message();
    if (pipe) (*pipe)->Release();
    vs->Release();
    fs->Release();
  }
}

TEST_F(OpenGLTest, PipelineErrors) {
  // Each of these two shaders compiles by itself. They disagree on the type of v, vec2 here and
  // vec3 in the fragment shader, which shows up when they are linked.
  driver::ShaderSources badVert{.Name = "bad.vert",
                                .GLSL100ES =
                                    "#version 100\nattribute vec2 pos;\nvarying vec2 v;\n"
                                    "void main() { v = pos; gl_Position = vec4(pos, 0, 1); }\n",
                                .Inputs = {{"pos", 0, "TEXCOORD", 0, driver::DataTypeFloat, 2}}};
  driver::ShaderSources badFrag{.Name = "bad.frag",
                                .GLSL100ES =
                                    "#version 100\nprecision mediump float;\nvarying vec3 v;\n"
                                    "void main() { gl_FragColor = vec4(v, 1); }\n"};
  auto vs = must(dev->NewVertexShader(badVert));
  auto fs = must(dev->NewFragmentShader(badFrag));
  driver::PipelineDesc desc;
  desc.VertexShader = vs.get();
  desc.FragmentShader = fs.get();
  // Matches the vertex shader's single vec2 input, so that the failure comes from the link and not
  // from the layout.
  desc.VertexLayout = {{{driver::DataTypeFloat, 2, 0}}, 8};
  auto linked = dev->NewPipeline(desc);
  ASSERT_FALSE(linked.has_value());
  // Only the prefix is compared, as the text after it comes from the driver and varies.
  EXPECT_TRUE(linked.error().message().starts_with("opengl: program link failed: "))
      << linked.error().message();
  vs->Release();
  fs->Release();

  auto bvs = must(dev->NewVertexShader(shaders::BlitVert()));
  auto bfs = must(dev->NewFragmentShader(shaders::BlitFrag()[0]));
  struct Case {
    driver::VertexLayout layout;
    const char* want;
  };
  // The blit vertex shader takes two inputs of two floats each. The first layout leaves one out;
  // the second has the right count but gives uv three floats, so it gets as far as the size check.
  const Case cases[] = {
      {{{{driver::DataTypeFloat, 2, 0}}, 16}, "opengl: got 1 inputs, expected 2"},
      {{{{driver::DataTypeFloat, 2, 0}, {driver::DataTypeFloat, 3, 8}}, 20},
       "opengl: data size mismatch for \"uv\": got 3 expected 2"},
  };
  for (const auto& c : cases) {
    // desc still points to the shaders released above, so both must be replaced before it is used
    // again.
    desc.VertexShader = bvs.get();
    desc.FragmentShader = bfs.get();
    desc.VertexLayout = c.layout;
    auto p = dev->NewPipeline(desc);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.want);
  }
  bvs->Release();
  bfs->Release();

  // An undeclared name is caught on compiling, so this error arrives from NewVertexShader, before
  // any pipeline is involved.
  driver::ShaderSources broken{.Name = "broken.vert", .GLSL100ES = "#version 100\nvoid main() { nope; }\n"};
  auto compiled = dev->NewVertexShader(broken);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_TRUE(compiled.error().message().starts_with("shader compilation failed: "))
      << compiled.error().message();
}

TEST_F(OpenGLTest, BufferRules) {
  auto both = dev->NewBuffer(driver::BufferBindingUniforms | driver::BufferBindingVertices, 32);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "uniforms buffers cannot be bound as anything else");
  auto u = must(dev->NewBuffer(driver::BufferBindingUniforms, 16));
  const uint8_t big[17] = {};
  // One byte more than the buffer's 16. The death statement runs in a child process, so the buffer
  // in this process is untouched and still has to be released.
  EXPECT_DEATH(u->Upload(big), "buffer size overflow");
  u->Release();
  const uint8_t data[4] = {1, 2, 3, 4};
  auto im = must(dev->NewImmutableBuffer(driver::BufferBindingVertices, data));
  EXPECT_DEATH(im->Upload(data), "immutable buffer");
  im->Release();
}

TEST_F(OpenGLTest, MisuseStops) {
  driver::Direct3D11RenderTarget d3d;
  EXPECT_DEATH(dev->BeginFrame(&d3d, false, {}),
               "opengl: invalid render target type: driver::Direct3D11RenderTarget");
  // With no target BeginFrame still returns a texture. It belongs to the device, which is why it
  // comes as a plain pointer and why releasing it must stop the program.
  driver::Texture* out = dev->BeginFrame(nullptr, false, {});
  EXPECT_DEATH(out->Release(), "texture not created by NewTexture");
}

// OpenGL ES 2 cannot hold a texture's levels: a texture asked for with a
// mipmap filter filters linearly there instead of sampling black.
TEST(TextureMinFilterTest, MipmapFilterNeedsLevels) {
  namespace gl = ruvo::internal::gl;
  struct Case {
    driver::TextureFilter min;
    bool levels;
    gl::Enum want;
  } cases[] = {
      {driver::FilterLinearMipmapLinear, true, gl::GL_LINEAR_MIPMAP_LINEAR},
      {driver::FilterLinearMipmapLinear, false, gl::GL_LINEAR},
      {driver::FilterLinear, false, gl::GL_LINEAR},
      {driver::FilterNearest, false, gl::GL_NEAREST},
      {driver::FilterNearest, true, gl::GL_NEAREST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textureMinFilter(c.min, c.levels), uint32_t(c.want)) << int(c.min) << " " << c.levels;
  }
}

// On a real context the texture gets the filter its levels allow.
TEST_F(OpenGLTest, MipmappedTextureGetsTheFilterItsLevelsAllow) {
  // The driver interface has no way to ask for a texture's parameters, so GL is called directly.
  // The call acts on the context current on this thread, which is the fixture's.
  void* lib = dlopen("libGLESv2.so.2", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  using getTexParameteriv = void (*)(unsigned, unsigned, int*);
  auto get = reinterpret_cast<getTexParameteriv>(dlsym(lib, "glGetTexParameteriv"));
  ASSERT_NE(get, nullptr);
  auto tex = must(dev->NewTexture(driver::TextureFormatRGBA8, 4, 4, driver::FilterLinearMipmapLinear,
                                  driver::FilterLinear, driver::BufferBindingTexture));
  // NewTexture leaves the new texture bound on unit 0.
  namespace gl = ruvo::internal::gl;
  // Zero is neither of the accepted filters, so a query that wrote nothing fails the check.
  int minFilter = 0;
  get(unsigned(gl::GL_TEXTURE_2D), unsigned(gl::GL_TEXTURE_MIN_FILTER), &minFilter);
  // Which of the two is right depends on the context's version, so both are accepted; the test
  // above pins down the choice itself.
  EXPECT_TRUE(minFilter == int(gl::GL_LINEAR_MIPMAP_LINEAR) || minFilter == int(gl::GL_LINEAR)) << minFilter;
  tex->Release();
  dlclose(lib);
}

// A whole image's levels are made on the processor; they stay within a
// step or two of what the driver's glGenerateMipmap makes of the same image,
// at even and odd sizes, in sRGB and plain formats, with rows wider than the
// image.
TEST_F(OpenGLTest, WholeImageLevelsMatchTheDriversGeneratedMipmap) {
  namespace gl = ruvo::internal::gl;
  void* lib = dlopen("libGLESv2.so.2", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  // ASSERT_NE cannot be used in a function that returns a value, so a missing symbol is only
  // recorded here; the HasFailure check after the lookups stops the test before a null pointer is
  // called.
  auto sym = [&](const char* name) {
    void* p = dlsym(lib, name);
    EXPECT_NE(p, nullptr) << name;
    return p;
  };
  auto genTextures = reinterpret_cast<void (*)(int, unsigned*)>(sym("glGenTextures"));
  auto deleteTextures = reinterpret_cast<void (*)(int, const unsigned*)>(sym("glDeleteTextures"));
  auto bindTexture = reinterpret_cast<void (*)(unsigned, unsigned)>(sym("glBindTexture"));
  auto texStorage = reinterpret_cast<void (*)(unsigned, int, unsigned, int, int)>(sym("glTexStorage2D"));
  auto texSubImage = reinterpret_cast<void (*)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*)>(
      sym("glTexSubImage2D"));
  auto generateMipmap = reinterpret_cast<void (*)(unsigned)>(sym("glGenerateMipmap"));
  auto genFramebuffers = reinterpret_cast<void (*)(int, unsigned*)>(sym("glGenFramebuffers"));
  auto deleteFramebuffers = reinterpret_cast<void (*)(int, const unsigned*)>(sym("glDeleteFramebuffers"));
  auto bindFramebuffer = reinterpret_cast<void (*)(unsigned, unsigned)>(sym("glBindFramebuffer"));
  auto framebufferTexture =
      reinterpret_cast<void (*)(unsigned, unsigned, unsigned, unsigned, int)>(sym("glFramebufferTexture2D"));
  auto readPixels =
      reinterpret_cast<void (*)(int, int, int, int, unsigned, unsigned, void*)>(sym("glReadPixels"));
  auto getIntegerv = reinterpret_cast<void (*)(unsigned, int*)>(sym("glGetIntegerv"));
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto u = [](gl::Enum e) { return unsigned(e); };

  // Every level of the texture named obj, tightly packed, level 0 first.
  auto levels = [&](unsigned obj, image::Point size) {
    std::vector<std::vector<uint8_t>> out;
    int prev = 0;
    // These direct calls bypass the device's state cache, so the binding is saved here and
    // restored at the end. Otherwise the cache would believe in a framebuffer that is no longer
    // bound.
    getIntegerv(u(gl::GL_FRAMEBUFFER_BINDING), &prev);
    unsigned fb = 0;
    genFramebuffers(1, &fb);
    bindFramebuffer(u(gl::GL_FRAMEBUFFER), fb);
    for (int l = 0;; ++l) {
      framebufferTexture(u(gl::GL_FRAMEBUFFER), u(gl::GL_COLOR_ATTACHMENT0), u(gl::GL_TEXTURE_2D), obj, l);
      std::vector<uint8_t> px(size_t(size.X) * size_t(size.Y) * 4);
      readPixels(0, 0, size.X, size.Y, u(gl::GL_RGBA), u(gl::GL_UNSIGNED_BYTE), px.data());
      out.push_back(std::move(px));
      if (size.X == 1 && size.Y == 1) break;
      // Halves each side, rounding down but never below 1, until both are 1: 37 × 20 goes to 18 ×
      // 10, 9 × 5, 4 × 2, 2 × 1 and 1 × 1, six levels, and 1 × 7 to 1 × 3 and 1 × 1.
      size = {std::max(1, size.X / 2), std::max(1, size.Y / 2)};
    }
    bindFramebuffer(u(gl::GL_FRAMEBUFFER), unsigned(prev));
    deleteFramebuffers(1, &fb);
    return out;
  };

  struct testCase {
    image::Point size;
    driver::TextureFormat format;
    gl::Enum internal;
    int slack;  // texels past each row's end
  };
  const testCase cases[] = {
      {{64, 64}, driver::TextureFormatSRGBA, gl::GL_SRGB8_ALPHA8, 0},
      {{37, 20}, driver::TextureFormatSRGBA, gl::GL_SRGB8_ALPHA8, 3},
      {{1, 7}, driver::TextureFormatSRGBA, gl::GL_SRGB8_ALPHA8, 0},
      {{150, 150}, driver::TextureFormatSRGBA, gl::GL_SRGB8_ALPHA8, 0},
      {{45, 33}, driver::TextureFormatRGBA8, gl::GL_RGBA8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size.X << "x" << c.size.Y << " format " << int(c.format));
    // Blocks with sharp edges, as a QR code has, over a gradient whose alpha
    // varies, premultiplied.
    const int stride = (c.size.X + c.slack) * 4;
    // Filled with 99 so that texels of the slack have a value of their own: reading them as part
    // of the image would show in the comparison. With 37 texels and 3 of slack the stride is 160
    // bytes.
    std::vector<uint8_t> img(size_t(stride) * size_t(c.size.Y), 99);
    for (int y = 0; y < c.size.Y; ++y) {
      for (int x = 0; x < c.size.X; ++x) {
        uint8_t* p = &img[size_t(y * stride + x * 4)];
        const bool dark = ((x / 5) * 7 + (y / 5) * 3) % 3 == 0;
        // Runs from 255 down to 96, so no texel is fully transparent. The colours below are
        // fractions of a, at most a itself, as premultiplied data requires: x % 17 reaches 16,
        // giving a × 16 / 16.
        const uint8_t a = uint8_t(255 - (x * 3 + y * 2) % 160);
        p[0] = dark ? uint8_t(a / 8) : a;
        p[1] = dark ? 0 : uint8_t(a * (x % 17) / 16);
        p[2] = uint8_t(a * (y % 13) / 12);
        p[3] = a;
      }
    }
    auto tex = must(dev->NewTexture(c.format, c.size.X, c.size.Y, driver::FilterLinearMipmapLinear,
                                    driver::FilterLinear, BufferBindingTexture));
    tex->Upload({}, c.size, img, stride);
    // Upload leaves the texture bound on unit 0.
    int ours = 0;
    // Asks GL for the name of the device's texture, which the driver interface does not expose, so
    // that its levels can be read like those of the reference.
    getIntegerv(u(gl::GL_TEXTURE_BINDING_2D), &ours);
    const auto got = levels(unsigned(ours), c.size);

    unsigned theirs = 0;
    genTextures(1, &theirs);
    bindTexture(u(gl::GL_TEXTURE_2D), theirs);
    texStorage(u(gl::GL_TEXTURE_2D), int(got.size()), u(c.internal), c.size.X, c.size.Y);
    // Uploading one row at a time steps over the slack without changing the unpack row length,
    // another piece of state the device keeps track of.
    for (int y = 0; y < c.size.Y; ++y) {
      texSubImage(u(gl::GL_TEXTURE_2D), 0, 0, y, c.size.X, 1, u(gl::GL_RGBA), u(gl::GL_UNSIGNED_BYTE),
                  &img[size_t(y * stride)]);
    }
    generateMipmap(u(gl::GL_TEXTURE_2D));
    const auto want = levels(theirs, c.size);
    // Puts back the binding the device left, before the deletion: deleting a texture that is bound
    // would leave 0 bound instead.
    bindTexture(u(gl::GL_TEXTURE_2D), unsigned(ours));
    deleteTextures(1, &theirs);

    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got[0], want[0]) << "level 0 is the image";
    // Both round each level to bytes before the next is made from it: a step
    // apart at one level may become two further down, no more.
    for (size_t l = 1; l < got.size(); ++l) {
      int worst = 0;
      // The bytes are promoted to int before the subtraction, so 3 - 5 is -2 and not 254.
      for (size_t i = 0; i < got[l].size(); ++i) worst = std::max(worst, std::abs(got[l][i] - want[l][i]));
      EXPECT_LE(worst, 2) << "level " << l;
    }
    tex->Release();
  }
  dlclose(lib);
}

// Desktop OpenGL takes the GLSL 1.50 texts, a vertex array and
// GL_FRAMEBUFFER_SRGB.
class DesktopGLTest : public OpenGLTest {
 protected:
  // Replaces the base SetUp instead of calling it, since that would open an OpenGL ES context
  // first. The death test style therefore has to be set again here.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open({.Desktop = true});
  }
};

TEST_F(DesktopGLTest, RunsTheShaderSetAndEncodesSRGB) {
  auto caps = dev->Caps();
  EXPECT_TRUE(caps.Features & driver::FeatureSRGB);
  EXPECT_TRUE(caps.Features & driver::FeatureFloatRenderTargets);
  auto vs = must(dev->NewVertexShader(shaders::CoverVert()));
  auto fs = must(dev->NewFragmentShader(shaders::CoverFrag()[1]));
  driver::PipelineDesc desc;
  desc.VertexShader = vs.get();
  desc.FragmentShader = fs.get();
  desc.VertexLayout = {{{driver::DataTypeFloat, 2, 0}, {driver::DataTypeFloat, 2, 8}}, 16};
  auto pipe = dev->NewPipeline(desc);
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message();
  (*pipe)->Release();
  vs->Release();
  fs->Release();
  auto tex = newTarget(driver::TextureFormatSRGBA, 4, 4);
  dev->BeginRenderPass(tex.get(), {driver::LoadActionClear, {0.5f, 0.5f, 0.5f, 1}});
  dev->EndRenderPass();
  // Linear 0.5 written without encoding would read back as about 128, so 188 shows that the
  // conversion took place on the desktop path too.
  EXPECT_NEAR(read(tex.get(), image::Rect(0, 0, 1, 1))[0], 188, 1);
  tex->Release();
}

}  // namespace
}  // namespace ruvo::gpu::internal::opengl
