/*
 * Delivers a notice by one of two ways chosen at each call: a POST to the configured webhook from
 * a detached thread, or a print on standard error, which is also the way out when no thread can be
 * started.
 */
#include "daemon/notify/mail_notice.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/http.hpp"

namespace halvorix::daemon {

namespace detail_mail_notice {

constexpr std::chrono::seconds kWebhookCap{10};

void print_notice(std::string_view to, std::string_view subject, std::string_view text) {
  fmt::print(stderr, "halvorix: mail to {}: {}\n{}\n", to, subject, text);
}

// Runs on the detached thread, with no caller left to tell, so a failure or a status outside 200
// to 299 is only logged. The line names the recipient but not the notice's text.
void post_notice(const std::string& url, const std::string& to, const nlohmann::json& notice) {
  bound::HttpRequest request = bound::http_request(bound::bounded_http_agent(kWebhookCap), "POST", url);
  request.body_cap = 64 * 1024;
  auto answer = bound::bounded_http_request_with_body(request, notice);
  if (!answer) {
    fmt::print(stderr, "halvorix: the mail webhook failed for {}: {}\n", to, answer.error().to_string());
  } else if (answer->status < 200 || answer->status > 299) {
    fmt::print(stderr, "halvorix: the mail webhook failed for {}: it answered {}\n", to, answer->status);
  }
}

}  // namespace detail_mail_notice

bool send_mail_notice(std::string_view to, std::string_view subject, std::string_view text) {
  namespace d = detail_mail_notice;
  const char* hook = std::getenv("HALVORIX_MAIL_WEBHOOK");
  // A variable set to the empty string counts as not set.
  if (!hook || !*hook) {
    d::print_notice(to, subject, text);
    return true;
  }
  // Keys in byte order: subject, text, to.
  nlohmann::json notice = {{"to", std::string(to)}, {"subject", std::string(subject)}, {"text", std::string(text)}};
  try {
    // The thread outlives this call, so it owns copies of all it needs; the views passed in may be
    // gone by the time it runs.
    std::thread([url = std::string(hook), who = std::string(to), notice = std::move(notice)] {
      d::post_notice(url, who, notice);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to post from: the notice goes to the log, as without a
    // webhook, so it is not lost.
    d::print_notice(to, subject, text);
    return true;
  }
  return false;
}

}  // namespace halvorix::daemon
