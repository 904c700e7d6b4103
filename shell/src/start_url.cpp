// The start page of this executable, set by the build (ARDIL_START_URL).
#include "config.hpp"

#ifndef ARDIL_START_URL
#error "ARDIL_START_URL must be defined by the build"
#endif

const std::string_view ardil::kStartUrl = ARDIL_START_URL;

#ifdef ARDIL_AUTOMATION
const bool ardil::kAutomationAllowed = true;
#else
const bool ardil::kAutomationAllowed = false;
#endif
