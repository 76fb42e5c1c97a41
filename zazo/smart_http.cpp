/*
 * Lists a remote's branches and default branch by speaking git's smart HTTP protocol directly.
 * smart_http_heads first asks smart_http_terms whether the URL and git's settings can be followed
 * here, and fails if not, leaving the remote to git. It then fetches the advertisement: an older
 * protocol's already holds the refs, while version 2 needs a second request, ls-refs. Both answers
 * are cut up by PktReader and their refs go through note_ref; an unexpected shape fails the
 * listing instead of shortening it. read_ls_remote_heads gets the same result from the text of git
 * ls-remote.
 */
#include "zazo/smart_http.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

#include "base/text.hpp"
#include "bound/http.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace halvorix::zazo {

namespace detail_smart_http {

// Servers tell git's own client by an agent beginning "git/", and speak the
// smart protocol only to it.
constexpr std::string_view kAgent = "git/halvorix";
// The most an answer may hold: a v0 advertisement lists every ref of the
// repository (a forge's pull request refs among them).
constexpr size_t kBodyCap = size_t(64) << 20;

enum class PktKind { data, flush, delim, response_end };

// data points into the body given to the reader, so the body must outlive it.
struct Pkt {
  PktKind kind = PktKind::data;
  std::string_view data;  // its line end cut
};

// Reads the pkt-lines of a body one by one: four hex digits of length
// (counting themselves) and the payload; 0000 flush, 0001 delimiter, 0002
// end of response.
class PktReader {
 public:
  explicit PktReader(std::string_view body) : rest_(body) {}
  bool done() const { return rest_.empty(); }

  // Takes one pkt-line off the front. "0009abcd\n" has length 9, four digits and five bytes of
  // payload, and yields "abcd". At the end of the body it fails, so a caller that loops until a
  // flush also notices a cut-off answer.
  Result<Pkt> next() {
    if (rest_.size() < 4) return fail("the answer ends inside a pkt-line");
    size_t len = 0;
    for (char c : rest_.substr(0, 4)) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return fail("a pkt-line length that is not hexadecimal");
      len = len * 16 + size_t(digit);
    }
    // A length below four cannot count its own digits; 0, 1 and 2 are the markers without payload,
    // and 3 has no meaning.
    if (len < 4) {
      rest_.remove_prefix(4);
      if (len == 3) return fail("a pkt-line of length 3");
      return Pkt{len == 0 ? PktKind::flush : len == 1 ? PktKind::delim : PktKind::response_end, {}};
    }
    if (len > rest_.size()) return fail("the answer ends inside a pkt-line");
    std::string_view data = rest_.substr(4, len - 4);
    rest_.remove_prefix(len);
    if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
    // An error line can come in place of any expected one, so it is turned into a failure here for
    // every reader.
    if (data.starts_with("ERR ")) return fail("the server says: {}", data.substr(4));
    return Pkt{PktKind::data, data};
  }

 private:
  std::string_view rest_;
};

// The five are the four length digits and the line end: "command=ls-refs" has 15 characters, so
// its length is 20, written 0014.
std::string pkt(std::string_view line) { return fmt::format("{:04x}{}\n", line.size() + 5, line); }

// The length test matters because a SHA-256 id is hexadecimal too, but 64 digits long.
bool is_sha1_id(std::string_view s) { return s.size() == 40 && base::is_full_hex_id(s); }

// The number of a GIT_CONFIG_* variable: one to three decimal digits.
std::optional<size_t> config_index(std::string_view s) {
  // Three digits keep the number at 999 or less, which rules out overflow and bounds the loop over
  // the settings.
  if (s.empty() || s.size() > 3 || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  size_t n = 0;
  for (char c : s) n = n * 10 + size_t(c - '0');
  return n;
}

// Notes one advertised ref: a branch, or HEAD with the branch it names.
Status note_ref(RemoteHeads& heads, std::string_view id, std::string_view name,
                std::optional<std::string_view> symref_target) {
  // Checked before the name is looked at, so a malformed id fails the listing even on a ref that
  // would be ignored.
  if (!is_sha1_id(id)) return fail("a ref id that is not a full object id: {}", base::debug_quoted(id));
  static constexpr std::string_view branch = "refs/heads/";
  if (name == "HEAD") {
    // A detached HEAD names no branch, and one that points outside refs/heads/ is not taken; the
    // default branch then stays unset.
    if (symref_target && symref_target->starts_with(branch) && symref_target->size() > branch.size())
      heads.default_branch = std::string(symref_target->substr(branch.size()));
  } else if (name.starts_with(branch) && name.size() > branch.size() && !name.ends_with("^{}")) {
    heads.branches.emplace(std::string(name.substr(branch.size())), std::string(id));
  }
  return ok();
}

// A "Name: value" line of http.extraHeader as a header pair.
std::optional<std::pair<std::string, std::string>> header_of(std::string_view line) {
  const size_t colon = line.find(':');
  // Without a colon, or with nothing before it, there is no header name.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // A line break inside the value would start another header in the request.
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(line.substr(0, colon)), std::string(value)};
}

