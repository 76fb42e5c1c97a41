#include "core/verdict_facts.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/move_verdict.hpp"

namespace halvorix::core {

std::string_view verdict_result_word(const MoveVerdict& v) {
  if (v.green) return "green";
  if (red_only_by_config(v)) return "config";
  if (v.checks.empty()) return "red";
  static constexpr std::string_view infra_words[] = {"green", "reused", "standing", "not affected",
                                                     "judged nothing"};
  const bool infra = std::all_of(v.checks.begin(), v.checks.end(), [](const auto& c) {
    return std::find(std::begin(infra_words), std::end(infra_words), c.second) != std::end(infra_words);
  });
  return infra ? "infra" : "red";
}

namespace detail_verdict_facts {

std::string first_bytes(std::string_view text, size_t n) { return std::string(text.substr(0, n)); }

}  // namespace detail_verdict_facts

std::vector<Fact> move_verdict_facts(const MoveVerdict& v, std::string_view source, std::string_view confidence,
                                     bool with_push) {
  std::vector<Fact> out;
  if (with_push && v.seen != 0) {
    Fact push = new_fact("push", v.seen);
    push.id = fmt::format("seen:{}:{}:{}", v.repo, v.from, v.head);
    push.repo = v.repo;
    push.change = v.head;
    push.source = std::string(source);
    push.confidence = std::string(confidence);
    push.data = nlohmann::json{{"branch", v.from}, {"to", v.to}};
    out.push_back(std::move(push));
  }
  Fact f = new_fact("verdict", v.at);
  f.id = fmt::format("verdict:{}:{}:{}:{}", v.repo, v.head, detail_verdict_facts::first_bytes(v.config, 16), v.at);
  f.repo = v.repo;
  f.change = v.head;
  f.actor = "engine";
  f.source = std::string(source);
  f.confidence = std::string(confidence);
  nlohmann::json checks = nlohmann::json::array();
  for (const auto& [name, word] : v.checks) checks.push_back(nlohmann::json::array({name, word}));
  f.data = nlohmann::json{{"result", verdict_result_word(v)},
                          {"secs", v.secs},
                          {"backend", v.backend},
                          {"branch", v.from},
                          {"to", v.to},
                          {"commit", v.commit},
                          {"engine", v.engine},
                          {"config", v.config},
                          {"reds", v.reds},
                          {"checks", std::move(checks)},
                          {"culprit", v.culprit ? nlohmann::json(*v.culprit) : nlohmann::json(nullptr)}};
  out.push_back(std::move(f));
  return out;
}

Fact live_verdict_fact(const MoveVerdict& v) { return move_verdict_facts(v, "live", "exact", false).back(); }

std::vector<Fact> correction_facts(const Fact& red, const Fact& green, std::string_view source) {
  Fact c = new_fact("correction", green.at);
  c.id = fmt::format("wrongred:{}:{}:{}", green.repo, green.change, red.at);
  c.repo = green.repo;
  c.change = green.change;
  c.actor = "engine";
  c.source = std::string(source);
  c.confidence = "inferred";
  auto member = [](const Fact& f, const char* key) {
    return f.data.is_object() && f.data.contains(key) ? f.data.at(key) : nlohmann::json(nullptr);
  };
  c.data = nlohmann::json{{"of_at", red.at},
                          {"red_checks", member(red, "reds")},
                          {"red_engine", member(red, "engine")},
                          {"green_engine", member(green, "engine")},
                          {"how", "a later green on the same inputs"}};
  return {std::move(c)};
}

}  // namespace halvorix::core
