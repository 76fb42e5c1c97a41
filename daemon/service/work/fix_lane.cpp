#include "daemon/service/work/claim_waits.hpp"
#include "daemon/service/work/fix_lane.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "core/move_verdict.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/service/pass/small_tests.hpp"
#include "daemon/service/pass/width_limit.hpp"
#include "daemon/service/service.hpp"
#include "store/record_files.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_fix_lane {

// A branch's tip, as every step reads it; none when it has none or git
// cannot say.
std::optional<std::string> tip_of(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                                  std::string_view branch) {
  auto head = branch_head_sha(service, repo, mirror, branch);
  return head ? *head : std::nullopt;
}

// The latest verdict (greatest `at`, the later among equals) of the head on
// the tip.
const core::MoveVerdict* latest_on(const std::vector<core::MoveVerdict>& verdicts, std::string_view head,
                                   std::string_view tip) {
  const core::MoveVerdict* found = nullptr;
  for (const core::MoveVerdict& v : verdicts)
    if (v.head == head && v.to_sha == tip && (!found || v.at >= found->at)) found = &v;
  return found;
}

bool has_pair(const core::MoveVerdict& v, std::string_view check, std::string_view word) {
  return std::any_of(v.checks.begin(), v.checks.end(),
                     [&](const auto& c) { return c.first == check && c.second == word; });
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

}  // namespace detail_fix_lane

std::string fix_declarations_key(std::string_view repo) {
  return fmt::format("state/fixes/{}.json", store::replace_slashes(repo, '/', "__"));
}

std::map<std::string, Declared> read_fix_declarations(TenantService& service, std::string_view repo) {
  auto bytes = seam::store_read(service.tenant_store(), fix_declarations_key(repo));
  if (!bytes || !*bytes) return {};
  auto read = base::from_json_bytes<std::map<std::string, Declared>>(**bytes);
  if (!read) return {};
  return std::move(*read);
}

Status edit_fix_declarations(TenantService& service, std::string_view repo,
                             const std::function<bool(std::map<std::string, Declared>&)>& edit) {
  bound::CheckedGuard held = repo_tables(service).fix_declarations.lock();
  // Only a missing file starts empty: a file that cannot be read or does not
  // parse is left as it is, claims and all, and the edit is refused.
  const std::string key = fix_declarations_key(repo);
  HX_ASSIGN(auto bytes, seam::store_read(service.tenant_store(), key));
  std::map<std::string, Declared> fixes;
  if (bytes) {
    auto read = base::from_json_bytes<std::map<std::string, Declared>>(*bytes);
    if (!read) return fail(std::move(read.error()).context("{} does not read; it is left as it is", key));
    fixes = std::move(*read);
  }
  if (!edit(fixes)) return ok();
  return store::write_record_compact(service.tenant_store(), fix_declarations_key(repo), fixes);
}

std::optional<std::string> fix_lane_label(TenantService& service, const std::filesystem::path& mirror,
                                          const Repo& repo, const OpenChange& change) {
  // A change without labels has none the file could list: its file is not
  // read.
  if (change.change.labels.empty()) return std::nullopt;
  auto file = branch_file_for(service, repo, mirror, change.from(), repo.config_branch);
  if (!file) return std::nullopt;
  const std::vector<std::string>& labels = file->file->fix_lane.labels;
  for (const std::string& label : change.change.labels)
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) return label;
  return std::nullopt;
}

// The same rule as the normal wait for a claim.
uint64_t normal_merge_gap(std::vector<uint64_t> gaps) { return normal_wait_of(std::move(gaps)); }

std::optional<std::string> blocking_check_on(const std::vector<core::MoveVerdict>& verdicts,
                                             std::string_view target) {
  std::map<std::string, std::set<std::string>> blocked, red;  // check -> the branches
  for (const core::MoveVerdict& v : verdicts) {
    if (v.green || v.to_sha != target) continue;
    for (const std::string& r : v.reds) red[r].insert(v.from);
    for (const auto& [check, word] : v.checks)
      if (word == "blocked by target") blocked[check].insert(v.from);
  }
  // The check with the most branches, at least `least`; the later name of
  // equal counts.
  const auto most = [](const std::map<std::string, std::set<std::string>>& by, size_t least) {
    std::optional<std::string> out;
    size_t best = 0;
    for (const auto& [check, branches] : by)
      if (branches.size() >= least && branches.size() >= best) {
        best = branches.size();
        out = check;
      }
    return out;
  };
  if (auto check = most(blocked, 1)) return check;
  return most(red, 2);
}

