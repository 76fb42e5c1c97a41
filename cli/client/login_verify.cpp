/*
 * Decides whether a login may be saved and which CA it is tied to, and applies a CA chosen for a
 * single command. A new login is first tried against the public roots; only when the certificate
 * is untrusted is the install's own CA fetched, judged by fingerprint and tried in a second call.
 * The outcome travels in a VerifiedLogin, which save_verified_login then merges into the saved
 * file, so checking alone writes nothing there. The per-command path ends instead in a changed
 * LoginInUse and leaves the file alone. Both paths compare fingerprints through
 * fingerprints_match.
 */
#include "cli/client/login_verify.hpp"
#include "core/context_texts.hpp"
#include "cli/client/text_cut.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "cli/client/install_client.hpp"
#include "cli/client/saved_logins.hpp"

namespace halvorix::cli {

namespace detail_login_verify {

// Blankness is judged on the trimmed text, but the value goes back untrimmed: " ca.pem" keeps its
// leading blank, while " " gives none.
std::optional<std::string> non_blank(const char* v) {
  if (!v) return std::nullopt;
  std::string_view t = trim_blank(v);
  if (t.empty()) return std::nullopt;
  return std::string(v);
}

// A fingerprint as typed, with the "sha256:" that --ca takes cut off: the
// prefix's own hex letters are no digits of it.
std::string_view without_sha256_prefix(std::string_view fp) {
  // Text without the prefix comes back as it was, blanks included; hex_digits drops those anyway.
  const std::string_view t = trim_blank(fp);
  return t.starts_with("sha256:") ? t.substr(7) : fp;
}

// Separators vanish because only hex digits are kept: "sha256:ab:cd" gives "ABCD". With the prefix
// left on, its "a256" would count too, and a full fingerprint would come to 68 digits instead of
// 64.
std::string hex_digits(std::string_view s) {
  std::string out;
  for (char c : without_sha256_prefix(s))
    if (std::isxdigit((unsigned char)c)) out += char(std::toupper((unsigned char)c));
  return out;
}

// The fingerprint of a PEM text's first certificate.
std::optional<std::string> first_fingerprint(std::string_view pem) {
  auto certs = pem_certificates_der(pem);
  if (!certs || certs->empty()) return std::nullopt;
  return certificate_fingerprint(certs->front());
}

// Whether a failed try's causes hold a certificate error other than a name mismatch.
bool untrusted_certificate(const Error& e) {
  const auto* f = e.payload_as<CallFailure>();
  return f && f->status == 0 && f->tls == bound::TlsFault::untrusted;
}

}  // namespace detail_login_verify

using namespace detail_login_verify;

// The length test keeps two empty or cut-off values from matching each other: "" and "zz" both
// reduce to no digits, and are refused.
bool fingerprints_match(std::string_view a, std::string_view b) {
  const std::string x = hex_digits(a), y = hex_digits(b);
  return x.size() == 64 && x == y;
}

Result<std::string> init_url_check(std::string_view raw) {
  std::string_view url = trim_blank(raw);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.starts_with("https://")) return std::string(url);
  if (!url.starts_with("http://")) return fail("`{}` is not an https:// address", url);
  // The authority ends at the first "/", "?" or "#", so a loopback name later in the path or query
  // cannot pass for the host.
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host;
  // An IPv6 host is read between its brackets, as its own colons would end it early: "[::1]:8080"
  // has "]" at 4, so 3 characters from 1 give "::1".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (authority.find('@') == std::string_view::npos && (host == "localhost" || host == "127.0.0.1" || host == "::1"))
    return std::string(url);
  return fail(
      "`{}` is plain http, which would send the token in the clear: use https:// (plain http is for this machine's "
      "loopback only)",
      url);
}

