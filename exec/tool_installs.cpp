/*
 * Plans how a tool is installed, writes the bash script that does it and reads back what the
 * script printed; nothing is run here. zazo_tool_install turns the key text into a ToolInstall,
 * and tool_install_script turns that into either a download checked by its SHA-256 or a run of the
 * tool's own fetch commands. Both kinds skip the work while the recorded fingerprint still
 * matches. The script and read_tool_install_output share marker lines starting with `halvorix-`,
 * so a marker must be changed on both sides, and in tool_install_step where it looks for one.
 */
#include "exec/tool_installs.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "core/text_helpers.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_tool_installs {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_sha_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// One bad entry spoils the whole pin: every name must be a known architecture and every hash well
// formed, and an empty map is refused.
bool sha_valid(const PerArch& sha) {
  if (const auto* one = std::get_if<std::string>(&sha)) return is_sha_text(*one);
  const auto& each = std::get<std::map<std::string, std::string>>(sha);
  if (each.empty()) return false;
  for (const auto& [arch, s] : each)
    if (!arch_name(arch) || !is_sha_text(s)) return false;
  return true;
}

// The field's text for an architecture: the one text, the entry of that
// exact name, or the first entry whose name is that architecture.
std::optional<std::string> for_arch(const PerArch& field, std::string_view arch) {
  if (const auto* one = std::get_if<std::string>(&field)) return *one;
  const auto& each = std::get<std::map<std::string, std::string>>(field);
  if (auto it = each.find(std::string(arch)); it != each.end()) return it->second;
  // The map's names may be aliases. Asked for x86_64, a map holding only amd64 misses the exact
  // lookup and is matched here; with both amd64 and x64, amd64 wins because the map is sorted by
  // name.
  for (const auto& [name, text] : each)
    if (arch_name(name) == arch) return text;
  return std::nullopt;
}

// Aliases of one architecture are listed once. A single text names no architecture, so it gives an
// empty list.
std::vector<std::string> named_archs(const PerArch& field) {
  std::vector<std::string> out;
  if (const auto* each = std::get_if<std::map<std::string, std::string>>(&field))
    for (const auto& [name, text] : *each)
      if (auto a = arch_name(name); a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  return out;
}

std::string without_leading_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The fingerprint function `v` over the tool's place P.
std::string fingerprint_line(const std::string& p) {
  // For a folder, v hashes a sorted listing of each file's hash and path; for a file, it hashes
  // the file; for a missing place it prints nothing. The C locale keeps the order equal between
  // runs. The place must arrive already quoted, and the script must have set D and h before v is
  // called.
  return fmt::format(
      "v() {{ if [ -d {0} ]; then (cd {0} && find . -type f | LC_ALL=C sort | while IFS= read -r f; do printf '%s "
      "%s\\n' \"$(h \"$f\")\" \"$f\"; done) | {{ cat > \"$D/.listing\"; h \"$D/.listing\"; }}; elif [ -e {0} ]; then h "
      "{0}; fi; }}\n",
      p);
}

}  // namespace detail_tool_installs

std::optional<std::string> arch_name(std::string_view given) {
  const std::string a = detail_tool_installs::lower(base::trim_unicode_space(given));
  if (a == "x86" || a == "x64" || a == "amd64" || a == "x86_64") return "x86_64";
  if (a == "arm64" || a == "aarch64") return "aarch64";
  return std::nullopt;
}

Result<ReleasePin> read_tool_pin(std::string_view text) { return base::from_yaml<ReleasePin>(text); }

std::optional<ReleasePin> parse_release_pin(std::string_view text) {
  auto pin = read_tool_pin(text);
  // Reading the mapping doesn't check the hashes, so a pin with a malformed one is dropped here.
  if (!pin || !detail_tool_installs::sha_valid(pin->sha256)) return std::nullopt;
  return std::move(*pin);
}