std::string failure_text_for(const std::vector<core::MoveVerdict>& verdicts, std::string_view target,
                             std::string_view check) {
  std::string out;
  for (const core::MoveVerdict& v : verdicts) {
    if (v.green || v.to_sha != target) continue;
    for (const core::WorkItem& item : v.items) {
      if (item.check != check) continue;
      out += item.excerpt + "\n";
      for (const std::string& l : item.failed) out += l + "\n";
      for (const std::string& l : item.standing) out += l + "\n";
    }
  }
  return out;
}

GreenOn check_green_on(const std::vector<core::MoveVerdict>& verdicts, std::string_view head,
                       std::string_view target, std::string_view check) {
  const core::MoveVerdict* latest = detail_fix_lane::latest_on(verdicts, head, target);
  if (!latest) return GreenOn::no_verdict;
  return detail_fix_lane::has_pair(*latest, check, "green") ? GreenOn::green : GreenOn::not_green;
}

bool text_names_path(std::string_view text, std::string_view path) {
  if (text.empty() || path.empty()) return false;
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos) return text.find(path) != std::string_view::npos;
  if (text.find(path) != std::string_view::npos) return true;
  const size_t before = last == 0 ? std::string_view::npos : path.rfind('/', last - 1);
  const std::string_view tail = before == std::string_view::npos ? path : path.substr(before + 1);
  return text.find(tail) != std::string_view::npos;
}

