#pragma once
// The keys and small texts the merge train shares with its neighbours: the
// file-safe forms of names in store keys, the keys of the train's records
// (train lists, asked sets, train refs, recipes, train odds), the key of a
// train job, the short form of a commit, the editing of wait texts that carry
// a queue position, a threshold taken from recent values. Stored records are
// found again by these keys, so each comes out byte for byte as here.
//
// Kept elsewhere: `seen_path` and `listed_path` (events/seen_moves.hpp),
// `hold_path` and `mentions_pr` (judging/known_holds.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvorix::daemon {

struct Eta;

// Every character other than ASCII letters, digits, "-", "." and "_" becomes
// one "_" (whatever its width in bytes).
std::string file_safe(std::string_view text);
// The file-safe form of a repo or branch name in the train's keys: the
// cleaned text when every character is an ASCII letter, digit, "-", "." or
// "/"; otherwise the cleaned text, "-" and the first 8 hex digits of the
// SHA-256 of the text (so "a_b" and "a/b" differ).
std::string path_key(std::string_view text);

// "state/train/{repo}/{target}.json" with both path keys.
std::string train_state_key(std::string_view repo, std::string_view target);
// The train list key with its first "state/train/" replaced by `dir`.
std::string train_asked_key(std::string_view repo, std::string_view target);
std::string train_refs_key(std::string_view repo, std::string_view target);
// "state/recipe/{commit}.json".
std::string recipe_key(std::string_view commit);
// "state/train-odds/{repo}/{key}.json" with both path keys.
std::string train_odds_path(std::string_view repo, std::string_view key);
// The same with `file_safe` names, as records were written before: "a_b/c"
// and "a/b_c" shared one. Read only, for a record not yet written anew.
std::string old_train_odds_path(std::string_view repo, std::string_view key);

// "u-" and the first 16 hex digits of the SHA-256 of a, NUL, b, NUL, c, NUL, d.
std::string key_digest4(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
// The first 10 characters (all of a shorter text).
std::string short_sha(std::string_view commit);
// A move's branch and head as a train member: "{from}@{head}".
std::string member_text(std::string_view from, std::string_view head);

// Begins with "Waiting for a machine: " or "waiting on compute".
bool is_compute_wait(std::string_view text);
// The part before the first "; position" (the whole text without one).
std::string_view text_before_position(std::string_view text);
// That part, "; " and the queue position text of the estimate at `now`.
std::string refresh_position_text(std::string_view text, const Eta& eta, uint64_t now);

// With fewer than 3 values the default; else the larger of the floor and
// twice the nearest-rank 90th percentile (saturating).
uint64_t doubled_p90(std::span<const uint64_t> values, uint64_t fallback, uint64_t floor);

}  // namespace halvorix::daemon