Result<ToolInstall> zazo_tool_install(std::string_view name, const config::Tool& tool, std::string_view key_text,
                                      std::string_view base_dir) {
  using namespace detail_tool_installs;
  ToolInstall out;
  out.name = std::string(name);
  while (!base_dir.empty() && base_dir.back() == '/') base_dir.remove_suffix(1);
  // The folder depends on the whole key text, so a changed key installs beside the old tool and
  // not over it. With the base /srv/ci/ the tool jq lands under /srv/ci/.tools/jq/.
  out.dir = fmt::format("{}/.tools/{}/{}", base_dir, name, base::sha256_hex(key_text).substr(0, 16));
  out.env = tool.env;
  out.fetch = tool.fetch;
  out.key = std::string(key_text);
  std::string relative;
  auto read = read_tool_pin(key_text);
  // A key text that is no valid pin is not yet an error: a tool with a fetch command installs by
  // that, and its path then comes from the tool's settings.
  if (read && sha_valid(read->sha256)) {
    relative = read->path.value_or(std::string(name));
    out.pin = std::move(*read);
  } else {
    if (base::trim_unicode_space(tool.fetch).empty()) {
      const std::string why =
          read ? std::string("a sha256 is not 64 hex digits, or names no arch") : read.error().to_string();
      return fail("tool {}: its pin `{}` is not a release pin (url: and sha256:; {}) and the tool has no fetch", name,
                  tool.key, why);
    }
    relative = tool.path;
  }
  // Leading slashes are dropped here as in the script, so both name the same place: /bin/jq
  // becomes x/bin/jq under the tool's folder. An empty path means the folder x itself.
  relative = without_leading_slashes(relative);
  out.tool_path = relative.empty() ? fmt::format("{}/x", out.dir) : fmt::format("{}/x/{}", out.dir, relative);
  return out;
}

bool tool_uses_forge_auth(const ToolInstall& install) { return install.pin && install.pin->auth == "forge"; }