// Whether a variable of the program's environment changes how git speaks
// HTTP in a way the listing does not follow (its trust, certificates,
// proxy authentication, agent, speed limits, protocol choice).
bool git_http_variable(std::string_view name) {
  // The one GIT_SSL_ variable that smart_http_terms follows itself, as the CA file.
  if (name == "GIT_SSL_CAINFO") return false;
  return name.starts_with("GIT_SSL_") || name.starts_with("GIT_HTTP_") || name.starts_with("GIT_PROXY_") ||
         name.starts_with("GIT_CURL_") || name == "GIT_SMART_HTTP" || name == "GIT_ALLOW_PROTOCOL" ||
         name == "GIT_PROTOCOL_FROM_USER";
}

}  // namespace detail_smart_http

std::optional<SmartHttpTerms> smart_http_terms(std::string_view url, const EnvPairs& git_env) {
  using namespace detail_smart_http;
  // None from this function means that git has to do the listing. Each setting it does not know
  // how to follow ends that way, so a listing made here does not quietly differ from git's.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;
  const std::string_view after = url.substr(url.find("://") + 3);
  const std::string_view authority = after.substr(0, after.find('/'));
  // Credentials in the URL, a query or a fragment: git's own handling.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (url.find_first_of("?#\\ \t\r\n") != std::string_view::npos) return std::nullopt;
  // Looks at the program's own environment; the pairs in git_env come after it, and their CA file
  // replaces the one set here.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    if (git_http_variable(kv.substr(0, kv.find('=')))) return std::nullopt;
  }

  SmartHttpTerms terms;
  std::optional<std::string> env_ca;
  if (const char* ca = std::getenv("GIT_SSL_CAINFO")) env_ca = ca;
  size_t count = 0;
  // Collected by number first, since the pairs and the count may come in any order; they are
  // matched up once all have been seen.
  std::map<size_t, std::string> keys, values;
  for (const auto& [name, value] : git_env) {
    // Nothing here prompts, so the variable has no effect on the listing.
    if (name == "GIT_TERMINAL_PROMPT") continue;
    if (name == "GIT_SSL_CAINFO") {
      env_ca = value;
    } else if (name == "GIT_CONFIG_COUNT") {
      const std::optional<size_t> n = config_index(value);
      if (!n) return std::nullopt;
      count = *n;
    } else if (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_")) {
      const bool key = name.starts_with("GIT_CONFIG_KEY_");
      // 15 and 17 are the lengths of the two prefixes; what follows is the number.
      const std::optional<size_t> n = config_index(std::string_view(name).substr(key ? 15 : 17));
      if (!n) return std::nullopt;
      (key ? keys : values)[*n] = value;
    } else {
      return std::nullopt;
    }
  }
  // The settings git reads from its environment, in their order: an empty
  // http.extraHeader clears those before it.
  std::optional<std::string> config_ca;
  for (size_t i = 0; i < count; ++i) {
    auto key = keys.find(i);
    auto value = values.find(i);
    // Each number below the count needs both its key and its value. With a count of 2, keys 0 and
    // 1 but only value 0 give none.
    if (key == keys.end() || value == values.end()) return std::nullopt;
    // git ignores case in these names. A setting scoped to a URL has a longer name, matches
    // neither case below and gives none.
    const std::string name = base::ascii_lower(key->second);
    if (name == "http.extraheader") {
      if (value->second.empty()) {
        terms.headers.clear();
        continue;
      }
      auto header = header_of(value->second);
      if (!header) return std::nullopt;
      terms.headers.push_back(std::move(*header));
    } else if (name == "http.sslcainfo") {
      // A later setting replaces an earlier one.
      config_ca = value->second;
    } else {
      return std::nullopt;
    }
  }
  // The variable wins over the setting, as it does for git.
  if (env_ca) terms.ca_file = std::move(env_ca);
  else if (config_ca) terms.ca_file = std::move(config_ca);
  // An empty name is no file to load, so its meaning is left to git.
  if (terms.ca_file && terms.ca_file->empty()) return std::nullopt;
  return terms;
}

