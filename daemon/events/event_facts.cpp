/*
 * Turns one feed event into the fact records kept about it. The event's kind picks the path:
 * stalls, pauses and alarms become alarm facts, work items become kickback or conflict facts, and
 * other kinds give an empty list. Ids and signature keys are built from the event's own fields
 * alone, so converting the same event again gives the same ones. Where a signature fact is due, it
 * is pushed before the main fact.
 */
#include "daemon/events/event_facts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/failure_classify.hpp"

namespace halvorix::daemon::events {

namespace detail_event_facts {

using json = nlohmann::json;

json member(const json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? json(nullptr) : *it;
}

// A number or other non-string value reads as empty text, where a plain get would throw.
std::string text_member(const json& data, std::string_view key) {
  const json v = member(data, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace detail_event_facts

std::string conflict_signature_key(std::string_view repo, std::string_view head, std::string_view to) {
  return fmt::format("conflict:{}:{}:{}", repo, head, to);
}

std::vector<core::Fact> event_facts(const FeedEvent& e) {
  using namespace detail_event_facts;
  std::vector<core::Fact> out;
  const bool alarm = e.kind == "stall" || e.kind == "pause" || e.kind == "alarm";
  if (!alarm && e.kind != "work_item") return out;
  // The sequence starts again with every service: two starts within one
  // second would name different events alike without the feed's run.
  const std::string event_key = e.run.empty() ? fmt::format("event:{}:{}:{}", e.tenant, e.at, e.seq)
                                              : fmt::format("event:{}:{}:{}.{}", e.tenant, e.at, e.seq, e.run);
  // The event's own kind stays "work_item" for a rebase; only the payload's "kind" tells it apart.
  const bool rebase = e.kind == "work_item" && text_member(e.data, "kind") == "rebase";
  // A stall in another state than "raised" skips the signature and yields just its alarm fact.
  if (e.kind == "stall" && e.state == "raised") {
    core::FailureInput in;
    in.kind = "stall";
    in.check = text_member(e.data, "alarm");
    in.text = e.detail;
    in.subject = e.from;
    out.push_back(core::failure_signature_fact(event_key, e.at, "", "", in, 0));
  }
  // Keyed by repo, head and target instead of the event, so repeated events for one conflict share
  // a key: repo "a", head "h1", to "main" gives "conflict:a:h1:main".
  if (rebase) {
    const std::string head = text_member(e.data, "head");
    const std::string to = text_member(e.data, "to");
    core::FailureInput in;
    in.kind = "conflict";
    in.check = to;
    in.text = e.detail;
    if (const json items = member(e.data, "items"); items.is_array())
      for (const json& item : items)
        if (item.is_string()) in.paths.push_back(item.get<std::string>());
    in.subject = e.from;
    out.push_back(core::failure_signature_fact(conflict_signature_key(e.repo, head, to), e.at, e.repo, head, in, 0));
  }
  core::Fact f = core::new_fact(alarm ? "alarm" : "kickback", e.at);
  // Tenant "t", at 50, seq 3 and run "r" give "event:t:50:3.r"; with an empty run the id ends at
  // "3".
  f.id = event_key;
  f.source = "live";
  f.confidence = "exact";
  if (alarm) {
    f.actor = "engine";
    f.data = json{{"name", member(e.data, "alarm")},
                  {"subject", member(e.data, "subject")},
                  {"state", e.state},
                  {"detail", e.detail}};
  } else {
    if (rebase) f.kind = "conflict";
    f.repo = e.repo;
    f.change = text_member(e.data, "head");
    // A missing or non-string author becomes "engine", but an empty string is kept as it is.
    f.actor = member(e.data, "author").is_string() ? text_member(e.data, "author") : "engine";
    f.data = json{{"branch", e.from}, {"detail", e.detail}, {"rung", member(e.data, "rung")}};
  }
  out.push_back(std::move(f));
  return out;
}

}  // namespace halvorix::daemon::events
