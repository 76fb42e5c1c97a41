#pragma once
// Mail over SMTP for the `email` notification channels: the settings read
// from a channel's fields, and a small client that insists on TLS (from the
// first byte on port 465, STARTTLS on every other port, never plain text),
// logs in with AUTH PLAIN when a user is named and sends one plain-text mail
// to every recipient.
//
// Calls the resolver and the bounded connect, OpenSSL for TLS. Called by the
// notification channels (channels.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "seam/notice.hpp"

namespace halvorix::daemon::notify {

struct MailSettings {
  std::vector<std::string> to;
  std::string from;
  std::string host;
  uint16_t port = 587;
  std::string username;
  std::string password;
  bool private_webhooks = false;  // the server may be on the install's own network
};

using ChannelFields = std::map<std::string, std::string>;

bool is_email_address(std::string_view text);
Result<MailSettings> read_mail_settings(const ChannelFields& fields, bool private_webhooks);
// The message as it is sent after DATA (header, then the Base64 body lines).
std::string mail_message(const MailSettings& settings, const seam::Notice& notice);
Status send_mail(const MailSettings& settings, const seam::Notice& notice);

// For tests only: PEM certificates trusted beside the built-in roots (none
// puts the built-in roots alone back).
void set_mail_trust_roots_for_tests(std::optional<std::string> pem);

}  // namespace halvorix::daemon::notify
