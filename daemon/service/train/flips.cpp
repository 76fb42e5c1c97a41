/*
 * Keeps a record per repo and branch of the head at which a change was turned draft, measures how
 * long such flips last, and decides whether a draft holds its place in the train. note_draft_state
 * opens and ends the records in service.flips and appends finished durations to the repo's file;
 * the other record functions read or amend them under the same guard. read_flips and flip_p90 turn
 * the file into the usual wait that decide_draft weighs against the states of the batches.
 */
#include "daemon/service/train/flips.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/service.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_flips {

bool judging_like(uint8_t state) { return state == 3 || state == 4 || state == 6; }

// A number in its shortest decimal form: a whole number without a fraction.
std::string shortest_number(double secs) {
  // Below 9e15, which is under 2^53, a double holds whole numbers exactly, so the cast to int64_t
  // neither overflows nor loses a digit.
  if (std::isfinite(secs) && secs == std::floor(secs) && std::fabs(secs) < 9e15)
    return fmt::format("{}", static_cast<int64_t>(secs));
  return fmt::format("{}", secs);
}

}  // namespace detail_flips

std::string flips_key(std::string_view repo) {
  return fmt::format("flips/{}.jsonl", halvorix::store::repo_record_dir(repo));
}

Status append_flip(const seam::TenantStore& store, std::string_view repo, double secs) {
  return seam::store_append(store, flips_key(repo), detail_flips::shortest_number(secs));
}

std::vector<double> read_flips(const seam::TenantStore& store, std::string_view repo) {
  std::vector<double> out;
  auto bytes = seam::store_read(store, flips_key(repo));
  // A failed read and an absent file both give an empty list, which flip_p90 answers with none.
  if (!bytes || !*bytes) return out;
  for (std::string_view line : core::output_lines(**bytes, false)) {
    const std::string trimmed(base::trim_unicode_space(line));
    if (trimmed.empty()) continue;
    char* end = nullptr;
    const double v = std::strtod(trimmed.c_str(), &end);
    // The whole line must be read as a number, so "12x" is passed over, as are "inf" and "nan",
    // which strtod accepts.
    if (end && *end == '\0' && std::isfinite(v)) out.push_back(v);
  }
  return out;
}

void note_draft_state(TenantService& service, std::string_view repo, std::string_view branch,
                      std::string_view head, bool draft, bool in_train) {
  const std::pair<std::string, std::string> key{std::string(repo), std::string(branch)};
  std::optional<FlipRecord> gone;
  {
    // Nothing to write: a draft at the head noted, or no record to end.
    auto seen = service.flips.read();
    auto it = seen->find(key);
    if (draft ? it != seen->end() && it->second.head == head : it == seen->end()) return;
  }
  // The stamp of what is written.
  const uint64_t now = service.now_secs();
  {
    // The record is looked up again because another call may have changed it between the read
    // above and this lock.
    auto flips = service.flips.lock();
    auto it = flips->find(key);
    if (draft) {
      // A draft already noted at this head keeps its first turned_at and in_train; a new head
      // replaces the record, which restarts the clock and clears the drop text.
      if (it != flips->end() && it->second.head == head) return;
      (*flips)[key] = FlipRecord{std::string(head), std::nullopt, now, in_train};
      return;
    }
    if (it == flips->end()) return;
    // Copied out before the erase, so that the append to the store below runs after the lock is
    // released.
    gone = it->second;
    flips->erase(it);
  }
  // Only a flip that began in the train and ended at the same head is measured; a change marked
  // ready at another head ends its record without a duration.
  if (gone->in_train && gone->head == head) {
    // The subtraction is unsigned, so a clock that went back gives 0 instead of a huge duration.
    const uint64_t secs = now > gone->turned_at ? now - gone->turned_at : 0;
    (void)append_flip(service.tenant_store(), repo, static_cast<double>(secs));
  }
}

std::optional<std::string> flip_drop_text(TenantService& service, std::string_view repo, std::string_view branch,
                                          std::string_view head) {
  auto flips = service.flips.read();
  auto it = flips->find({std::string(repo), std::string(branch)});
  if (it == flips->end() || it->second.head != head) return std::nullopt;
  return it->second.dropped;
}

void note_flip_dropped(TenantService& service, std::string_view repo, std::string_view branch,
                       std::string_view message) {
  auto flips = service.flips.lock();
  auto it = flips->find({std::string(repo), std::string(branch)});
  // The head is not compared here; flip_drop_text does that when the text is asked for.
  if (it != flips->end()) it->second.dropped = std::string(message);
}