std::string tool_install_script(const ToolInstall& install, bool forge_auth) {
  using namespace detail_tool_installs;
  std::string s = fmt::format("D={}\n", shell_quote(install.dir));
  // Known names are brought to the two spellings the pin's cases use; another one, such as
  // riscv64, stays as it is and ends at the no-artifact case.
  s += "a=$(uname -m); case \"$a\" in arm64|aarch64) a=aarch64;; amd64|x86_64) a=x86_64;; esac\n";
  s += "o=$(uname -s); case \"$o\" in Darwin) o=macos;; *) o=linux;; esac\n";
  s += "h() { if command -v sha256sum >/dev/null 2>&1; then sha256sum \"$@\"; else shasum -a 256 \"$@\"; fi | cut "
       "-d' ' -f1; }\n";
  s += "mkdir -p \"$D\"\n";
  // The lock file lies beside the tool's folder, and descriptor 9 stays open until the script's
  // shell ends, which is what releases the lock.
  s += "exec 9>\"$D.lock\"\n";
  s += "if command -v flock >/dev/null 2>&1; then flock 9 || true\n";
  // The lock belongs to the open file and not to the perl process, so it holds after perl has
  // exited. A lock that can't be had doesn't stop the script.
  s += "elif command -v perl >/dev/null 2>&1; then perl -MFcntl=:flock -e 'open(F, \">&=9\") or die; flock(F, "
       "LOCK_EX) or die' || true\n";
  s += "fi\n";
  s += "touch \"$D/.halvorix-busy\"\n";
  if (install.pin) {
    const ReleasePin& pin = *install.pin;
    s += "case \"$a\" in\n";
    for (std::string_view arch : {"x86_64", "aarch64"}) {
      auto url = for_arch(pin.url, arch);
      auto sha = for_arch(pin.sha256, arch);
      // An architecture needs both an address and a hash; one with only half of that falls through
      // to the no-artifact case.
      if (!url || !sha) continue;
      // The hash is lowered because the script compares it as text with the lower-case digest the
      // hash programs print.
      s += fmt::format("  {}) U={}; S={};;\n", arch, shell_quote(replaced(*url, "{arch}", arch)),
                       shell_quote(lower(*sha)));
    }
    // Exit 0, because nothing went wrong on the machine; whoever reads the output must look for
    // the marker and not rely on the code.
    s += "  *) echo \"halvorix-no-artifact $a\"; exit 0;;\n";
    s += "esac\n";
    // The system is known only where the script runs, so {os} is filled in there, while {arch} was
    // already filled in for each case above.
    s += "U=$(printf %s \"$U\" | sed \"s/{os}/$o/g\")\n";
    const std::string relative = without_leading_slashes(pin.path.value_or(install.name));
    const std::string p = fmt::format("\"$D/x\"/{}", shell_quote(relative));
    s += fingerprint_line(p);
    // The login is used only if the caller allows it and the pin asks for it. It goes to curl as a
    // config on standard input, which keeps it off curl's command line.
    const std::string download =
        forge_auth && tool_uses_forge_auth(install)
            // The login goes to the pin's own address alone: a redirect is
            // followed without it, wherever it points.
            ? std::string("{ R=$(printf 'header = \"%s\"\\n' \"$GIT_CONFIG_VALUE_0\" | curl -fsS --proto =https -K - "
                          "-o \"$D/dl\" -w '%{redirect_url}' \"$U\") && { [ -z \"$R\" ] || curl -fsSL -o \"$D/dl\" "
                          "\"$R\"; }; }")
            : std::string("curl -fsSL -o \"$D/dl\" \"$U\"");
    // The install is skipped only if the recorded architecture and hash match the pin, the tool
    // exists and its fingerprint is the recorded one, so a tool altered after its install is
    // fetched again.
    s += fmt::format(
        "if [ \"$(cat \"$D/.verified\" 2>/dev/null)\" != \"$a $S\" ] || [ ! -e {0} ] || [ \"$(cat \"$D/.tool-sha\" "
        "2>/dev/null)\" != \"$(v 2>/dev/null)\" ]; then\n",
        p);
    // .verified goes first and is written again near the end, so an install broken off midway is
    // not taken for a finished one.
    s += "  rm -rf \"$D/x\" \"$D/dl\" \"$D/.verified\"; mkdir -p \"$D/x\"\n";
    // wget is tried when curl is missing and also when curl fails; only if it fails too does the
    // script give up.
    s += fmt::format(
        "  {{ command -v curl >/dev/null 2>&1 && {}; }} || wget -qO \"$D/dl\" \"$U\" || {{ echo "
        "\"halvorix-download-failed $U\"; exit 3; }}\n",
        download);
    s += "  got=$(h \"$D/dl\")\n";
    // The hash is compared before anything is unpacked, and both values are printed for
    // read_tool_install_output to quote.
    s += "  [ \"$got\" = \"$S\" ] || { echo \"halvorix-bad-sha $got $S\"; rm -f \"$D/dl\"; exit 3; }\n";
    s += "  case \"$U\" in\n";
    s += "    *.tar.gz|*.tgz) tar -xzf \"$D/dl\" -C \"$D/x\";;\n";
    s += "    *.tar.xz|*.txz) tar -xJf \"$D/dl\" -C \"$D/x\";;\n";
    s += "    *.tar.bz2) tar -xjf \"$D/dl\" -C \"$D/x\";;\n";
    s += "    *.tar) tar -xf \"$D/dl\" -C \"$D/x\";;\n";
    s += "    *.zip) unzip -q \"$D/dl\" -d \"$D/x\";;\n";
    // An address without a known archive ending is taken as the program itself and moved to the
    // tool's place.
    s += fmt::format("    *) mkdir -p \"$(dirname {0})\"; mv \"$D/dl\" {0};;\n", p);
    s += "  esac\n";
    s += "  rm -f \"$D/dl\"\n";
    s += fmt::format("  [ -e {} ] || {{ echo \"halvorix-no-path {}\"; exit 3; }}\n", p,
                     shell_quote(pin.path.value_or(install.name)));
    // A program downloaded bare has no execute bit. This must come before the next step, whose
    // capital X adds execution only to folders and to files that already have it.
    s += fmt::format("  [ -d {0} ] || chmod 0755 {0}\n", p);
    s += "  chmod -R a+rX \"$D/x\"\n";
    s += "  v > \"$D/.tool-sha\" 2>/dev/null || : > \"$D/.tool-sha\"\n";
    s += "  printf '%s' \"$a $S\" > \"$D/.verified\"\n";
    s += "  echo halvorix-installed\n";
    s += "fi\n";
  } else {
    const std::string prefix = install.dir + "/x";
    // The path inside the unpack folder is won back from tool_path: {dir}/x/bin/t gives bin/t, and
    // {dir}/x alone gives an empty rest, meaning the whole folder.
    std::string rest = install.tool_path.starts_with(prefix) ? install.tool_path.substr(prefix.size()) : "";
    rest = without_leading_slashes(rest);
    const std::string p = rest.empty() ? std::string("\"$D/x\"") : fmt::format("\"$D/x\"/{}", shell_quote(rest));
    s += fingerprint_line(p);
    // A missing tool makes v print nothing, and a missing .verified reads as empty too. Without
    // the -s test the two would compare equal and the install would be skipped.
    s += "if [ ! -s \"$D/.verified\" ] || [ \"$(cat \"$D/.verified\")\" != \"$(v)\" ]; then\n";
    s += "  rm -rf \"$D/x\" \"$D/.verified\"; mkdir -p \"$D/x\"\n";
    s += fmt::format("  printf '%s' {} > \"$D/.key\"\n", shell_quote(install.key));
    s += "  export HALVORIX_KEY_FILE=\"$D/.key\" HALVORIX_TOOL_DIR=\"$D/x\"\n";
    // The fetch runs in a subshell, so a cd or exit in it doesn't reach the rest of the script.
    // The closing bracket is on a new line, so a comment ending the fetch can't swallow it.
    s += fmt::format("  ( {}\n", install.fetch);
    s += "  ) || exit 3\n";
    s += fmt::format("  [ -e {} ] || {{ echo \"halvorix-no-path\"; exit 3; }}\n", p);
    s += "  chmod -R a+rX \"$D/x\"\n";
    // There is no pinned hash to compare with, so the state right after the fetch becomes the one
    // later runs must find.
    s += "  v > \"$D/.verified\"\n";
    s += "  echo halvorix-installed\n";
    s += "fi\n";
  }
  return s;
}

