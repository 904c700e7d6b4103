// ardil-desktop: process entry. The start page is compiled in (start_url.cpp); nothing else is read.
#include "app.hpp"
#include "config.hpp"

int main() { return ardil::run_app(ardil::kStartUrl, ardil::kAutomationAllowed); }
