// The live event stream, GET /live: one short batch of server-sent events a
// request, after at most 25 s of waiting, with an id the browser sends back
// as `last-event-id` so that a run of short requests loses nothing between
// them. A tenant's stream reads its feed through the `watch` op; the host's
// merges the feeds of every running tenant.

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/web/service_questions.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon {

namespace detail_live_stream {

// Serves both as the default, when the query has no usable `wait`, and as the ceiling: wait=90
// gives 25, wait=3 gives 3, and wait=0 answers after a single read.
constexpr uint64_t kMaxWaitSecs = 25;

// The `last-event-id` header trimmed (present but blank: none, the query not
// consulted), else the query's `since`.
std::optional<std::string> position(const HttpHeaders& headers, std::string_view query) {
  if (auto it = headers.find("last-event-id"); it != headers.end()) {
    const std::string_view v = trim_white(it->second);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  const std::string since = form_text(parse_form_urlencoded(query), "since");
  if (since.empty()) return std::nullopt;
  return since;
}

std::chrono::seconds wait_of(std::string_view query) {
  const std::string text = form_text(parse_form_urlencoded(query), "wait");
  uint64_t secs = kMaxWaitSecs;
  if (auto v = base::decimal_whole(text)) secs = std::min(*v, kMaxWaitSecs);
  return std::chrono::seconds(secs);
}

std::optional<uint64_t> next_of(const nlohmann::json& answer) {
  auto it = answer.find("next");
  if (it == answer.end() || !it->is_number_unsigned()) {
    // A non-negative number stored as a signed integer fails the unsigned test above but is still
    // a valid position; negatives, fractions and other types give none.
    if (it != answer.end() && it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

}  // namespace detail_live_stream

// Joins the positions as a form, so {a: 5, b: 12} becomes "a=5&b=12", which live_host_stream
// parses back. Encoding the names keeps an & or = in one from splitting the text. With no tenants
// the result is empty, which position() takes as no position, so the next request gets a hello
// again.
std::string host_cursor(const std::map<std::string, uint64_t>& cursors) {
  std::string out;
  for (const auto& [name, at] : cursors) {
    if (!out.empty()) out += '&';
    out += fmt::format("{}={}", url_encode(name), at);
  }
  return out;
}

HttpResponse write_event_stream(const std::vector<std::string>& events, std::string_view id, std::string_view why) {
  HttpResponse out;
  out.content_type = "text/event-stream; charset=utf-8";
  out.headers.emplace_back("Cache-Control", "no-store");
  out.body = "retry: 250\n\n";
  for (const auto& event : events) out.body += fmt::format("event: feed\ndata: {}\n\n", event);
  // The id goes last, so a body cut off before it leaves the browser at its old position and the
  // batch is sent again instead of being lost.
  out.body += fmt::format("id: {}\nevent: at\ndata: {}\n\n", id,
                          nlohmann::json{{"events", events.size()}, {"why", std::string(why)}}.dump());
  return out;
}

// Without a whole-number position it asks `watch` for the present one and answers hello with no
// events. Otherwise it repeats short watches from the cursor until events arrive, the feed counter
// moves or the time is up.
HttpResponse live_tenant_stream(const LiveTenant& tenant, const TokenHolder& caller, const HttpHeaders& headers,
                                std::string_view query) {
  namespace d = detail_live_stream;
  const OpContext ctx = tenant_op_context(tenant);
  const auto pos = d::position(headers, query);
  const std::optional<uint64_t> start = pos ? base::decimal_whole(*pos) : std::nullopt;
  if (!start) {
    auto answer = call_op(ctx, caller, "watch", nlohmann::json::object());
    if (!answer) return op_error_response(answer.error());
    const auto next = answer->find("next");
    return write_event_stream({}, next == answer->end() ? "null" : next->dump(), "hello");
  }
  uint64_t cursor = *start;
  // Noted before the first watch, so a change during that call still shows as a difference.
  const uint64_t counter = events::feed_news(*tenant.service);
  const auto deadline = std::chrono::steady_clock::now() + d::wait_of(query);
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Waiting a second at a time lets the counter be checked in between. With under a second left
    // the watch doesn't wait, which keeps the request within its deadline.
    const bool second_left = left >= std::chrono::seconds(1);
    auto answer = call_op(ctx, caller, "watch", nlohmann::json{{"since", cursor}, {"wait", second_left ? 1 : 0}});
    if (!answer) return op_error_response(answer.error());
    // Moves on even when the batch is empty, so the next pass and the id sent with a tick or ping
    // continue from there.
    if (auto next = d::next_of(*answer)) cursor = *next;
    if (auto it = answer->find("events"); it != answer->end() && it->is_array() && !it->empty())
    {
      std::vector<std::string> batch;
      for (const auto& event : *it) batch.push_back(event.dump());
      return write_event_stream(batch, std::to_string(cursor), "events");
    }
    if (events::feed_news(*tenant.service) != counter) return write_event_stream({}, std::to_string(cursor), "tick");
    if (!second_left) return write_event_stream({}, std::to_string(cursor), "ping");
  }
}

HttpResponse live_host_stream(const LiveTenants& tenants, const HttpHeaders& headers, std::string_view query) {
  namespace d = detail_live_stream;
  const auto pos = d::position(headers, query);
  std::map<std::string, uint64_t> cursors;
  if (!pos) {
    for (const auto& [name, tenant] : tenants.live_tenant_list()) {
      events::FeedRead read;
      read.wait = 0;
      cursors[name] = events::read_feed_since(*tenant.service, read).next;
    }
    return write_event_stream({}, host_cursor(cursors), "hello");
  }
  const nlohmann::json form = parse_form_urlencoded(*pos);
  // A value that isn't a whole number is dropped: "a=5&b=x" keeps a at 5, and b is then read from
  // 0.
  for (const auto& [name, value] : form.items())
    if (auto at = base::decimal_whole(value.get<std::string>())) cursors[name] = *at;
  auto counters = [&] { return live_count(tenants.live_tenant_list()); };
  const uint64_t noted = counters();
  const auto deadline = std::chrono::steady_clock::now() + d::wait_of(query);
  while (true) {
    std::vector<std::pair<uint64_t, std::string>> got;
    // Listed afresh on each pass, so a tenant that starts during the wait joins in. One that has
    // stopped keeps its entry in the cursors and so its place.
    for (const auto& [name, tenant] : tenants.live_tenant_list()) {
      events::FeedRead read;
      read.since = cursors.contains(name) ? cursors[name] : 0;
      read.wait = 0;
      const events::FeedAnswer answer = events::read_feed_since(*tenant.service, read);
      cursors[name] = answer.next;
      for (const auto& event : answer.events) got.emplace_back(event.at, base::to_json(event));
    }
    if (!got.empty()) {
      // Merges by time alone; the stable sort keeps each feed's own order on ties. With a at 3 and
      // 7 and b at 3 and 5, the order is a3, b3, b5, a7.
      std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::string> batch;
      for (auto& [at, event] : got) batch.push_back(std::move(event));
      return write_event_stream(batch, host_cursor(cursors), "events");
    }
    if (counters() != noted) return write_event_stream({}, host_cursor(cursors), "tick");
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return write_event_stream({}, host_cursor(cursors), "ping");
    // The reads above ask for no wait, so one quiet tenant can't hold up the others; the pause is
    // here instead. It is cut to the time left, and one more read follows before the ping.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(500)));
  }
}

}  // namespace halvorix::daemon
