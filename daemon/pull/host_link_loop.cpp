// The install's loop over one host's connection: sends what other threads
// queued, files what the host sends, pings it, drops it when silent, and
// follows its record's state.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/pull/host_connect.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::daemon {

namespace detail_host_link_loop {

using Clock = std::chrono::steady_clock;

std::optional<uint64_t> run_of(const nlohmann::json& m) {
  auto it = m.find("run");
  if (it == m.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// The exit code of an "exit": an integer below 2^63 or a negative one, as
// its low 32 bits.
std::optional<int32_t> code_of(const nlohmann::json& m) {
  auto it = m.find("code");
  if (it == m.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v >= (uint64_t(1) << 63)) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  if (it->is_number_integer()) return static_cast<int32_t>(static_cast<uint32_t>(it->get<int64_t>()));
  return std::nullopt;
}

// False ends the loop in order ("bye").
bool file_message(HostLinkState& link, const nlohmann::json& m) {
  if (!m.is_object()) return true;
  auto t = m.find("t");
  if (t == m.end() || !t->is_string()) return true;
  const std::string kind = t->get<std::string>();
  if (kind == "out") {
    auto run = run_of(m);
    auto data = m.find("data");
    if (!run || data == m.end() || !data->is_string()) return true;
    auto bytes = forge::base64_decode(data->get_ref<const std::string&>());
    if (!bytes) return true;
    auto runs = link.runs.lock();
    if (auto it = runs->find(*run); it != runs->end()) it->second.output += *bytes;
  } else if (kind == "exit") {
    auto run = run_of(m);
    if (!run) return true;
    const auto code = code_of(m);
    auto runs = link.runs.lock();
    if (auto it = runs->find(*run); it != runs->end()) {
      it->second.ended = true;
      it->second.code = code;
    }
  } else if (kind == "refuse") {
    auto run = run_of(m);
    if (!run) return true;
    auto why = m.find("why");
    const std::string text = why != m.end() && why->is_string() ? why->get<std::string>() : "refused";
    auto runs = link.runs.lock();
    if (auto it = runs->find(*run); it != runs->end()) it->second.refusal = text;
  } else if (kind == "load") {
    exec::Report fresh = clean_host_facts(exec::read_report(m.value("facts", nlohmann::json())));
    auto facts = link.facts.lock();
    fresh.why = facts->why;
    fresh.draining = facts->draining;
    *facts = std::move(fresh);
  } else if (kind == "bye") {
    return false;
  }
  return true;
}

}  // namespace detail_host_link_loop

Status host_link_loop(const fs::path& home, exec::WireLink& wire, HostLinkState& link, const Host& host,
                      const LinkTimes& times) {
  namespace d = detail_host_link_loop;
  using Clock = d::Clock;
  auto heard = Clock::now();
  auto pinged = heard;
  auto checked = heard;
  HostState known = host.state;
  for (;;) {
    std::deque<nlohmann::json> out;
    out.swap(*link.outbox.lock());
    if (!out.empty()) {
      wire.stream().set_deadline(std::chrono::seconds(30));
      for (const auto& m : out) HX_TRY(wire.send_json(m));
    }
    if (link.stop.load(std::memory_order_acquire)) {
      wire.stream().set_deadline(std::chrono::seconds(5));
      (void)wire.send_frame(8, "");
      return ok();
    }
    // Asleep until the host sends, a message is queued for it (or the link
    // is stopped: both ring the bell), or the next ping, record check or
    // silence deadline is due.
    const auto next = std::min({pinged + times.ping, checked + times.check, heard + times.silent});
    const auto wait = std::max<std::chrono::nanoseconds>(next - Clock::now(), times.round);
    exec::WireLink::Received got;
    switch (wire.wait(link.wake.fd(), wait)) {
      case exec::WireWait::woken: link.wake.drain(); break;
      case exec::WireWait::timed_out: break;
      case exec::WireWait::readable: {
        wire.stream().set_deadline(times.round);
        HX_ASSIGN(got, wire.recv());
        break;
      }
    }
    const auto now = Clock::now();
    if (got.arrived) {
      heard = now;
      link.heard.store(core::now_unix_secs(), std::memory_order_relaxed);
    }
    bool bye = false;
    for (const auto& m : got.messages)
      if (!d::file_message(link, m)) bye = true;
    if (!got.messages.empty()) note_link_news(link);
    if (bye) return ok();
    if (now - heard > times.silent)
      return fail("silent for {}s: lost", std::chrono::duration_cast<std::chrono::seconds>(times.silent).count());
    if (now - pinged >= times.ping) {
      wire.stream().set_deadline(std::chrono::seconds(10));
      HX_TRY(wire.send_frame(9, ""));
      pinged = now;
    }
    if (now - checked >= times.check) {
      checked = now;
      auto record = load_host(home, host.id);
      if (record && !*record) {
        push_to_outbox(link, nlohmann::json{{"t", "remove"}});
        stop_link(link);
      } else if (record && (*record)->state != known) {
        known = (*record)->state;
        tell_host_state(host.id, known);
      }
    }
  }
}

}  // namespace halvorix::daemon