std::optional<uint64_t> flip_turned_at(TenantService& service, std::string_view repo, std::string_view branch,
                                       std::string_view head) {
  auto flips = service.flips.lock();
  auto it = flips->find({std::string(repo), std::string(branch)});
  if (it == flips->end() || it->second.head != head) return std::nullopt;
  return it->second.turned_at;
}

std::optional<uint64_t> flip_p90(const std::vector<double>& durations) {
  if (durations.empty()) return std::nullopt;
  const size_t n = std::min<size_t>(durations.size(), 20);
  // Durations are in the order written, so the tail holds the newest; the copy is sorted and the
  // caller's list stays as it was.
  std::vector<double> last(durations.end() - static_cast<std::ptrdiff_t>(n), durations.end());
  std::sort(last.begin(), last.end());
  // In whole numbers: n = 20 gives 189 / 10 = 18, n = 5 gives 5 and n = 1 gives 1, so the rank
  // stays within 1 to n.
  const size_t rank = (9 * n + 9) / 10;  // ceil(0.9 n)
  const double v = last[rank - 1];
  return v <= 0 ? 0 : static_cast<uint64_t>(std::llround(v));
}

std::optional<uint64_t> draft_batch_depth(const std::vector<uint8_t>& states, uint64_t position) {
  // Walks from the deepest prefix down: states 3, 4, 6, 1 with position 2 give 3. The test d >= 1
  // stops the walk before states[d - 1] would wrap when position is 0.
  for (uint64_t d = states.size(); d >= position && d >= 1; --d)
    if (detail_flips::judging_like(states[d - 1])) return d;
  return std::nullopt;
}

DraftDecision decide_draft(std::string_view target, const std::optional<uint64_t>& position,
                           const std::vector<uint8_t>& states, const std::function<double(uint64_t)>& eta_of,
                           const std::function<std::optional<uint64_t>(uint64_t)>& start_of,
                           std::optional<uint64_t> turned, std::optional<uint64_t> p90, uint64_t now) {
  DraftDecision out;
  // Positions count from 1, and this check keeps states[k - 1] below within bounds.
  if (!position || *position == 0 || *position > states.size()) {
    out.dropped = "it conflicts with the changes ahead of it";
    return out;
  }
  // Prefix k holds positions 1 to k, so each prefix from the draft's position on contains it, and
  // one of them in state 0 is enough to drop it.
  for (uint64_t k = *position; k <= states.size(); ++k)
    if (states[k - 1] == 0) {
      out.dropped = "when the batch it is in would merge";
      return out;
    }
  const std::optional<uint64_t> depth = draft_batch_depth(states, *position);
  if (!depth) {
    out.dropped = "the batch holding it is red, so there is no judging to keep";
    return out;
  }
  const double eta = eta_of(*depth);
  const uint64_t start = start_of(*depth).value_or(now);
  // Without a flip record the wait counts from now, so with a p90 above 0 the draft is kept on
  // this call.
  const uint64_t since = turned.value_or(now);
  if (p90) {
    // Turned draft at 1000 with a p90 of 300, it is kept up to 1299 and dropped from 1300 on.
    const uint64_t deadline = since + *p90;
    if (now < deadline) {
      out.kept = DraftKept{*depth,
                           fmt::format("draft: its place in the merge queue for {} is kept while its batch is tested; "
                                       "dropped if it is still draft {}s after the flip (flips here ended within that "
                                       "nine times in ten) or when the batch would merge",
                                       target, *p90),
                           deadline};
    } else {
      out.dropped =
          fmt::format("{}s after it was turned draft (flips here ended within that nine times in ten)", *p90);
    }
    return out;
  }
  // With no measured flip the batch's own end is the limit: a start of 1000 and an eta of 90.5
  // give 1091, and at 1050 the text says about 41s. A negative eta counts as 0.
  const uint64_t deadline = start + static_cast<uint64_t>(std::ceil(std::max(eta, 0.0)));
  if (now < deadline) {
    out.kept = DraftKept{*depth,
                         fmt::format("draft: its place in the merge queue for {} is kept while its batch is tested "
                                     "(no flip has been measured here yet, so for the batch's own remaining time, "
                                     "about {}s); dropped if it is still draft when the batch would merge",
                                     target, deadline - now),
                         deadline};
  } else {
    out.dropped = "when the batch it is in would merge";
  }
  return out;
}

std::string draft_drop_message(std::string_view target, std::string_view reason) {
  // The reason lands in mid-sentence after "still draft", so it is written without a capital or a
  // full stop.
  return fmt::format("draft: dropped from the merge queue for {}, still draft {}; it rejoins when marked ready", target,
                     reason);
}

}  // namespace halvorix::daemon
