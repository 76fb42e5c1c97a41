/*
 * Finds the token, address and commit identity that a machine needs to join an install.
 * process_join_token_sources collects what the process offers, choose_join_token decides between
 * the compute road and the agent road, and agent_host_login and commit_identity supply the rest
 * for an agent. Standard input and the terminal are reached through functions held in
 * JoinTokenSources, so neither is read until a choice needs it. The prompt turns echo off and
 * shares its state with a signal handler through two globals.
 */
#include "cli/host_join.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/home.hpp"
#include "cli/host_op.hpp"
#include "daemon/pull/host_setup.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::cli {

namespace detail_host_join {

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

Result<std::string> read_token_file(const std::filesystem::path& path) {
  auto text = base::read_file_if_exists(path);
  if (!text) return fail(std::move(text).error().context(fmt::format("reading {}", path.string())));
  if (!*text) return fail("reading {}: no such file", path.string());
  return std::move(**text);
}

// The terminal whose echo is off and the mode to put back, for the signal
// handler below; -1 while no prompt is quiet.
volatile sig_atomic_t quiet_tty_fd = -1;
termios loud_tty_mode{};

constexpr int kEchoSignals[] = {SIGINT, SIGTERM};

// A signal that ends the process during the prompt: the terminal gets its
// echo back first, then the signal takes its default course.
void restore_echo_then_end(int sig) {
  // The signal raised below is blocked while its own handler runs, so it ends the process on
  // return, after the echo is back.
  if (quiet_tty_fd >= 0) ::tcsetattr(quiet_tty_fd, TCSANOW, &loud_tty_mode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off on `fd` for the guard's life; back on however the prompt ends,
// a Ctrl-C included.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    // Without terminal attributes fd_ stays -1 and the destructor has nothing to undo.
    if (::tcgetattr(fd, &before_) != 0) return;
    // The mode is stored before the descriptor, because the handler takes a descriptor of 0 or
    // more as proof that the mode is valid.
    loud_tty_mode = before_;
    quiet_tty_fd = fd;
    fd_ = fd;
    struct sigaction act {};
    act.sa_handler = restore_echo_then_end;
    sigemptyset(&act.sa_mask);
    // The handlers go in before the echo goes off below, so a signal in between can't leave the
    // terminal silent.
    for (size_t i = 0; i < std::size(kEchoSignals); ++i) {
      // A signal the process ignores stays ignored.
      if (::sigaction(kEchoSignals[i], nullptr, &old_[i]) == 0 && old_[i].sa_handler != SIG_IGN)
        ::sigaction(kEchoSignals[i], &act, nullptr);
    }
    termios quiet = before_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(fd, TCSANOW, &quiet);
  }
  ~EchoOff() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSANOW, &before_);
    // Cleared after the mode is back and before the old handlers return: a signal caught in this
    // gap still ends the process, without touching the terminal.
    quiet_tty_fd = -1;
    for (size_t i = 0; i < std::size(kEchoSignals); ++i) ::sigaction(kEchoSignals[i], &old_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_ = -1;
  termios before_{};
  struct sigaction old_[std::size(kEchoSignals)] {};
};

Result<std::string> ask_join_token_at_tty() {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return fail(Error::from_errno(errno).context(
        "no terminal to ask for the join token on: give --token-file, or pipe it on stdin"));
  constexpr std::string_view prompt = "Join token (shown where it was minted): ";
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  {
    // The inner block ends the guard before the newline below is written; that newline stands in
    // for the user's Enter, typed while echo was off.
    EchoOff quiet(fd);
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  }
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  return line;
}

}  // namespace detail_host_join

bool running_as_root() { return daemon::running_as_root(); }

std::optional<std::string> warn_env_token_as_root(std::string_view name, const std::optional<std::string>& value,
                                                  bool root, std::FILE* err) {
  // A blank variable counts as unset and gives no warning, even as root.
  if (!value || base::trim_unicode_space(*value).empty()) return std::nullopt;
  if (root) {
    fmt::print(err,
               "halvorix: {} is ignored as root (it would be in sudo's argv): give --token-file -, pipe the token, "
               "or paste it at the prompt\n",
               name);
    std::fflush(err);
    return std::nullopt;
  }
  return value;
}

JoinTokenSources process_join_token_sources() {
  JoinTokenSources s;
  s.root = running_as_root();
  s.join_env = base::env_text("HALVORIX_JOIN_TOKEN");
  s.token_env = base::env_text("HALVORIX_TOKEN");
  s.stdin_is_tty = ::isatty(0) == 1;
  // Stored as functions and not called here, so gathering the sources neither consumes standard
  // input nor prompts.
  s.read_stdin = read_stdin_text;
  s.ask_tty = detail_host_join::ask_join_token_at_tty;
  return s;
}

