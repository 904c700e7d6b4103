// Which kind of GL renderer this machine would give the web engine, found without loading any GL driver:
// Mesa renders on the GPU only through a DRM render node it can open; without one it falls back to a
// software rasteriser (llvmpipe), which costs more to composite with than drawing without compositing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "../config.hpp"

namespace ardil::platform {

enum class Renderer { hardware, software };

// Looks for a render node ("renderD*") that this process may open for reading and writing in `dri_dir`.
Renderer find_gl_renderer(const std::string& dri_dir = "/dev/dri");

// Whether the web view composites on the GPU under `policy` with the renderer found.
bool composite_on_gpu(Acceleration policy, Renderer found);

// The environment the shell gives the web engine, and so its own web processes, before the engine starts:
// the engine reads these once per process, not through its API.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment engine_environment(const EngineSettings& engine, Renderer found);

}  // namespace ardil::platform
