// ardil-desktop for the start-up benchmark: the real shell, pointed at the benchmark's loopback page, with
// the engine settings given on the command line so that one build can be measured in every configuration.
// Usage: ardil-desktop-bench [--acceleration by-renderer|always|never] [--cache web|document|viewer]
//                            [--memory-limit MIB] [--dmabuf-renderer keep|drop] [--page-font shell|engine]
//                            [--path PAGE]
// --path opens PAGE beside the start page (a variant of the page that the benchmark serves there).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app.hpp"
#include "config.hpp"

namespace {

bool parse(int argc, char** argv, ardil::EngineSettings& e, std::string& url) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i], value = argv[i + 1];
    if (key == "--acceleration") {
      if (value == "by-renderer") e.acceleration = ardil::Acceleration::by_renderer;
      else if (value == "always") e.acceleration = ardil::Acceleration::always;
      else if (value == "never") e.acceleration = ardil::Acceleration::never;
      else return false;
    } else if (key == "--cache") {
      if (value == "web") e.cache_model = ardil::CacheModel::web_browser;
      else if (value == "document") e.cache_model = ardil::CacheModel::document_browser;
      else if (value == "viewer") e.cache_model = ardil::CacheModel::document_viewer;
      else return false;
    } else if (key == "--memory-limit") {
      e.memory_limit_mib = std::atoi(argv[i + 1]);
    } else if (key == "--dmabuf-renderer") {
      if (value == "keep") e.dmabuf_renderer_without_gpu = true;
      else if (value == "drop") e.dmabuf_renderer_without_gpu = false;
      else return false;
    } else if (key == "--page-font") {
      if (value == "shell") e.resolve_page_font = true;
      else if (value == "engine") e.resolve_page_font = false;
      else return false;
    } else if (key == "--path") {
      url += value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  ardil::EngineSettings engine = ardil::make_config(ARDIL_START_URL).engine;
  std::string url = ARDIL_START_URL;
  if (!parse(argc, argv, engine, url)) {
    std::fprintf(stderr, "usage: %s [--acceleration by-renderer|always|never] [--cache web|document|viewer] "
                 "[--memory-limit MIB] [--dmabuf-renderer keep|drop] [--page-font shell|engine] [--path PAGE]\n", argv[0]);
    return 2;
  }
  return ardil::run_app(url, false, &engine);
}
