/*
 * Runs two loops in turn over one cursor: the first asks for the open work until an answer carries
 * a `next`, the second asks for changes from that number on and moves it forward with each answer
 * that has one. Both hand what they find to notify_agent, which wraps it in two JSON-RPC lines and
 * writes them as one locked unit. A failed call is reported on the error stream and tried again
 * after a pause. The stop flag is looked at between calls and ends the run.
 */
#include "cli/client/work_follower.hpp"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/json_write.hpp"
#include "cli/client/bridge_texts.hpp"
#include "cli/client/install_client.hpp"

namespace halvorix::cli {

using nlohmann::json;

Status BridgeOutput::write_lines(std::initializer_list<std::string_view> lines) {
  // Held over the whole list, so lines of another writer cannot fall between a pair. A failed
  // write returns at once and leaves the lines after it unwritten and nothing flushed.
  std::lock_guard guard(lock);
  for (std::string_view line : lines) {
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fputc('\n', out) == EOF)
      return fail_errno(errno, "writing standard output");
  }
  if (std::fflush(out) != 0) return fail_errno(errno, "flushing standard output");
  return ok();
}

std::string channel_line(std::string_view text, const json& meta) {
  json line = {{"jsonrpc", "2.0"},
               {"method", "notifications/claude/channel"},
               {"params", {{"content", std::string(text)}, {"meta", meta}}}};
  return base::json_compact(line);
}

std::string log_line(std::string_view text, std::string_view level, const json& meta) {
  json line = {{"jsonrpc", "2.0"},
               {"method", "notifications/message"},
               {"params",
                {{"data", {{"meta", meta}, {"text", std::string(text)}}},
                 {"level", std::string(level)},
                 {"logger", "halvorix"}}}};
  return base::json_compact(line);
}

void notify_agent(BridgeOutput& out, std::string_view kind, std::string_view text, std::string_view level,
                  const json& source) {
  const json meta = channel_meta(kind, source);
  (void)out.write_lines({channel_line(text, meta), log_line(text, level, meta)});
}

namespace detail_work_follower {

// The answer's `next` when it is a non-negative integer.
std::optional<uint64_t> cursor_of(const json& answer) { return base::json_whole(base::json_member(answer, "next")); }

const json& list_member(const json& answer, const char* key) {
  // Static, because the function returns a reference: an absent or non-array member has to yield a
  // list that outlives the call.
  static const json empty = json::array();
  const json& list = base::json_member(answer, key);
  return list.is_array() ? list : empty;
}

constexpr std::array<std::string_view, 6> kFollowedKinds = {"red", "hold", "landed", "verdict", "incident",
                                                            "work_item"};

}  // namespace detail_work_follower

void follow_my_work(const LoginInUse& login, const std::optional<std::string>& repo, BridgeOutput& out,
                    const std::atomic<bool>& stop, const FollowerSetup& setup) {
  using namespace detail_work_follower;
  const OpCaller call = setup.call ? setup.call : OpCaller([](const Login& l, std::string_view op, const json& a) {
    return call_install_op(l, op, a);
  });
  const FlagWait pause = setup.wait ? setup.wait : FlagWait(wait_for_flag);
  const Login& target = login;
  if (stop.load()) return;

  // Open work, until an answer carries a cursor.
  uint64_t cursor = 0;
  for (;;) {
    auto answer = call(target, "my_work", with_repo_arg(json::object(), repo));
    if (!answer) {
      fmt::print(setup.err, "halvorix mcp: your work: {}\n", answer.error().to_string());
      std::fflush(setup.err);
    } else {
      for (const json& item : list_member(*answer, "items")) {
        // Only an item that names another repo in a string is dropped; one with no `repo`, or with
        // a `repo` of another type, is still pushed.
        if (repo && item.is_object()) {
          auto r = item.find("repo");
          if (r != item.end() && r->is_string() && *r != *repo) continue;
        }
        notify_agent(out, "work_item", base::json_text_member(item, "text"), "warning", item);
      }
      // Taken after the items are pushed. Without a cursor the loop pauses and asks again, so the
      // same open items can be pushed a second time.
      if (auto next = cursor_of(*answer)) {
        cursor = *next;
        break;
      }
    }
    pause(stop);
    if (stop.load()) return;
  }

  // Following, for ever.
  for (;;) {
    json args = {{"since", cursor}, {"wait", 5}, {"mine", true}};
    auto answer = call(target, "watch", with_repo_arg(std::move(args), repo));
    if (!answer) {
      fmt::print(setup.err, "halvorix mcp: following your changes: {}\n", answer.error().to_string());
      std::fflush(setup.err);
      // Looked at on both sides of the pause, so a stop that is already set is not held up by
      // waiting.
      if (stop.load()) return;
      pause(stop);
      if (stop.load()) return;
      continue;
    }
    for (const json& event : list_member(*answer, "events")) {
      const std::string k = base::json_text_member(event, "kind");
      bool followed = false;
      for (std::string_view f : kFollowedKinds) followed = followed || f == k;
      if (!followed) continue;
      const json& data_text = base::json_at(event, {"data", "text"});
      const std::string text =
          data_text.is_string() ? data_text.get<std::string>() : base::json_text_member(event, "line");
      const char* level = k == "work_item" || k == "red" ? "warning" : "info";
      notify_agent(out, k, text, level, event);
    }
    // An answer without `next` keeps the old cursor, and the next call asks from the same place.
    if (auto next = cursor_of(*answer)) cursor = *next;
    if (stop.load()) return;
  }
}

}  // namespace halvorix::cli
