// Phone sign-in: a code requested with the number alone (/otp), delivered by the Send SMS hook, and sent
// again (/resend type "sms"). Codes are verified by /verify with the other kinds (auth.cpp), which counts
// wrong tries and creates nothing: the account exists from its first request, unconfirmed.
#pragma once
#include <string>

#include "app.hpp"
#include "util.hpp"

namespace ardil {

// POST /auth/v1/otp: the answer's body ({}); failures leave as auth failures.
Json phone_otp(App &app, const httplib::Request &req, const Json &body);
// POST /auth/v1/resend with type "sms" or "phone_change".
void phone_resend(App &app, const httplib::Request &req, const Json &body);

}  // namespace ardil