void forward_step(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                  const std::vector<OpenChange>& changes) {
  using namespace detail_fix_lane;
  // The ordering of the queue and of work reads the lane through its hook.
  bool hooked = false;
  std::shared_ptr<const OrderHooks> hooks = service.order_hooks.load();
  while (!hooks || !hooks->forward_text) {
    auto with = std::make_shared<OrderHooks>(hooks ? *hooks : OrderHooks{});
    with->forward_text = &forward_text_for;
    if (service.order_hooks.compare_exchange_weak(hooks, std::shared_ptr<const OrderHooks>(std::move(with)))) {
      hooked = true;
      break;
    }
  }
  if (hooked) note_priority_change(service);
  const seam::TenantStore store = service.tenant_store();
  std::vector<core::MoveVerdict> verdicts;
  if (auto listed = list_repo_verdicts(store, repo.repo)) verdicts = std::move(*listed);
  std::set<std::string> targets;
  for (const OpenChange& c : changes) targets.insert(c.to());
  const std::map<std::string, Declared> declared = read_fix_declarations(service, repo.repo);

  std::map<std::string, std::string> texts;
  // The tips the lane read files against in this step: the kept files of
  // other tips go at the end.
  std::set<std::string> tips_read;
  for (const std::string& target : targets) {
    const auto tip = tip_of(service, repo.repo, mirror, target);
    if (!tip) continue;
    const auto red = blocking_check_on(verdicts, *tip);
    // A target with no red may have stopped merging: that needs the
    // target's tip record (when its tip arrived, the gaps between its
    // merges), which is not kept yet, so such a target counts as moving.
    if (!red) continue;
    std::vector<const OpenChange*> into;
    for (const OpenChange& c : changes)
      if (c.to() == target && !c.head().empty()) into.push_back(&c);
    // A red that stands on the target is the target's own.
    if (std::any_of(verdicts.begin(), verdicts.end(),
                    [&](const core::MoveVerdict& v) { return v.to_sha == *tip && has_pair(v, *red, "standing"); }))
      continue;
    const std::string failure = failure_text_for(verdicts, *tip, *red);
    const std::string reason = fmt::format("fix lane: fixes {}'s red on `{}`", target, *red);
    // Whether a change's files are read: not judged on this tip, and no fix
    // of the red declared for it.
    const auto reads_files = [&](const OpenChange& k) {
      if (latest_on(verdicts, k.head(), *tip)) return false;
      auto d = declared.find(k.from());
      return d == declared.end() || d->second.check != *red;
    };
    // The files of the heads not read against this tip before, read side by
    // side; a failed read keeps nothing and lists no files.
    tips_read.insert(*tip);
    std::map<std::string, std::vector<std::string>> files_of;
    {
      std::vector<std::string> unread;
      {
        auto kept = repo_tables(service).fix_lane_paths.read();
        for (const OpenChange* k : into) {
          if (!reads_files(*k) || files_of.contains(k->head())) continue;
          if (auto it = kept->find({repo.repo, *tip, k->head()}); it != kept->end()) files_of[k->head()] = it->second;
          else if (std::find(unread.begin(), unread.end(), k->head()) == unread.end()) unread.push_back(k->head());
        }
      }
      std::vector<std::optional<std::vector<std::string>>> read(unread.size());
      const auto read_one = [&](size_t i) {
        if (auto diff = zazo::run_git(mirror, {"diff", "--name-only", "--no-renames",
                                               fmt::format("{}...{}", *tip, unread[i])}))
          read[i] = lines_of(*diff);
      };
      if (unread.size() < 2) {
        for (size_t i = 0; i < unread.size(); ++i) read_one(i);
      } else {
        (void)fan_out(unread.size(), process_width_pool(), [] { return machine_under_pressure(); }, read_one);
      }
      if (std::any_of(read.begin(), read.end(), [](const auto& r) { return r.has_value(); })) {
        auto kept = repo_tables(service).fix_lane_paths.lock();
        for (size_t i = 0; i < unread.size(); ++i) {
          if (!read[i]) continue;
          (*kept)[{repo.repo, *tip, unread[i]}] = *read[i];
          files_of[unread[i]] = std::move(*read[i]);
        }
      }
    }
    for (const OpenChange* k : into) {
      const GreenOn seen = check_green_on(verdicts, k->head(), *tip, *red);
      if (seen == GreenOn::not_green) continue;  // judged on this tip and still red
      if (seen == GreenOn::green) {
        texts[k->from()] = fmt::format("{} (green on it onto the tip)", reason);
        continue;
      }
      if (auto d = declared.find(k->from()); d != declared.end() && d->second.check == *red) {
        texts[k->from()] = fmt::format("{} (declared by {}: `done fixes: {}`)", reason, d->second.by, *red);
        continue;
      }
      static const std::vector<std::string> kNoFiles;
      const auto found = files_of.find(k->head());
      const std::vector<std::string>& paths = found == files_of.end() ? kNoFiles : found->second;
      auto named = std::find_if(paths.begin(), paths.end(),
                                [&](const std::string& p) { return text_names_path(failure, p); });
      if (named != paths.end()) {
        texts[k->from()] = fmt::format("{} (it touches {}, which the failure names)", reason, *named);
        continue;
      }
      if (auto label = fix_lane_label(service, mirror, repo, *k))
        texts[k->from()] = fmt::format("{} (labelled `{}`)", reason, *label);
    }
  }

  bound::erase_where(repo_tables(service).fix_lane_paths, [&](const auto& kv) {
    return std::get<0>(kv.first) == repo.repo && !tips_read.contains(std::get<1>(kv.first));
  });

  // Declared fixes of changes neither open nor wanted go.
  if (!declared.empty()) {
    std::set<std::string> keep;
    for (const OpenChange& c : changes) keep.insert(c.from());
    if (auto wanted = read_wanted(store, repo.repo))
      for (const std::string& w : *wanted) keep.insert(w);
    (void)edit_fix_declarations(service, repo.repo, [&](std::map<std::string, Declared>& now) {
      return std::erase_if(now, [&](const auto& entry) { return !keep.contains(entry.first); }) != 0;
    });
  }

  // The lane is taken for writing only when the repo's texts in it change.
  {
    auto lane = repo_tables(service).fix_lane_map.read();
    auto it = lane->lower_bound({repo.repo, std::string()});
    bool same = true;
    for (const auto& [branch, text] : texts) {
      if (it == lane->end() || it->first.first != repo.repo || it->first.second != branch || it->second.first != text) {
        same = false;
        break;
      }
      ++it;
    }
    if (same && (it == lane->end() || it->first.first != repo.repo)) return;
  }
  bool changed = false;
  {
    auto lane = repo_tables(service).fix_lane_map.lock();
    std::map<std::string, uint64_t> since;
    std::map<std::string, std::string> before;
    for (auto it = lane->begin(); it != lane->end();) {
      if (it->first.first == repo.repo) {
        since[it->first.second] = it->second.second;
        before[it->first.second] = it->second.first;
        it = lane->erase(it);
      } else {
        ++it;
      }
    }
    changed = before != texts;
    for (auto& [branch, text] : texts) {
      auto s = since.find(branch);
      // A branch new to the lane is stamped now.
      (*lane)[{repo.repo, branch}] = {std::move(text), s == since.end() ? service.now_secs() : s->second};
    }
  }
  // The lane puts its changes ahead in the queue.
  if (changed) note_priority_change(service);
}

std::optional<std::string> forward_text_for(TenantService& service, std::string_view repo, std::string_view branch) {
  auto lane = repo_tables(service).fix_lane_map.read();
  auto it = lane->find({std::string(repo), std::string(branch)});
  if (it == lane->end()) return std::nullopt;
  return it->second.first;
}

uint64_t forward_since_for(TenantService& service, std::string_view repo, std::string_view branch) {
  auto lane = repo_tables(service).fix_lane_map.read();
  auto it = lane->find({std::string(repo), std::string(branch)});
  return it == lane->end() ? 0 : it->second.second;
}

}  // namespace halvorix::daemon
