// The acceleration choice: the renderer found from a folder of device nodes, the policy applied to it, and
// the environment given to the engine from both.
#include "platform/gl_renderer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace ardil::platform {
namespace {

namespace fs = std::filesystem;

// Checks the graphics decision in three stages: a folder of device nodes gives a renderer, a
// policy and that renderer decide on GPU compositing, and both together give the engine's
// environment. The first stage runs on a temporary folder of ordinary files, so the results do not
// depend on the graphics hardware of the machine. The other two are plain tables of inputs and
// expected results.
class DriFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and other tests out of this folder.
    dir_ = fs::temp_directory_path() / ("ardil-dri-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates an empty regular file; that is enough for the hardware case, which needs a render node
  // that can be opened, not a real device.
  void node(const std::string& name) { std::ofstream(dir_ / name) << ""; }
  fs::path dir_;
};

TEST_F(DriFolder, NoFolderMeansSoftware) {
  EXPECT_EQ(find_gl_renderer((dir_ / "absent").string()), Renderer::software);
}

// A card node alone does not count, since it is the renderD node that makes the difference in the
// next test.
TEST_F(DriFolder, ACardWithoutARenderNodeMeansSoftware) {
  node("card0");
  EXPECT_EQ(find_gl_renderer(dir_.string()), Renderer::software);
}

TEST_F(DriFolder, AnOpenableRenderNodeMeansHardware) {
  node("card0");
  node("renderD128");
  EXPECT_EQ(find_gl_renderer(dir_.string()), Renderer::hardware);
}

TEST(CompositeOnGpu, FollowsThePolicyAndTheRenderer) {
  struct Case {
    Acceleration policy;
    Renderer found;
    bool gpu;
  };
  // All six combinations: only by_renderer looks at what was found, while always and never
  // override it.
  const Case cases[] = {
      {Acceleration::by_renderer, Renderer::hardware, true},  {Acceleration::by_renderer, Renderer::software, false},
      {Acceleration::always, Renderer::software, true},       {Acceleration::always, Renderer::hardware, true},
      {Acceleration::never, Renderer::hardware, false},       {Acceleration::never, Renderer::software, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(composite_on_gpu(c.policy, c.found), c.gpu)
        << static_cast<int>(c.policy) << " " << static_cast<int>(c.found);
  }
}

TEST(EngineEnvironment, DropsTheDmaBufRendererOnlyWhereTheViewDoesNotCompositeOnTheGpu) {
  struct Case {
    Acceleration policy;
    Renderer found;
    bool dmabuf_wanted;  // the setting to keep the renderer without GPU compositing
    bool dropped;
  };
  // The variable is set when the view does not composite on the GPU and the setting does not ask
  // to keep the renderer. The last row differs from the first in that setting alone, and it turns
  // the result round.
  const Case cases[] = {
      {Acceleration::by_renderer, Renderer::software, false, true},
      {Acceleration::by_renderer, Renderer::hardware, false, false},  // a real GPU keeps its renderer
      {Acceleration::never, Renderer::hardware, false, true},
      {Acceleration::always, Renderer::software, false, false},
      {Acceleration::by_renderer, Renderer::software, true, false},
  };
  for (const Case& c : cases) {
    EngineSettings engine;
    engine.acceleration = c.policy;
    engine.dmabuf_renderer_without_gpu = c.dmabuf_wanted;
    // The whole environment is compared, so an additional variable would fail the test as well.
    const Environment expected = c.dropped ? Environment{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}} : Environment{};
    EXPECT_EQ(engine_environment(engine, c.found), expected)
        << static_cast<int>(c.policy) << " " << static_cast<int>(c.found) << " " << c.dmabuf_wanted;
  }
}

}  // namespace
}  // namespace ardil::platform