// Makes up to two ops calls with a trial login, the second with the CA pinned. Every failure
// returns before a VerifiedLogin exists, so the caller has nothing to save; the notes carry what
// the user should be told on success.
Result<VerifiedLogin> verify_new_login(std::string_view raw_url, std::string_view raw_token,
                                       const std::optional<std::string>& given,
                                       const std::optional<std::string>& old_ca, bool replace_ca) {
  HX_TRY(check_token_url(raw_url));
  HX_ASSIGN(std::string url, init_url_check(raw_url));
  const std::string token(trim_blank(raw_token));
  if (token.empty()) return fail("no token on stdin");
  VerifiedLogin out;
  out.url = url;
  out.token = token;
  Login trial;
  trial.url = url;
  trial.token = token;

  // The first try carries no CA even when one was pinned before, so an install that has moved to a
  // public certificate ends up with no pin.
  auto first = fetch_ops(trial);
  if (first) {
    out.tenant = ops_answer_tenant(*first);
    if (given) out.notes.push_back(fmt::format("{} has a publicly trusted certificate: no CA pinned, the fingerprint was not needed", url));
    return out;
  }
  // Only an untrusted chain leads on to pinning. A name mismatch or an HTTP error ends here.
  if (!untrusted_certificate(first.error())) return fail(map_call_error(trial, first.error()));

  auto fetched_ca = fetch_install_ca(url);
  if (!fetched_ca)
    return fail(std::move(fetched_ca).error().context(
        core::untrusted_install_context(url)));
  const std::string& fetched = fetched_ca->fingerprint;
  const std::optional<std::string> old = old_ca ? first_fingerprint(*old_ca) : std::nullopt;
  const std::string require = fmt::format(
      "check it is the install's ({}). To require it next time: halvorix init {} {} < token-file",
      kWhereTheFingerprintIs, url, fetched);

  // The order of the cases matters: a fingerprint given now outranks both the old pin and
  // replace_ca, and an unchanged pin passes before replace_ca is looked at. Trust on first use is
  // reached only when there is no old fingerprint to compare with.
  if (given) {
    if (!fingerprints_match(*given, fetched))
      return fail(
          "{} serves a CA with SHA-256 fingerprint {}, not the {} given: nothing is saved. Ask the install's operator "
          "which is right ({}). If it is {}, run: halvorix init {} {} < token-file",
          url, fetched, trim_blank(*given), kWhereTheFingerprintIs, fetched, url, fetched);
    out.notes.push_back(fmt::format("{}'s CA is the one given (SHA-256 {}): pinned for this login", url, fetched));
    if (old && !fingerprints_match(*old, fetched))
      out.notes.push_back(fmt::format("it replaces the CA pinned for {} before (SHA-256 {})", url, *old));
  } else if (old && fingerprints_match(*old, fetched)) {
    out.notes.push_back(fmt::format("{}'s CA is the one pinned (SHA-256 {})", url, fetched));
  } else if (old && replace_ca) {
    out.notes.push_back(fmt::format(
        "{}'s CA changed: the one pinned (SHA-256 {}) is replaced by SHA-256 {}, as --replace-ca asked", url, *old,
        fetched));
    out.notes.push_back(require);
  } else if (old) {
    return fail(
        "{} now serves a CA with SHA-256 fingerprint {}, not the one pinned for it ({}): nothing is saved. A CA that "
        "changes under a login can be someone in the middle. Check {} with the install's operator ({}), then run: "
        "halvorix init {} {} < token-file (or `halvorix init {} --replace-ca < token-file` to replace it unchecked)",
        url, fetched, *old, fetched, kWhereTheFingerprintIs, url, fetched, url);
  } else {
    out.notes.push_back(fmt::format(
        "{} is on its install's own CA, SHA-256 fingerprint {}: trusted on first use and pinned for this login", url,
        fetched));
    out.notes.push_back(require);
  }

  // The accepted CA still has to prove itself: the call is repeated with it pinned, and only if
  // that works are the CA and tenant put in the result.
  trial.ca = fetched_ca->pem;
  auto second = fetch_ops(trial);
  if (!second) return fail(boxed_call_error(trial, second.error()));
  out.tenant = ops_answer_tenant(*second);
  out.ca = fetched_ca->pem;
  return out;
}

// upsert_login overwrites the whole entry, so who and repos, which a check does not learn, are
// first copied from the saved login with the same address and tenant. Without that, a new token
// would wipe them until the next refresh.
Result<bool> save_verified_login(const VerifiedLogin& verified, const std::filesystem::path& path) {
  Login login;
  login.url = verified.url;
  login.token = verified.token;
  login.tenant = verified.tenant;
  login.ca = verified.ca;
  HX_ASSIGN(std::vector<Login> saved, read_logins(path));
  for (const Login& l : saved) {
    if (!same_login(l, login)) continue;
    login.who = l.who;
    login.repos = l.repos;
    break;
  }
  return upsert_login(path, login);
}

CaEnv read_ca_env(const std::optional<std::string>& option_file) {
  CaEnv env;
  env.file = option_file ? option_file : non_blank(std::getenv("HALVORIX_CA"));
  env.fingerprint = non_blank(std::getenv("HALVORIX_CA_FP"));
  return env;
}

// With neither setting the login passes through unchanged. A file is preferred as the source; with
// a fingerprint alone, the CA is fetched from the install and accepted only if it matches. The
// result replaces any CA the login had, for this LoginInUse only.
Result<LoginInUse> apply_ca_env(const CaEnv& env, LoginInUse login) {
  const bool has_file = env.file && !trim_blank(*env.file).empty();
  const bool has_fp = env.fingerprint && !trim_blank(*env.fingerprint).empty();
  if (!has_file && !has_fp) return login;
  std::string text;
  if (has_file) {
    std::ifstream in(*env.file, std::ios::binary);
    if (!in) return fail(Error::from_errno(errno, "opening").context(fmt::format("the CA file {}", *env.file)));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
  } else {
    auto fetched = fetch_install_ca(login.url);
    if (!fetched)
      return fail(std::move(fetched).error().context(
          fmt::format("fetching {}'s CA to check it against HALVORIX_CA_FP", login.url)));
    text = fetched->pem;
  }
  auto certs = pem_certificates_der(text);
  if (!certs) return fail("the CA does not parse as PEM: {}", certs.error().to_string());
  // Only the first certificate is fingerprinted, yet the whole text becomes the CA, so a second
  // certificate would be trusted unchecked.
  if (certs->size() != 1) return fail("the CA must hold exactly one certificate, it holds {}", certs->size());
  if (has_fp) {
    const std::string fp = certificate_fingerprint(certs->front());
    if (!fingerprints_match(*env.fingerprint, fp))
      return fail("the CA has SHA-256 fingerprint {}, not the {} given: it is not trusted", fp,
                  without_sha256_prefix(*env.fingerprint));
  }
  login.ca = std::move(text);
  return login;
}

// stty acts on the terminal that is its standard input, and the command is run without input,
// hence the redirect from /dev/tty. The five-second limit keeps a stuck stty from holding up the
// command.
void terminal_echo(bool off) {
  bound::Command sh("sh", {"-c", off ? "stty -echo < /dev/tty" : "stty echo < /dev/tty"});
  (void)bound::run_bounded_no_input(sh, std::chrono::seconds(5));
}

}  // namespace halvorix::cli
