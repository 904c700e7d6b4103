// Passkey sign-in and management under /auth/v1/passkeys (auth_passkeys.cpp); every path answers
// "passkey_disabled" when ARDIL_PASSKEYS_ENABLED is off.
#pragma once
#include <httplib.h>

#include "app.hpp"

namespace ardil {

void install_passkeys(httplib::Server &svr, App &app);

}  // namespace ardil
