#include "daemon/release/unshipped_model.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/service/jobs/queue_eta.hpp"
#include "daemon/service/train/move_texts.hpp"
#include "daemon/service_routines.hpp"

namespace halvorix::daemon {

namespace detail_unshipped_model {

using json = nlohmann::json;

constexpr std::array<std::string_view, 5> kStages{"unjudged", "green", "red", "promoting", "releasing"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLabels{{
    {"unjudged", "Not checked yet"},
    {"green", "Passed, waiting to merge"},
    {"red", "Failing or in conflict"},
    {"promoting", "Merged, not promoted yet"},
    {"releasing", "On the release branch, not live"},
}};
constexpr std::string_view kNoAgentHost = "waiting for an agent: none attached";
constexpr double kZ = 1.2816;
constexpr uint64_t kFewestAdvances = 3;

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

int64_t round_half_away(double x) { return static_cast<int64_t>(x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5)); }

double one_decimal(double x) { return static_cast<double>(round_half_away(x * 10)) / 10; }

std::optional<std::string> stage_of(const MoveView& move) {
  const std::string_view on = move.wait ? std::string_view(move.wait->on) : std::string_view();
  const std::string_view s = move.state;
  if (s == "red" || s == "conflict") return "red";
  if (s == "green") return "green";
  if (s == "waiting") return on == "landing" ? "green" : "unjudged";
  if (s == "blocked") return on == "target" ? "red" : "unjudged";
  if (s == "error" || s == "queued" || s == "paused" || s == "judging" || s == "opening") return "unjudged";
  return std::nullopt;
}

size_t stage_rank(std::string_view stage) {
  for (size_t i = 0; i < kStages.size(); ++i)
    if (kStages[i] == stage) return i;
  return kStages.size();
}

// The rate written with no decimals from 10 on, else one, ".0" dropped.
std::string rate_text(double per_hour) {
  std::string t = per_hour >= 10 ? fmt::format("{}", round_half_away(per_hour)) : fmt::format("{:.1f}", per_hour);
  if (t.ends_with(".0")) t.resize(t.size() - 2);
  return t + "/h";
}

struct Leg {
  std::string stage, line;
  std::optional<double> p50, p90;  // hours
  double work = 0;
  std::optional<RateStats> rate;
  bool parallel = false;
};

json secs_or_null(std::optional<double> hours) {
  if (!hours) return nullptr;
  return round_half_away(*hours * 3600);
}

void add_rate_leg(std::vector<std::string>& missing, std::vector<Leg>& legs, std::string_view stage,
                  const RateStats& rate, const std::string& text, std::string_view verb, double work) {
  if (work <= 0) return;
  Leg leg{std::string(stage), {}, std::nullopt, std::nullopt, work, rate, true};
  if (!rate.measured) {
    missing.push_back(fmt::format("{}: none {} in the window's facts, so its time is not told", stage, verb));
    leg.line = fmt::format("{}: {}; no rate measured, so not told", stage, text);
    leg.rate.reset();
  } else {
    const double p50 = work / rate.per_hour;
    const double zs = kZ * rate.spread;
    const double x = (zs + std::sqrt(zs * zs + 4 * rate.per_hour * work)) / (2 * rate.per_hour);
    leg.p50 = p50;
    leg.p90 = std::max(x * x, p50);
    leg.line = fmt::format("{}: {}, {} at {} → ~{}", stage, text, verb, rate_text(rate.per_hour),
                           short_duration_text(static_cast<uint64_t>(round_half_away(p50 * 3600))));
  }
  legs.push_back(std::move(leg));
}

std::string waiting_words(const std::vector<const UnshippedItem*>& items) {
  std::map<std::string, uint64_t> counts;
  for (const auto* item : items)
    if (item->blocks.turn) ++counts[item->blocks.turn->who];
  std::string best;
  uint64_t most = 0;
  for (const auto& [who, n] : counts)
    if (n >= most) best = who, most = n;
  if (best == "agent") return "waiting on agents";
  if (best == "person") return "waiting on people";
  if (best == "author") return "waiting on their authors";
  if (best == "engine") return "waiting on Halvorix";
  if (best == "target") return "waiting on their target's fix";
  return "waiting";
}

RateStats rate_of(const std::vector<uint64_t>& counts) {
  RateStats r;
  r.busy_hours = counts.size();
  for (uint64_t c : counts) r.count += c;
  r.measured = r.count > 0;
  if (!r.measured) return r;
  r.per_hour = static_cast<double>(r.count) / static_cast<double>(r.busy_hours);
  double sq = 0;
  for (uint64_t c : counts) sq += (static_cast<double>(c) - r.per_hour) * (static_cast<double>(c) - r.per_hour);
  r.spread = std::sqrt(sq / static_cast<double>(r.busy_hours));
  return r;
}

const json* oldest_of(const json& items) {
  const json* best = nullptr;
  uint64_t age = 0;
  for (const auto& item : items) {
    auto it = item.find("age_secs");
    if (it == item.end() || !it->is_number_unsigned()) continue;
    if (!best || it->get<uint64_t>() >= age) best = &item, age = it->get<uint64_t>();
  }
  return best;
}

}  // namespace detail_unshipped_model

nlohmann::json unshipped_item_json(const UnshippedItem& item) {
  nlohmann::json out{{"stage", item.stage}, {"repo", item.repo}, {"branch", item.branch}, {"to", item.to},
                     {"head", item.head},   {"state", item.state}};
  if (item.change) out["change"] = *item.change;
  if (item.url) out["url"] = *item.url;
  if (item.since) out["since"] = *item.since;
  if (item.age_secs) out["age_secs"] = *item.age_secs;
  nlohmann::json blocks{{"kind", item.blocks.kind}, {"why", item.blocks.why}};
  if (const auto& t = item.blocks.turn) {
    nlohmann::json turn{{"who", t->who}, {"why", t->why}};
    if (t->name) turn["name"] = *t->name;
    blocks["turn"] = std::move(turn);
  }
  out["blocks"] = std::move(blocks);
  return out;
}

std::string short_duration_text(uint64_t secs) {
  if (secs < 90) return fmt::format("{} s", secs);
  if (secs < 5400) return fmt::format("{} min", (secs + 30) / 60);
  if (secs < 172'800) return fmt::format("{:.1f} h", static_cast<double>(secs) / 3600);
  return fmt::format("{:.1f} d", static_cast<double>(secs) / 86400);
}

UnshippedTurn whose_turn(const std::optional<Work>& work, const std::vector<config::Rung>& ladder, bool conflict,
                         bool no_agent_host, uint64_t now) {
  namespace d = detail_unshipped_model;
  if (!work) {
    if (conflict) return {"engine", std::nullopt, "Halvorix is resolving it; no work item has gone out yet"};
    return {"author", std::nullopt, "its author's: no work item went out for it"};
  }
  if (work->pushed) return {"engine", std::nullopt, "a fix was pushed; Halvorix tests it next"};
  const uint64_t attempts = work->attempts.size();
  const uint64_t step = attempts + 1;
  if (work->claimed_by) {
    const std::string note =
        work->claimed_at ? fmt::format(", claimed {} ago", short_duration_text(d::since(now, *work->claimed_at))) : "";
    return {"agent", *work->claimed_by,
            fmt::format("agent {} has it (escalation step {} of {}){}", *work->claimed_by, step, ladder.size(), note)};
  }
  const uint64_t index = attempts > work->handed_back ? attempts - work->handed_back : 0;
  if (index >= ladder.size())
    return {"person", std::nullopt,
            fmt::format("the repo's owner: all {} escalation steps are spent", ladder.size())};
  const config::Rung& rung = ladder[index];
  if (rung.owner)
    return {"person", std::nullopt,
            fmt::format("a person's: escalation step {} of {} (`{}`) is the owner's", step, ladder.size(), rung.name)};
  const std::string to = rung.agent ? "agent " + *rung.agent : std::string("its author's agent");
  return {"agent", rung.agent,
          fmt::format("out to {}, escalation step {} of {} (`{}`), unclaimed for {}{}", to, step, ladder.size(),
                      rung.name, short_duration_text(d::since(now, work->at)),
                      no_agent_host ? "; no agent host is attached" : "")};
}

std::optional<UnshippedItem> item_from_move(const MoveView& move, bool excluded, const std::optional<Work>& work,
                                            const std::vector<config::Rung>& ladder, bool no_agent_host,
                                            std::optional<uint64_t> head_time, std::optional<uint64_t> state_time,
                                            uint64_t now) {
  namespace d = detail_unshipped_model;
  if (excluded) return std::nullopt;
  auto stage = d::stage_of(move);
  if (!stage) return std::nullopt;
  UnshippedItem item;
  item.stage = *stage;
  item.repo = move.repo;
  item.branch = move.from;
  item.to = move.to;
  item.change = move.change;
  item.head = move.head.value_or("");
  item.url = move.url;
  item.state = move.state;
  // In words: the recipe of a tested commit (its merges and the commands that
  // rebuild it) is the move page's and the API's, not a reason.
  std::string text = !move.why.empty() ? without_recipe_note(move.why)
                     : (move.wait && !move.wait->detail.empty()) ? move.wait->detail
                                                                  : move.state;
  if (move.eta && text.find("position ") == std::string::npos) {
    QueueEta eta;
    eta.position = move.eta->position;
    eta.of = move.eta->of;
    eta.start_known = move.eta->start.has_value();
    eta.start = move.eta->start.value_or(0);
    eta.verdict_known = move.eta->verdict.has_value();
    eta.verdict_at = move.eta->verdict.value_or(0);
    text += "; " + queue_position_text(eta, now);
  }
  std::optional<Work> current;
  if (work && work->head == item.head) current = work;
  const std::string_view on = move.wait ? std::string_view(move.wait->on) : std::string_view();
  item.blocks.why = text;
  if (move.state == "red") {
    item.blocks.kind = "red";
    item.blocks.turn = whose_turn(current, ladder, false, no_agent_host, now);
  } else if (move.state == "conflict") {
    item.blocks.kind = "conflict";
    item.blocks.turn = whose_turn(current, ladder, true, no_agent_host, now);
  } else if (on == "target") {
    item.blocks.kind = "red";
    item.blocks.turn = UnshippedTurn{"target", std::nullopt,
                                     fmt::format("{} is red: whoever fixes {} frees it", move.to, move.to)};
  } else if (on == "compute") {
    item.blocks.kind = "capacity";
  } else if (on == "conflict" || on == "ahead") {
    item.blocks.kind = "conflict";
  } else if (on == "red") {
    item.blocks.kind = "red";
  } else {
    item.blocks.kind = "wait";
  }
  item.since = head_time ? head_time : state_time;
  if (item.since) item.age_secs = d::since(now, *item.since);
  return item;
}

// ---- throughput ---------------------------------------------------------------

std::vector<uint64_t> busy_hour_counts(const std::vector<std::pair<uint64_t, uint64_t>>& intervals,
                                       const std::vector<uint64_t>& events, uint64_t from, uint64_t to) {
  std::map<uint64_t, uint64_t> hours;
  if (to > from)
    for (auto [start, end] : intervals) {
      const uint64_t s = std::max(start, from), e = std::min(end, to - 1);
      if (s > e) continue;
      for (uint64_t h = s / 3600; h <= e / 3600; ++h) hours.try_emplace(h, 0);
    }
  for (uint64_t t : events)
    if (t >= from && t < to) ++hours[t / 3600];
  std::vector<uint64_t> out;
  for (const auto& [h, n] : hours) out.push_back(n);
  return out;
}

Throughput measure_throughput(const std::vector<core::Fact>& facts, const std::vector<std::string>& promotion_branches,
                              uint64_t from, uint64_t to) {
  namespace d = detail_unshipped_model;
  std::vector<const core::Fact*> sorted;
  for (const auto& f : facts) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const core::Fact* a, const core::Fact* b) {
    return std::tie(a->at, a->id) < std::tie(b->at, b->id);
  });
  const std::set<std::string> promotion(promotion_branches.begin(), promotion_branches.end());
  using Key = std::pair<std::string, std::string>;
  std::map<Key, uint64_t> pushed, green_at;
  std::set<Key> judged_once;
  std::vector<std::pair<uint64_t, uint64_t>> judging, landing;
  std::vector<uint64_t> verdict_times, landed_times;
  uint64_t reds = 0, greens = 0;
  for (const core::Fact* f : sorted) {
    const Key key{f->repo, f->change};
    if (f->kind == "push") {
      pushed.try_emplace(key, f->at);
    } else if (f->kind == "verdict") {
      verdict_times.push_back(f->at);
      if (judged_once.insert(key).second)
        if (auto p = pushed.find(key); p != pushed.end()) judging.emplace_back(p->second, f->at);
      const std::string result = core::fact_data_str(*f, "result");
      if (result == "red") ++reds;
      else if (result == "green") {
        ++greens;
        green_at.try_emplace(key, f->at);
      }
    } else if (f->kind == "landed") {
      if (promotion.contains(core::fact_data_str(*f, "branch"))) continue;
      landed_times.push_back(f->at);
      if (auto g = green_at.find(key); g != green_at.end()) landing.emplace_back(g->second, f->at);
    }
  }
  const auto clearing = [&](std::string_view kind, std::vector<std::pair<uint64_t, uint64_t>>& pairs,
                            std::vector<uint64_t>& cleared) {
    for (size_t i = 0; i < sorted.size(); ++i) {
      const core::Fact& f = *sorted[i];
      if (f.kind != kind) continue;
      const std::string branch = core::fact_data_str(f, "branch");
      for (size_t j = i + 1; j < sorted.size(); ++j) {
        const core::Fact& g = *sorted[j];
        if ((g.kind != "landed" && g.kind != "verdict") || g.repo != f.repo || g.change == f.change ||
            core::fact_data_str(g, "branch") != branch)
          continue;
        pairs.emplace_back(f.at, g.at);
        cleared.push_back(g.at);
        break;
      }
    }
  };
  std::vector<std::pair<uint64_t, uint64_t>> kick_pairs, conflict_pairs;
  std::vector<uint64_t> kick_cleared, conflict_cleared;
  clearing("kickback", kick_pairs, kick_cleared);
  clearing("conflict", conflict_pairs, conflict_cleared);
  Throughput t;
  t.judgements = d::rate_of(busy_hour_counts(judging, verdict_times, from, to));
  t.landings = d::rate_of(busy_hour_counts(landing, landed_times, from, to));
  t.kickbacks = d::rate_of(busy_hour_counts(kick_pairs, kick_cleared, from, to));
  t.conflicts = d::rate_of(busy_hour_counts(conflict_pairs, conflict_cleared, from, to));
  t.judged = reds + greens;
  t.red_measured = t.judged > 0;
  if (t.red_measured) t.red_rate = static_cast<double>(reds) / static_cast<double>(t.judged);
  return t;
}

