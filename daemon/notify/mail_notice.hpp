#pragma once
// The few notices the install sends by mail itself: the link that proves a
// new account's address and the link that resets a password on the hub's
// pages. No mail server is spoken to for these: with `HALVORIX_MAIL_WEBHOOK`
// set the notice is posted there as JSON ({"subject","text","to"}) from a
// short-lived thread of its own; otherwise it is printed on standard error,
// where the operator reads it in the daemon's log.
//
// Calls the bounded HTTP client. Called by the hub's sign-up and reset pages.

#include <string_view>

namespace halvorix::daemon {

// False when the notice was handed to the webhook (not waited for), true
// when it was only printed.
bool send_mail_notice(std::string_view to, std::string_view subject, std::string_view text);

}  // namespace halvorix::daemon
