/*
 * Drives the state cache with a fake GL function table whose entries append a line of text to one
 * shared list, so a test can see which calls got past the cache and in what order. Most tests
 * bring the cache into a known state, clear the list, make the calls of interest and compare the
 * list or the cache's own fields. What is absent from the list matters as much as what is in it,
 * since a skipped call is the cache's purpose.
 */
#include "ruvo/gpu/internal/opengl/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvo::gpu::internal::opengl {
namespace {

using namespace gl;

// The GL calls made through the fake table, as text.
std::vector<std::string> calls;

// The lambdas capture nothing and reach the list because it is at namespace scope. Some entries
// leave arguments out of the text, such as the target in BindTexture, so no test can check those.
Procs countingProcs() {
  Procs p;
  p.ActiveTexture = [](GLenum t) { calls.push_back("ActiveTexture " + std::to_string(t)); };
  p.BindTexture = [](GLenum, GLuint t) { calls.push_back("BindTexture " + std::to_string(t)); };
  p.BindFramebuffer = [](GLenum target, GLuint fb) {
    calls.push_back("BindFramebuffer " + std::to_string(target) + " " + std::to_string(fb));
  };
  p.BindBuffer = [](GLenum target, GLuint b) {
    calls.push_back("BindBuffer " + std::to_string(target) + " " + std::to_string(b));
  };
  p.BindBufferBase = [](GLenum target, GLuint i, GLuint b) {
    calls.push_back("BindBufferBase " + std::to_string(target) + " " + std::to_string(i) + " " +
                    std::to_string(b));
  };
  // Records the first name only: a call deleting several buffers would look like one.
  p.DeleteBuffers = [](GLsizei, const GLuint* b) { calls.push_back("DeleteBuffers " + std::to_string(*b)); };
  p.BlendFuncSeparate = [](GLenum a, GLenum b, GLenum c, GLenum d) {
    calls.push_back("BlendFuncSeparate " + std::to_string(a) + " " + std::to_string(b) + " " +
                    std::to_string(c) + " " + std::to_string(d));
  };
  p.VertexAttribPointer = [](GLuint i, GLint, GLenum, GLboolean, GLsizei, const void*) {
    calls.push_back("VertexAttribPointer " + std::to_string(i));
  };
  p.Enable = [](GLenum c) { calls.push_back("Enable " + std::to_string(c)); };
  p.Disable = [](GLenum c) { calls.push_back("Disable " + std::to_string(c)); };
  p.Scissor = [](GLint x, GLint y, GLsizei w, GLsizei h) { calls.push_back(fmt::format("Scissor {} {} {} {}", x, y, w, h)); };
  return p;
}

class GLStateTest : public ::testing::Test {
 protected:
  // The list outlives each fixture object, so calls from the test before must be dropped here. The
  // cache itself starts fresh with every test.
  void SetUp() override { calls.clear(); }
  Procs procs = countingProcs();
  Functions f{&procs};
  glState s;
};

TEST_F(GLStateTest, RepeatedBindMakesNoCall) {
  s.bindTexture(f, 1, Texture{7});
  ASSERT_EQ(calls.size(), 2u);  // the unit switch, then the bind
  calls.clear();
  s.bindTexture(f, 1, Texture{7});
  s.set(f, GL_BLEND, false);  // already off
  EXPECT_TRUE(calls.empty());
  // Each unit has its own record, so texture 7 on unit 1 says nothing about unit 0. The active
  // unit must also move back first, or the bind would land on unit 1.
  s.bindTexture(f, 0, Texture{7});
  EXPECT_EQ(calls,
            (std::vector<std::string>{"ActiveTexture " + std::to_string(GL_TEXTURE0), "BindTexture 7"}));
}

TEST_F(GLStateTest, FramebufferBindingTracksReadAndDraw) {
  // Leaves the draw binding at 5 and the read binding at its default of 0.
  s.bindFramebuffer(f, GL_DRAW_FRAMEBUFFER, Framebuffer{5});
  calls.clear();
  // The read binding still differs, so GL hears of it.
  s.bindFramebuffer(f, GL_FRAMEBUFFER, Framebuffer{5});
  EXPECT_EQ(calls.size(), 1u);
  s.bindFramebuffer(f, GL_FRAMEBUFFER, Framebuffer{5});
  // The combined target has set both records to 5, so asking for the read side alone is no change
  // either.
  s.bindFramebuffer(f, GL_READ_FRAMEBUFFER, Framebuffer{5});
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(GLStateTest, DeletingABoundBufferClearsOnlyItsBindings) {
  // An indexed bind also sets the target's general binding, as in GL, which is why both uniBuf and
  // uniBufs[0] are expected to hold 7 below.
  s.bindBufferBase(f, GL_UNIFORM_BUFFER, 0, Buffer{7});
  s.bindBuffer(f, GL_SHADER_STORAGE_BUFFER, Buffer{9});
  s.bindBuffer(f, GL_ARRAY_BUFFER, Buffer{9});
  s.deleteBuffer(f, Buffer{9});
  EXPECT_EQ(s.storeBuf, Buffer{});
  EXPECT_EQ(s.arrayBuf, Buffer{});
  EXPECT_EQ(s.uniBuf, Buffer{7});
  EXPECT_EQ(s.uniBufs[0], Buffer{7});
  calls.clear();
  s.bindBuffer(f, GL_UNIFORM_BUFFER, Buffer{7});
  EXPECT_TRUE(calls.empty());
  // The delete reset the record to zero, so binding the name again has to reach GL. With a stale 9
  // in the record the bind would be skipped and GL left with nothing bound.
  s.bindBuffer(f, GL_SHADER_STORAGE_BUFFER, Buffer{9});
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(GLStateTest, RestorePutsBackSeparateBlendFactors) {
  glState saved;
  // Four different factors, so that a swapped pair, or colour factors reused for alpha, would
  // show.
  saved.blend = {true, GL_ONE, GL_ZERO, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA};
  s.restoreState(f, saved, glFeatures{});
  EXPECT_EQ(s.blend, saved.blend);
  std::vector<std::string> want = {
      "Enable " + std::to_string(GL_BLEND),
      fmt::format("BlendFuncSeparate {} {} {} {}", GL_ONE, GL_ZERO, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA)};
  // Leaves out the other state that a restore may send. An Enable of another capability would
  // still be kept and fail the comparison.
  std::vector<std::string> got;
  for (const auto& c : calls) {
    if (c.starts_with("Enable") || c.starts_with("BlendFunc")) got.push_back(c);
  }
  EXPECT_EQ(got, want);
}

// The back end turns the scissor off for its frame and on around some
// draws; a host sharing the context gets its own back.
TEST_F(GLStateTest, RestorePutsBackTheHostsScissor) {
  glState saved;
  saved.scissorTest = true;
  saved.scissor = {1, 2, 30, 40};
  s.setScissor(f, 5, 6, 7, 8);
  s.set(f, GL_SCISSOR_TEST, true);
  // The cache now holds box 5 6 7 8 with the test off, so both the box and the flag differ from
  // the saved state and both must be sent.
  s.set(f, GL_SCISSOR_TEST, false);
  calls.clear();
  s.restoreState(f, saved, glFeatures{});
  EXPECT_EQ(s.scissor, saved.scissor);
  EXPECT_TRUE(s.scissorTest);
  std::vector<std::string> got;
  for (const auto& c : calls) {
    if (c.starts_with("Enable") || c.starts_with("Disable") || c.starts_with("Scissor")) got.push_back(c);
  }
  // The box comes before the enable, so the test is not switched on while the old box is in force.
  EXPECT_EQ(got, (std::vector<std::string>{"Scissor 1 2 30 40", "Enable " + std::to_string(GL_SCISSOR_TEST)}));
}

TEST_F(GLStateTest, AttribPointerAlwaysReachesGL) {
  s.vertexAttribPointer(f, Buffer{3}, 2, 2, GL_FLOAT, false, 16, 8);
  s.vertexAttribPointer(f, Buffer{3}, 2, 2, GL_FLOAT, false, 16, 8);
  // The buffer bind goes through the cache and appears once for the two calls, while the pointer
  // call appears twice.
  EXPECT_EQ(calls, (std::vector<std::string>{fmt::format("BindBuffer {} 3", GL_ARRAY_BUFFER),
                                             "VertexAttribPointer 2", "VertexAttribPointer 2"}));
}

// Each death check runs its statement in a child process, so neither the cache nor the call list
// here changes, and the text is matched against what the child prints to stderr.
TEST_F(GLStateTest, UnknownTargetsStop) {
  EXPECT_DEATH(s.bindFramebuffer(f, GL_TEXTURE_2D, Framebuffer{1}), "unknown target");
  EXPECT_DEATH(s.bindBuffer(f, GL_TEXTURE_2D, Buffer{1}), "unknown buffer target");
  EXPECT_DEATH(s.set(f, GL_TEXTURE_2D, true), "unknown enable");
  EXPECT_DEATH(s.pixelStorei(f, GL_UNPACK_ALIGNMENT, 1), "unsupported PixelStorei pname");
}

}  // namespace
}  // namespace ruvo::gpu::internal::opengl
