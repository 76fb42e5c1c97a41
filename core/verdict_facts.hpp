#pragma once
// The facts that state a booked move verdict, made the same way by booking
// (source "live") and by the facts catch-up (source "verdicts"), so that both
// give the same ids and the facts import keeps one copy. They only build
// facts; appending them is the caller's.
//
// The failure signatures of a verdict's failing reds (and of a wrong red)
// come with the failure fingerprints of the facts log; until then these
// builders make the push, verdict and correction facts alone.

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

// The push fact ("seen:{repo}:{from}:{head}", only when asked for and
// `seen` is set), then the "verdict" fact
// ("verdict:{repo}:{head}:{first 16 bytes of config}:{at}"), with the
// source and confidence given.
std::vector<Fact> move_verdict_facts(const MoveVerdict& v, std::string_view source, std::string_view confidence,
                                     bool with_push);
// The "verdict" fact with source "live", confidence "exact".
Fact live_verdict_fact(const MoveVerdict& v);
// "a later green on the same inputs": the "correction" fact
// ("wrongred:{repo}:{change}:{red's at}") of a red verdict fact contradicted
// by a later green one.
std::vector<Fact> correction_facts(const Fact& red, const Fact& green, std::string_view source);

}  // namespace halvorix::core
