#pragma once
// The facts that state a booked move verdict, made the same way by booking
// (source "live") and by the facts catch-up (source "verdicts"), so that both
// give the same ids and the facts import keeps one copy. They only build
// facts; appending them is the caller's.

#include <string_view>
#include <vector>

#include "core/fact.hpp"
#include "core/move_verdict.hpp"

namespace halvorix::core {

// "green", "config", "infra" or "red" (first that applies): green when the
// verdict is; config when red only by its configuration; red with no checks;
// infra when every outcome is green, reused, standing, not affected or
// judged nothing; else red.
std::string_view verdict_result_word(const MoveVerdict& v);

// Whether a status line ("~ {name}..." or "✗ {name}...") is about the
// check; never a waiting line or a "runs on ... in turn" one.
bool status_line_names(std::string_view name, std::string_view line);

// The "signature" fact of one red check of a verdict
// ("sig:verdict:{repo}:{head}:{at}:{check}"), charged `minutes`: the failure
// is the verdict's result word when that is "config" or "infra", else
// "red"; its text the verdict's lines about the check, then the repro and
// the failed names of each of the check's work items, in item order, joined
// with line feeds (the output excerpt is not read).
Fact red_check_signature_fact(const MoveVerdict& v, std::string_view check, uint64_t minutes,
                              std::string_view source, std::string_view confidence);
// The signature facts of a red verdict's failing reds, in `reds` order: a
// red blocked by another ("~ {check}: blocked: it needs" in its notes) is
// not charged. Each is charged max(1, ceil(secs / 60) / failing reds).
std::vector<Fact> red_signature_facts(const MoveVerdict& v, std::string_view source, std::string_view confidence);

// The push fact ("seen:{repo}:{from}:{head}", only when asked for and
// `seen` is set), the failing reds' signature facts, then the "verdict" fact
// ("verdict:{repo}:{head}:{first 16 bytes of config}:{at}"), with the
// source and confidence given.
std::vector<Fact> move_verdict_facts(const MoveVerdict& v, std::string_view source, std::string_view confidence,
                                     bool with_push);
// The "verdict" fact with source "live", confidence "exact".
Fact live_verdict_fact(const MoveVerdict& v);
// "a later green on the same inputs": the "correction" fact
// ("wrongred:{repo}:{change}:{red's at}") of a red verdict fact contradicted
// by a later green one, then, when the red names a first red check, its
// "wrong_red" signature fact charged the red's minutes.
std::vector<Fact> correction_facts(const Fact& red, const Fact& green, std::string_view source);

}  // namespace halvorix::core