// ---- the drain ----------------------------------------------------------------

std::optional<uint64_t> unshipped_percentile(std::vector<uint64_t> samples, uint64_t percent) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const uint64_t n = samples.size();
  const uint64_t rank = std::clamp<uint64_t>((percent * n + 99) / 100, 1, n);
  return samples[rank - 1];
}

nlohmann::json repo_drain(const RepoUnshipped& repo) {
  namespace d = detail_unshipped_model;
  uint64_t U = 0, G = 0, P = 0, L = 0;
  std::vector<const UnshippedItem*> reds, conflicts;
  for (const auto& item : repo.items) {
    if (item.stage == "unjudged") ++U;
    else if (item.stage == "green") ++G;
    else if (item.stage == "promoting") ++P;
    else if (item.stage == "releasing") ++L;
    else if (item.stage == "red") (item.blocks.kind == "conflict" ? conflicts : reds).push_back(&item);
  }
  const uint64_t R = reds.size(), C = conflicts.size();
  const double pending = static_cast<double>(U + R + C);
  const uint64_t to_land = U + G + R + C;
  std::vector<std::string> missing = repo.missing;
  double rate = 0;
  if (repo.throughput.red_measured) rate = std::min(repo.throughput.red_rate, 0.9);
  else if (pending > 0) missing.push_back("red rate: no check result measured in the window, so no rejudges are counted");
  const double rejudges = pending * rate / (1 - rate);
  std::vector<d::Leg> legs;
  const std::string expected =
      rejudges >= 0.5 ? fmt::format(" (+{} expected from the red rate)", d::round_half_away(rejudges)) : "";
  d::add_rate_leg(missing, legs, "reds", repo.throughput.kickbacks,
                  fmt::format("{} {}{}", R, d::waiting_words(reds), expected), "fixed", static_cast<double>(R) + rejudges);
  d::add_rate_leg(missing, legs, "conflicts", repo.throughput.conflicts,
                  fmt::format("{} {}", C, d::waiting_words(conflicts)), "cleared", static_cast<double>(C));
  const double judge_work = pending / (1 - rate);
  d::add_rate_leg(missing, legs, "judging", repo.throughput.judgements,
                  fmt::format("{} to judge{}", d::round_half_away(judge_work),
                              rate > 0 ? fmt::format(" (with {}% red, rejudged)", d::round_half_away(rate * 100)) : ""),
                  "judged", judge_work);
  d::add_rate_leg(missing, legs, "landing", repo.throughput.landings, fmt::format("{} to land", to_land), "landed",
                  static_cast<double>(to_land));
  std::optional<std::pair<std::string, std::string>> hold;
  if (to_land > 0 || P > 0)
    for (const Hop& hop : repo.hops) {
      if (hop.held && !hold) hold.emplace(fmt::format("promotion {} → {}", hop.from, hop.to), *hop.held);
      d::Leg leg{"promotion", {}, std::nullopt, std::nullopt, 0, std::nullopt, false};
      if (hop.samples.size() < d::kFewestAdvances) {
        missing.push_back(fmt::format("{} → {}: {} has advanced fewer than {} times, so the hop's time is not told",
                                      hop.from, hop.to, hop.to, d::kFewestAdvances));
        leg.line = fmt::format("promotion {} → {}: not measured", hop.from, hop.to);
      } else {
        const uint64_t p50 = *unshipped_percentile(hop.samples, 50), p90 = *unshipped_percentile(hop.samples, 90);
        leg.p50 = static_cast<double>(p50) / 3600;
        leg.p90 = static_cast<double>(p90) / 3600;
        leg.line = fmt::format("promotion {} → {}: {} advances every ~{} (p50)", hop.from, hop.to, hop.to,
                               short_duration_text(p50));
      }
      legs.push_back(std::move(leg));
    }
  if (repo.release && (to_land > 0 || P + L > 0)) {
    if (repo.release->held && !hold) hold.emplace("release", *repo.release->held);
    d::Leg leg{"release", {}, std::nullopt, std::nullopt, 0, std::nullopt, false};
    if (repo.release->samples.empty()) {
      missing.push_back("release: no merged-to-live time measured, so not told");
      leg.line = "release: not measured";
    } else {
      const uint64_t p50 = *unshipped_percentile(repo.release->samples, 50);
      leg.p50 = static_cast<double>(p50) / 3600;
      leg.p90 = static_cast<double>(*unshipped_percentile(repo.release->samples, 90)) / 3600;
      leg.line = fmt::format("release: merged to live ~{} (p50)", short_duration_text(p50));
    }
    legs.push_back(std::move(leg));
  }
  const bool told = !hold && !legs.empty();
  double p50 = 0, p90 = 0, par50 = 0, par90 = 0;
  for (const auto& leg : legs) {
    if (leg.parallel) {
      if (leg.p50) par50 = std::max(par50, *leg.p50);
      if (leg.p90) par90 = std::max(par90, *leg.p90);
    } else {
      if (leg.p50) p50 += *leg.p50;
      if (leg.p90) p90 += *leg.p90;
    }
  }
  p50 += par50;
  p90 += par90;
  nlohmann::json bottleneck = nullptr;
  if (hold) {
    bottleneck = {{"stage", hold->first},
                  {"held", true},
                  {"line", fmt::format("{}: held: {}; no time until it is fixed", hold->first, hold->second)}};
  } else {
    const d::Leg* best = nullptr;
    for (const auto& leg : legs)
      if (leg.p50 && (!best || *leg.p50 > *best->p50)) best = &leg;
    if (best) bottleneck = {{"stage", best->stage}, {"held", false}, {"line", best->line}};
  }
  nlohmann::json leg_list = nlohmann::json::array();
  for (const auto& leg : legs) {
    const bool rated = leg.rate && leg.rate->measured;
    leg_list.push_back(drain_row({leg.stage, leg.work, rated ? std::optional(leg.rate->per_hour) : std::nullopt,
                                  rated ? std::optional<uint64_t>(leg.rate->busy_hours) : std::nullopt, leg.p50,
                                  leg.p90, leg.line}));
  }
  return nlohmann::json{{"told", told},
                        {"empty", repo.items.empty()},
                        {"p50_secs", told ? d::secs_or_null(p50) : nlohmann::json(nullptr)},
                        {"p90_secs", told ? d::secs_or_null(p90) : nlohmann::json(nullptr)},
                        {"lower_bound", told && !missing.empty()},
                        {"bottleneck", std::move(bottleneck)},
                        {"red_rate", repo.throughput.red_measured ? nlohmann::json(repo.throughput.red_rate)
                                                                  : nlohmann::json(nullptr)},
                        {"legs", std::move(leg_list)},
                        {"missing", missing}};
}

