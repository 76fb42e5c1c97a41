/*
 * Decides whether a run that ended with ssh's status 255 lost its host, and if so rewrites its
 * result as an infrastructure failure. `dropped_host_note` leads: it gathers the host's names,
 * then hands the run's output and a probe to `lost_host_verdict`. The verdict weighs two signs,
 * the last meaningful line of the output and whether the host answers now. The helpers that run
 * ssh build their command from the same base as the machine's own runs, so they reach the host in
 * the same way.
 */
#include "exec/lost_host.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "bound/deadlines.hpp"
#include "core/text_helpers.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

namespace detail_lost_host {

// These are matched as exact, case-sensitive beginnings of a trimmed line.
constexpr std::array<std::string_view, 11> kLossOpenings{
    "client_loop: ",       "Timeout, server ",   "Connection to ",          "Connection reset by ",
    "Connection closed by ", "Read from remote host ", "ssh: connect to host ", "packet_write_wait: ",
    "ssh_dispatch_run_fatal: ", "kex_exchange_identification: ", "ssh_exchange_identification: ",
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Carriage returns count as blank, so a line ending in "\r\n" compares like any other.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_edge_mark(char c) {
  return c == '.' || c == ',' || c == ':' || c == ';' || c == '`' || c == '\'' || c == '"' || c == '(' || c == ')';
}

// The host part of "user@host".
std::string without_user(std::string_view host) {
  const size_t at = host.rfind('@');
  return std::string(at == std::string_view::npos ? host : host.substr(at + 1));
}

// The ssh program and its own arguments, as the machine's runs use them.
bound::Command ssh_base(const MachineBackend& m) {
  bound::Command c;
  // A configured `ssh_command` replaces the program and brings its own leading arguments.
  // `ssh_args` follow in both cases, and callers then append their options and the host, which has
  // to come after them.
  if (!m.entry.ssh_command.empty()) {
    c.program = m.entry.ssh_command.front();
    c.args.assign(m.entry.ssh_command.begin() + 1, m.entry.ssh_command.end());
  } else {
    c.program = m.ssh;
  }
  c.args.insert(c.args.end(), m.ssh_args.begin(), m.ssh_args.end());
  return c;
}

}  // namespace detail_lost_host

std::optional<std::string> connection_loss_line(std::string_view output) {
  using namespace detail_lost_host;
  const std::vector<std::string_view> lines = core::output_lines(output);
  // Walks backwards and lets the first line that counts decide. A loss message followed by other
  // output therefore gives none, since the run went on after it.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = trimmed(*it);
    if (line.empty() || line.starts_with("halvorix")) continue;
    if (line.size() < 8) return std::nullopt;
    for (std::string_view opening : kLossOpenings)
      if (line.starts_with(opening)) return std::string(line);
    return std::nullopt;
  }
  return std::nullopt;
}

bool line_names_host(std::string_view line, const std::vector<std::string>& names) {
  using namespace detail_lost_host;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    // Marks are stripped only at a word's ends, so "build7:" becomes "build7" while dots inside a
    // name stay. The whole word must match: "build70" does not name "build7".
    std::string_view word = line.substr(at, end - at);
    while (!word.empty() && is_edge_mark(word.front())) word.remove_prefix(1);
    while (!word.empty() && is_edge_mark(word.back())) word.remove_suffix(1);
    if (!word.empty())
      for (const std::string& n : names)
        if (!n.empty() && word == n) return true;
    at = end;
  }
  return false;
}

std::optional<LostHost> lost_host_verdict(bool exited, int32_t code, std::string_view output,
                                          const std::vector<std::string>& names,
                                          const std::function<bool()>& host_answers) {
  // Checked first because the probe may take many seconds; other endings never reach it.
  if (!exited || code != 255) return std::nullopt;
  std::optional<std::string> line = connection_loss_line(output);
  if (host_answers && host_answers()) {
    // A host that answers needs proof in the output, as the check itself may have exited with 255.
    // The line must also name this host, because the check could have printed an ssh message about
    // some other one.
    if (line && line_names_host(*line, names)) return LostHost{LostHost::Kind::dropped, std::move(line)};
    return std::nullopt;
  }
  // Here the silence is proof enough and the line is only passed on if there is one. An empty
  // `host_answers` also ends up here.
  return LostHost{LostHost::Kind::silent, std::move(line)};
}

std::string lost_host_reason(const LostHost& lost) {
  const std::string_view text = lost.kind == LostHost::Kind::dropped ? "its connection to the host dropped mid-run"
                                                                     : "its host stopped answering mid-run";
  if (!lost.line) return std::string(text);
  return fmt::format("{} (`{}`)", text, *lost.line);
}

bool host_answers(const MachineBackend& m) {
  using namespace detail_lost_host;
  if (!m.entry.host) return false;
  const bound::Deadlines d = bound::current_deadlines();
  bound::Command c = ssh_base(m);
  // BatchMode keeps ssh from waiting at a password prompt. ssh uses the first value it is given
  // for an option, so one already set in the machine's arguments wins over these.
  c.args.insert(c.args.end(),
                {"-o", "BatchMode=yes", "-o", fmt::format("ConnectTimeout={}", d.connect), *m.entry.host, "true"});
  // The outer limit leaves room beyond the connect time for login and the command: a connect
  // deadline of 15 s gives 40 s.
  auto done = bound::run_bounded_no_input(c, std::chrono::seconds(2 * d.connect + 10));
  return done && done->success();
}

std::vector<std::string> ssh_host_names(const MachineBackend& m) {
  using namespace detail_lost_host;
  std::vector<std::string> names;
  if (!m.entry.host) return names;
  names.push_back(without_user(*m.entry.host));
  bound::Command c = ssh_base(m);
  // With -G ssh prints the settings it would use for the host and does not connect, so this works
  // while the host is down.
  c.args.insert(c.args.end(), {"-G", names.front()});
  auto done = bound::run_bounded_no_input(c, std::chrono::seconds(bound::current_deadlines().connect + 10));
  // Without an answer from ssh the configured name alone still serves for matching.
  if (!done || !done->success()) return names;
  for (std::string_view line : core::output_lines(done->out, true))
    if (line.starts_with("hostname ")) {
      const std::string resolved(trimmed(line.substr(9)));
      // The second name is added only when it differs, such as when the configured name is an
      // alias.
      if (!resolved.empty() && resolved != names.front()) names.push_back(resolved);
      break;
    }
  return names;
}

void dropped_host_note(const MachineBackend& m, RunResult& r) {
  const std::vector<std::string> names = ssh_host_names(m);
  const std::optional<LostHost> lost =
      lost_host_verdict(r.exited, r.code, r.output, names, [&m] { return host_answers(m); });
  if (!lost) return;
  std::string text;
  if (m.entry.one_tenant) {
    // Only the fixed text: nothing of the classifier's details (the host's
    // address, its other users' names) reaches the tenant.
    if (lost->line)
      if (const size_t at = r.output.rfind(*lost->line); at != std::string::npos) r.output.resize(at);
    text = lost->kind == LostHost::Kind::dropped ? "its connection to the host dropped mid-run"
                                                 : "its host stopped answering mid-run";
  } else {
    text = lost_host_reason(*lost);
  }
  r.output += fmt::format("\nhalvorix: infra: {}; it runs again\n", text);
  // The flag marks the run as an infrastructure failure; the text above and the note below explain
  // it to readers.
  r.infra = true;
  r.failure_note = fmt::format("{}: {}; it runs again", m.name, text);
}

}  // namespace halvorix::exec