// Tells the protocol versions apart by the first line after the optional service header. Under
// version 2 the result has v2 set and no heads, and the caller must ask for the refs; otherwise
// the heads are complete.
Result<SmartHttpAdvertisement> read_smart_http_advertisement(std::string_view body) {
  using namespace detail_smart_http;
  PktReader reader(body);
  SmartHttpAdvertisement out;
  HX_ASSIGN(Pkt first, reader.next());
  if (first.kind == PktKind::data && first.data.starts_with("# service=")) {
    if (first.data != "# service=git-upload-pack") return fail("an advertisement of another service");
    HX_ASSIGN(Pkt flush, reader.next());
    if (flush.kind != PktKind::flush) return fail("no flush after the service line");
    HX_ASSIGN(first, reader.next());
  }
  if (first.kind == PktKind::data && first.data == "version 2") {
    out.v2 = true;
    bool ls_refs = false;
    for (;;) {
      HX_ASSIGN(Pkt cap, reader.next());
      if (cap.kind == PktKind::flush) break;
      if (cap.kind != PktKind::data) return fail("a capability advertisement of another shape");
      // The name may stand alone or carry a list of features after the equals sign.
      if (cap.data == "ls-refs" || cap.data.starts_with("ls-refs=")) ls_refs = true;
      if (cap.data.starts_with("object-format=")) out.object_format = std::string(cap.data.substr(14));
    }
    if (!ls_refs) return fail("the server offers no ls-refs");
    return out;
  }
  if (first.kind == PktKind::data && first.data == "version 1") {
    // Version 1 is version 0 with this line put in front, so the next line is read and the loop
    // below does the rest.
    HX_ASSIGN(first, reader.next());
  }
  // v0: "<id> <name>\0<capabilities>" first, then "<id> <name>" each, then
  // a flush; a repository without refs sends "capabilities^{}".
  // HEAD's branch is among the capabilities, which come on the first line.
  std::optional<std::string_view> head_target;
  bool first_line = true;
  // The step clears first_line after the first ref, and the next line is read at the end of the
  // body. A flush right away leaves the heads empty.
  for (Pkt line = first;; first_line = false) {
    if (line.kind == PktKind::flush) break;
    if (line.kind != PktKind::data) return fail("an advertisement of another shape");
    std::string_view text = line.data;
    // The capabilities sit behind a NUL and are parted by blanks. From symref=HEAD:refs/heads/main
    // the target is refs/heads/main, which note_ref shortens to main.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
      if (!first_line) return fail("capabilities after the first ref");
      std::string_view caps = text.substr(nul + 1);
      text = text.substr(0, nul);
      while (!caps.empty()) {
        const size_t sp = caps.find(' ');
        const std::string_view cap = caps.substr(0, sp);
        caps = sp == std::string_view::npos ? std::string_view{} : caps.substr(sp + 1);
        if (cap.starts_with("symref=HEAD:")) head_target = cap.substr(12);
        else if (cap.starts_with("object-format=")) out.object_format = std::string(cap.substr(14));
      }
    }
    const size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return fail("a ref line without a name");
    const std::string_view id = text.substr(0, sp);
    const std::string_view name = text.substr(sp + 1);
    // A placeholder that exists to carry the capabilities; its id must have the right form but is
    // not noted as a ref.
    if (name == "capabilities^{}") {
      if (!is_sha1_id(id)) return fail("a ref id that is not a full object id");
    } else {
      HX_TRY(note_ref(out.heads, id, name, name == "HEAD" ? head_target : std::nullopt));
    }
    HX_ASSIGN(line, reader.next());
  }
  // The flush ends the advertisement, so bytes after it mean that the answer was not read as the
  // server meant it.
  if (!reader.done()) return fail("more after the advertisement's flush");
  return out;
}

// Unlike in the older advertisement, HEAD's target comes as an attribute on its own line, so
// nothing has to be carried from one line to the next.
Result<RemoteHeads> read_ls_refs_answer(std::string_view body) {
  using namespace detail_smart_http;
  PktReader reader(body);
  RemoteHeads heads;
  for (;;) {
    HX_ASSIGN(Pkt line, reader.next());
    if (line.kind == PktKind::flush) break;
    if (line.kind != PktKind::data) return fail("an ls-refs answer of another shape");
    // "<id> <name>" and attributes: "symref-target:<ref>", "peeled:<id>".
    std::string_view text = line.data;
    const size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return fail("a ref line without a name");
    const std::string_view id = text.substr(0, sp);
    text = text.substr(sp + 1);
    const size_t attr = text.find(' ');
    // Without attributes attr is npos, and substr then takes the rest of the line as the name.
    const std::string_view name = text.substr(0, attr);
    std::optional<std::string_view> target;
    for (std::string_view rest = attr == std::string_view::npos ? std::string_view{} : text.substr(attr + 1);
         !rest.empty();) {
      const size_t next = rest.find(' ');
      const std::string_view a = rest.substr(0, next);
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
      // Other attributes, peeled among them, are passed over.
      if (a.starts_with("symref-target:")) target = a.substr(14);
    }
    HX_TRY(note_ref(heads, id, name, target));
  }
  if (!reader.done()) return fail("more after the ls-refs answer's flush");
  return heads;
}