namespace detail_host_join {

// Everything the token's source holds, read once.
Result<std::string> read_join_text(const std::optional<std::filesystem::path>& token_file,
                                   const std::optional<std::string>& join_env, const JoinTokenSources& sources) {
  // The first source that applies wins: "-", a named file, the variable, piped input, then the
  // prompt. A file that can't be read is a failure, not a step to the next source.
  if (token_file && token_file->string() == "-") return sources.read_stdin();
  if (token_file) return read_token_file(*token_file);
  if (join_env && !base::trim_unicode_space(*join_env).empty()) return *join_env;
  if (!sources.stdin_is_tty) return sources.read_stdin();
  return sources.ask_tty();
}

// The join token: the first line of what was read, trimmed.
Result<std::string> join_token_in(std::string_view text) {
  std::string token = trimmed(base::first_line(text));
  if (token.empty()) return fail("no join token given");
  return token;
}

}  // namespace detail_host_join

// The variable comes from the caller's argument; sources.join_env is not looked at here, so the
// root check is left to the caller.
Result<std::string> read_join_token(const std::optional<std::filesystem::path>& token_file,
                                    const std::optional<std::string>& join_env, const JoinTokenSources& sources) {
  HX_ASSIGN(std::string text, detail_host_join::read_join_text(token_file, join_env, sources));
  return detail_host_join::join_token_in(text);
}

Result<JoinChoice> choose_join_token(const JoinTokenSources& sources,
                                     const std::optional<std::filesystem::path>& token_file, bool address_given,
                                     bool login_found) {
  std::optional<std::string> join_env;
  // With a token file the variables are neither used nor warned about.
  if (!token_file) {
    join_env = warn_env_token_as_root("HALVORIX_JOIN_TOKEN", sources.join_env, sources.root, sources.err);
    std::optional<std::string> token_env =
        warn_env_token_as_root("HALVORIX_TOKEN", sources.token_env, sources.root, sources.err);
    if (token_env) token_env = detail_host_join::trimmed(*token_env);
    if (!join_env) {
      // A compute token in HALVORIX_TOKEN takes the compute road even when a login exists.
      if (token_env && token_env->starts_with(kJoinTokenPrefix)) return JoinChoice{std::move(token_env), {}};
      // With no address and a login at hand, this is the agent road without any reading; token_env
      // may be empty, and agent_host_login then falls back on the saved token.
      if (!address_given && login_found) return JoinChoice{{}, std::move(token_env)};
    }
  }
  // Read once: a token file given as "-" is standard input, which cannot be
  // read again for the agent road.
  HX_ASSIGN(std::string text, detail_host_join::read_join_text(token_file, join_env, sources));
  // The prefix is tested on the first line alone, while the agent road below takes the whole
  // trimmed text.
  HX_ASSIGN(std::string token, detail_host_join::join_token_in(text));
  if (token.starts_with(kJoinTokenPrefix)) return JoinChoice{std::move(token), {}};
  // An agent's token file is its login token, read whole.
  if (token_file) return JoinChoice{{}, detail_host_join::trimmed(text)};
  return fail(
      "that is not a compute join token (they start with {}); an agent host joins with --token-file or HALVORIX_TOKEN",
      kJoinTokenPrefix);
}

Result<std::pair<std::string, std::string>> agent_host_login(const std::optional<std::string>& address,
                                                             const std::optional<std::string>& agent_token,
                                                             const std::optional<Login>& login) {
  std::string url;
  if (address) {
    url = base::without_trailing_slashes(*address);
  } else if (login) {
    url = login->url;
  } else {
    return fail("give the daemon's URL, or set this machine up once: {}", kNotLoggedIn);
  }
  if (agent_token) {
    std::string token = detail_host_join::trimmed(*agent_token);
    if (!token.empty()) return std::pair{url, token};
  }
  // The saved token goes just to the address it was saved for, so a login for one install isn't
  // sent to another.
  if (login && !login->token.empty() && base::without_trailing_slashes(login->url) == url)
    return std::pair{url, login->token};
  return fail(
      "give --token-file, set HALVORIX_TOKEN, or log in to this daemon once with `halvorix init <url> < token-file`");
}

Result<std::pair<std::string, std::string>> commit_identity(const std::optional<std::string>& name,
                                                            const std::optional<std::string>& email,
                                                            const std::filesystem::path& dir) {
  auto pick = [&dir](const std::optional<std::string>& given, const char* key) -> std::optional<std::string> {
    if (given && !base::trim_unicode_space(*given).empty()) return given;
    auto configured = zazo::run_git(dir, {"config", "--get", key});
    // git config --get exits with an error for an unset key, so a failed run counts as no value,
    // not as a failure of its own.
    if (!configured) return std::nullopt;
    std::string value = detail_host_join::trimmed(*configured);
    if (value.empty()) return std::nullopt;
    return value;
  };
  std::optional<std::string> n = pick(name, "user.name");
  std::optional<std::string> e = pick(email, "user.email");
  if (n && e) return std::pair{*n, *e};
  // With a name but no email, n is set and e is not, so the message asks for "--email".
  const char* missing = !n && !e ? "--name and --email" : (!n ? "--name" : "--email");
  return fail("no identity for the commits this host pushes: give {}, or set git's user.name and user.email for this repo",
              missing);
}

}  // namespace halvorix::cli