// ---- the answers --------------------------------------------------------------

nlohmann::json stage_counts(const std::vector<UnshippedItem>& items) {
  namespace d = detail_unshipped_model;
  nlohmann::json out = nlohmann::json::object();
  for (auto s : d::kStages) out[std::string(s)] = 0;
  for (const auto& item : items)
    if (auto it = out.find(item.stage); it != out.end()) *it = it->get<uint64_t>() + 1;
  return out;
}

nlohmann::json combine_drains(const std::vector<nlohmann::json>& estimates) {
  std::vector<const nlohmann::json*> kept;
  for (const auto& e : estimates) {
    auto it = e.find("empty");
    if (it != e.end() && it->is_boolean() && it->get<bool>()) continue;
    kept.push_back(&e);
  }
  if (kept.empty())
    return nlohmann::json{{"told", true},         {"empty", true},         {"p50_secs", 0},
                          {"p90_secs", 0},        {"lower_bound", false}, {"bottleneck", nullptr},
                          {"missing", nlohmann::json::array()}};
  const auto flag = [](const nlohmann::json& e, std::string_view key) {
    auto it = e.find(key);
    return it != e.end() && it->is_boolean() && it->get<bool>();
  };
  const auto num = [](const nlohmann::json& e, std::string_view key) -> std::optional<uint64_t> {
    auto it = e.find(key);
    if (it == e.end() || !it->is_number() || it->get<double>() < 0) return std::nullopt;
    return it->is_number_integer() ? it->get<uint64_t>() : static_cast<uint64_t>(std::llround(it->get<double>()));
  };
  bool told = true, lower = false;
  std::optional<uint64_t> p50, p90;
  const nlohmann::json* held = nullptr;
  const nlohmann::json* slowest = nullptr;
  uint64_t slowest_p50 = 0;
  nlohmann::json missing = nlohmann::json::array();
  for (const auto* e : kept) {
    told = told && flag(*e, "told");
    lower = lower || flag(*e, "lower_bound");
    if (auto v = num(*e, "p50_secs")) p50 = std::max(p50.value_or(0), *v);
    if (auto v = num(*e, "p90_secs")) p90 = std::max(p90.value_or(0), *v);
    if (auto b = e->find("bottleneck"); !held && b != e->end() && b->is_object() && flag(*b, "held")) held = &*b;
    const uint64_t mine = num(*e, "p50_secs").value_or(0);
    if (!slowest || mine >= slowest_p50) slowest = e, slowest_p50 = mine;
    if (auto m = e->find("missing"); m != e->end() && m->is_array())
      for (const auto& line : *m) missing.push_back(line);
  }
  nlohmann::json bottleneck = nullptr;
  if (held) bottleneck = *held;
  else if (auto b = slowest->find("bottleneck"); b != slowest->end()) bottleneck = *b;
  return nlohmann::json{{"told", told},
                        {"empty", false},
                        {"p50_secs", told && p50 ? nlohmann::json(*p50) : nlohmann::json(nullptr)},
                        {"p90_secs", told && p90 ? nlohmann::json(*p90) : nlohmann::json(nullptr)},
                        {"lower_bound", told && lower},
                        {"bottleneck", std::move(bottleneck)},
                        {"missing", std::move(missing)}};
}