// Reads lines of the form left, tab, name, and skips lines without a tab. "ref: refs/heads/main",
// a tab and "HEAD" make main the default branch; the line with HEAD's id fits neither case and
// adds nothing.
RemoteHeads read_ls_remote_heads(std::string_view text) {
  static constexpr std::string_view symref = "ref: refs/heads/";
  RemoteHeads heads;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view left = line.substr(0, tab);
    const std::string_view name = line.substr(tab + 1);
    if (name == "HEAD" && left.starts_with(symref)) {
      // The first target found is kept.
      if (!heads.default_branch && left.size() > symref.size()) heads.default_branch = std::string(left.substr(symref.size()));
    } else if (name.starts_with("refs/heads/")) {
      heads.branches.emplace(std::string(name.substr(11)), std::string(left));
    }
  }
  return heads;
}

Result<RemoteHeads> smart_http_heads(std::string_view url, const EnvPairs& git_env) {
  using namespace detail_smart_http;
  std::optional<SmartHttpTerms> terms = smart_http_terms(url, git_env);
  if (!terms) return fail("git alone lists this remote: its address or git's settings for it");
  std::string base(url);
  // The service paths are appended directly, so the base has to end in exactly the slash they
  // need: r.git becomes r.git/info/refs.
  if (!base.ends_with('/')) base += '/';

  bound::HttpAgent agent = bound::bounded_http_agent_default();
  agent.ca_file = terms->ca_file;
  // A redirect is git's to follow: it moves the base of the later requests.
  agent.follow_redirects = false;
  // Used for both requests, because HTTP keeps no state: the configured headers and the protocol
  // version must be sent again with the second. A server may ignore the wish for version 2, which
  // the reader allows for.
  auto request = [&](std::string_view method, std::string url_text) {
    bound::HttpRequest req = bound::http_request(agent, method, url_text);
    req.body_cap = kBodyCap;
    req.headers = terms->headers;
    req.headers.emplace_back("User-Agent", std::string(kAgent));
    req.headers.emplace_back("Git-Protocol", "version=2");
    req.headers.emplace_back("Pragma", "no-cache");
    return req;
  };
  // A status of 200 is not enough: a login page or a server without the smart protocol can answer
  // 200 too, but with another type. Parameters after a semicolon, such as a charset, are cut
  // before comparing.
  const auto answered = [](const bound::HttpResponse& resp, std::string_view type) -> Status {
    if (resp.status != 200) return fail("the server answered {}", resp.status);
    if (resp.body_over_cap) return fail("the answer is over {} bytes", kBodyCap);
    const std::string got = base::ascii_lower(resp.header("Content-Type").value_or(""));
    if (std::string_view(got).substr(0, got.find(';')) != type) return fail("an answer of type {}", got);
    return ok();
  };

  bound::HttpRequest discover = request("GET", base + "info/refs?service=git-upload-pack");
  discover.headers.emplace_back("Accept", "*/*");
  HX_ASSIGN(bound::HttpResponse advertised, bound::bounded_http_request(discover));
  HX_TRY(answered(advertised, "application/x-git-upload-pack-advertisement"));
  HX_ASSIGN(SmartHttpAdvertisement ad, read_smart_http_advertisement(advertised.body));
  // Ids of another format would fail in note_ref anyway; this names the cause. A server that
  // states no format is taken to use SHA-1.
  if (ad.object_format && *ad.object_format != "sha1") return fail("the remote's objects are {}", *ad.object_format);
  // The older protocols have already sent the refs, so no second request is needed.
  if (!ad.v2) return std::move(ad.heads);

  // The order is fixed by protocol version 2: the command, its capabilities, the delimiter 0001,
  // the arguments, the flush 0000.
  std::string body = pkt("command=ls-refs");
  if (ad.object_format) body += pkt("object-format=sha1");
  body += "0001";
  // Without symrefs the server would not say which branch HEAD points to, and the default branch
  // would stay unset.
  body += pkt("symrefs");
  // The prefixes ask for just the refs note_ref keeps, so tags and pull request refs need not be
  // sent.
  body += pkt("ref-prefix HEAD");
  body += pkt("ref-prefix refs/heads/");
  body += "0000";
  bound::HttpRequest list = request("POST", base + "git-upload-pack");
  list.headers.emplace_back("Content-Type", "application/x-git-upload-pack-request");
  list.headers.emplace_back("Accept", "application/x-git-upload-pack-result");
  HX_ASSIGN(bound::HttpResponse listed, bound::bounded_http_request_text(list, body));
  HX_TRY(answered(listed, "application/x-git-upload-pack-result"));
  return read_ls_refs_answer(listed.body);
}

}  // namespace halvorix::zazo
