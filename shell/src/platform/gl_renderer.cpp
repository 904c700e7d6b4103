// Finding the GL renderer from the render nodes, and the acceleration choice and engine environment made
// from it.
#include "gl_renderer.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstring>

namespace ardil::platform {

Renderer find_gl_renderer(const std::string& dri_dir) {
  DIR* dir = opendir(dri_dir.c_str());
  if (!dir) return Renderer::software;
  Renderer found = Renderer::software;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, "renderD", 7) != 0) continue;
    // A node this user may not open (not in the render group) leaves Mesa in software as well.
    if (access((dri_dir + "/" + e->d_name).c_str(), R_OK | W_OK) == 0) {
      found = Renderer::hardware;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool composite_on_gpu(Acceleration policy, Renderer found) {
  switch (policy) {
    case Acceleration::always: return true;
    case Acceleration::never: return false;
    case Acceleration::by_renderer: return found == Renderer::hardware;
  }
  return false;
}

Environment engine_environment(const EngineSettings& engine, Renderer found) {
  Environment env;
  if (!composite_on_gpu(engine.acceleration, found) && !engine.dmabuf_renderer_without_gpu) {
    env.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  }
  return env;
}

}  // namespace ardil::platform