std::string tool_install_step(const ToolInstall& install) {
  std::string s = "__l=$(mktemp)\n";
  // The subshell confines the script's own exits, and its output goes to a temporary file so that
  // the job's log shows none of it unless the install fails.
  s += fmt::format("( {}\n", tool_install_script(install, false));
  s += ") > \"$__l\" 2>&1; __r=$?\n";
  // This is checked ahead of the exit code because the script ends with 0 in this case.
  s += fmt::format(
      "if grep -q '^halvorix-no-artifact' \"$__l\"; then echo \"halvorix: infra: tool {}: its pin has no artifact for "
      "$(uname -m)\"; exit 97; fi\n",
      install.name);
  s += fmt::format(
      "if [ $__r -ne 0 ]; then echo \"halvorix: infra: tool {} could not be installed: $(tail -n 3 \"$__l\" | tr "
      "'\\n' ' ')\"; exit 97; fi\n",
      install.name);
  s += "rm -f \"$__l\"\n";
  return s;
}

ToolInstallOutcome read_tool_install_output(const ToolInstall& install, bool exited, int32_t code,
                                            std::string_view output) {
  using namespace detail_tool_installs;
  const std::vector<std::string_view> lines = core::output_lines(output, true);
  // The order of the checks matters: a missing artifact comes with exit 0 and would otherwise pass
  // as done, and a bad hash would otherwise be reported only as the tail of a failed run.
  for (std::string_view line : lines) {
    if (!line.starts_with("halvorix-no-artifact ")) continue;
    ToolNoArtifact none;
    none.arch = std::string(base::trim_unicode_space(line.substr(std::string_view("halvorix-no-artifact ").size())));
    if (install.pin) {
      const auto* url = std::get_if<std::map<std::string, std::string>>(&install.pin->url);
      const auto* sha = std::get_if<std::map<std::string, std::string>>(&install.pin->sha256);
      // Only architectures named on both sides can be installed: with arm64 and amd64 among the
      // addresses but only x86_64 among the hashes, the list is x86_64. If one side is a single
      // text, the other alone decides.
      if (url && sha) {
        const std::vector<std::string> in_sha = named_archs(install.pin->sha256);
        for (const std::string& a : named_archs(install.pin->url))
          if (std::find(in_sha.begin(), in_sha.end(), a) != in_sha.end()) none.archs.push_back(a);
      } else if (url) {
        none.archs = named_archs(install.pin->url);
      } else if (sha) {
        none.archs = named_archs(install.pin->sha256);
      }
    }
    return none;
  }
  for (std::string_view line : lines) {
    if (!line.starts_with("halvorix-bad-sha ")) continue;
    const auto words = base::unicode_words(line.substr(std::string_view("halvorix-bad-sha ").size()));
    const std::string got = words.size() > 0 ? std::string(words[0]) : "?";
    const std::string want = words.size() > 1 ? std::string(words[1]) : "?";
    return ToolFailed{fmt::format("the download's sha256 is {}, the pin says {}", got, want)};
  }
  if (!exited || code != 0) {
    std::vector<std::string> tail;
    // Keeps the last five lines: with eight lines the loop starts at index 3, and with five or
    // fewer at 0.
    for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) tail.emplace_back(lines[i]);
    return ToolFailed{core::joined(tail, " / ")};
  }
  // Success without the marker means the tool was already in place, which ToolDone reports as
  // false.
  const bool now = std::any_of(lines.begin(), lines.end(),
                               [](std::string_view l) { return base::trim_unicode_space(l) == "halvorix-installed"; });
  return ToolDone{now};
}

std::string no_artifact_text(std::string_view tool, const ToolNoArtifact& none, std::string_view backend) {
  return fmt::format("environment: tool {}: its pin has no artifact for {} (backend {}); it has {}", tool, none.arch,
                     backend, none.archs.empty() ? std::string("none") : core::joined(none.archs, ", "));
}

}  // namespace halvorix::exec
