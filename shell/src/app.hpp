// The application: builds its context (configuration, asset table, permission table) and runs the
// platform's window with it.
#pragma once

#include <string_view>

#include "config.hpp"

namespace ardil {

// Exit status of the process: 0 when the window was closed, 101 when start-up failed. `automation` lets
// WebDriver drive the window (test builds only); `engine` replaces the compiled engine settings (the
// benchmark compares them).
int run_app(std::string_view start_url, bool automation = false, const EngineSettings* engine = nullptr);

}  // namespace ardil