nlohmann::json tenant_unshipped_answer(std::vector<RepoUnshipped> repos, uint64_t hours, uint64_t now) {
  namespace d = detail_unshipped_model;
  nlohmann::json per_repo = nlohmann::json::object();
  nlohmann::json all_items = nlohmann::json::array();
  std::vector<UnshippedItem> every;
  std::vector<nlohmann::json> estimates;
  for (auto& repo : repos) {
    std::stable_sort(repo.items.begin(), repo.items.end(), [](const UnshippedItem& a, const UnshippedItem& b) {
      const size_t ra = d::stage_rank(a.stage), rb = d::stage_rank(b.stage);
      if (ra != rb) return ra < rb;
      if (a.age_secs.has_value() != b.age_secs.has_value()) return a.age_secs.has_value();
      return a.age_secs && *a.age_secs > *b.age_secs;
    });
    nlohmann::json eta = repo_drain(repo);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : repo.items) items.push_back(unshipped_item_json(item));
    const nlohmann::json* oldest = d::oldest_of(items);
    for (const auto& item : items) all_items.push_back(item);
    every.insert(every.end(), repo.items.begin(), repo.items.end());
    per_repo[repo.repo] = {{"total", repo.items.size()},
                           {"stages", stage_counts(repo.items)},
                           {"oldest", oldest ? *oldest : nlohmann::json(nullptr)},
                           {"eta", eta},
                           {"items", std::move(items)}};
    estimates.push_back(std::move(eta));
  }
  const nlohmann::json* oldest = d::oldest_of(all_items);
  return nlohmann::json{{"at", now},
                        {"window_hours", hours},
                        {"total", every.size()},
                        {"stages", stage_counts(every)},
                        {"labels", unshipped_stage_legend()},
                        {"oldest", oldest ? *oldest : nlohmann::json(nullptr)},
                        {"eta", combine_drains(estimates)},
                        {"repos", std::move(per_repo)}};
}

