// The application: builds its context (configuration, asset table, permission table) and runs the
// platform's window with it.
#pragma once

#include <string_view>

namespace ardil {

// Exit status of the process: 0 when the window was closed, 101 when start-up failed.
int run_app(std::string_view start_url);

}  // namespace ardil
