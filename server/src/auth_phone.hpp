// Phone sign-in: a code requested with the number alone (/otp), delivered by the Send SMS hook, sent again
// (/resend type "sms") and verified (/verify type "sms"), which creates the account on its first success.
#pragma once
#include <string>

#include "app.hpp"
#include "util.hpp"

namespace ardil {

// POST /auth/v1/otp: the answer's body ({}); failures leave as auth failures.
Json phone_otp(App &app, const httplib::Request &req, const Json &body);
// POST /auth/v1/resend with type "sms" or "phone_change".
void phone_resend(App &app, const httplib::Request &req, const Json &body);
// POST /auth/v1/verify with a phone number: the new session.
Json phone_verify(App &app, const httplib::Request &req, const std::string &phone, const std::string &token,
                  const std::string &kind);

}  // namespace ardil