nlohmann::json unshipped_stage_legend() {
  nlohmann::json labels = nlohmann::json::array();
  for (const auto& [stage, label] : detail_unshipped_model::kLabels)
    labels.push_back({{"stage", stage}, {"label", label}});
  return labels;
}

nlohmann::json drain_row(const DrainRowInput& in) {
  namespace d = detail_unshipped_model;
  auto figure = [](double x) { return std::isfinite(x) ? nlohmann::json(d::one_decimal(x)) : nlohmann::json(nullptr); };
  auto secs = [](std::optional<double> hours) {
    return hours && std::isfinite(*hours) ? d::secs_or_null(hours) : nlohmann::json(nullptr);
  };
  const bool rated = in.per_hour && in.busy_hours;
  return nlohmann::json{{"busy_hours", rated ? nlohmann::json(*in.busy_hours) : nlohmann::json(nullptr)},
                        {"line", in.line},
                        {"p50_secs", secs(in.p50_hours)},
                        {"p90_secs", secs(in.p90_hours)},
                        {"per_hour", rated ? figure(*in.per_hour) : nlohmann::json(nullptr)},
                        {"stage", in.stage},
                        {"work", figure(in.work)}};
}

nlohmann::json install_unshipped_answer(const std::vector<std::pair<std::string, nlohmann::json>>& tenants,
                                        uint64_t hours, uint64_t now) {
  namespace d = detail_unshipped_model;
  uint64_t total = 0;
  nlohmann::json stages = nlohmann::json::object();
  for (auto s : d::kStages) stages[std::string(s)] = 0;
  std::vector<const nlohmann::json*> answers;
  std::vector<nlohmann::json> etas;
  nlohmann::json by_tenant = nlohmann::json::object();
  for (const auto& [name, answer] : tenants) {
    if (auto t = answer.find("total"); t != answer.end() && t->is_number_unsigned()) total += t->get<uint64_t>();
    if (auto s = answer.find("stages"); s != answer.end() && s->is_object())
      for (auto stage : d::kStages)
        if (auto c = s->find(stage); c != s->end() && c->is_number_unsigned())
          stages[std::string(stage)] = stages[std::string(stage)].get<uint64_t>() + c->get<uint64_t>();
    answers.push_back(&answer);
    // A tenant that tells no estimate is not an empty one: it stays, as null.
    const auto e = answer.find("eta");
    etas.push_back(e != answer.end() ? *e : nlohmann::json(nullptr));
    by_tenant[name] = answer;
  }
  // The oldest change of all, with the tenant it is in.
  nlohmann::json oldest_json = nullptr;
  if (const nlohmann::json* oldest = oldest_item(answers)) {
    oldest_json = oldest->at("oldest");
    oldest_json["tenant"] = tenants[static_cast<size_t>(std::find(answers.begin(), answers.end(), oldest) - answers.begin())].first;
  }
  return nlohmann::json{{"at", now},          {"window_hours", hours},          {"total", total},
                        {"stages", stages},   {"labels", unshipped_stage_legend()},    {"oldest", std::move(oldest_json)},
                        {"eta", combine_drains(etas)}, {"tenant_count", tenants.size()}, {"tenants", std::move(by_tenant)}};
}

}  // namespace halvorix::daemon
