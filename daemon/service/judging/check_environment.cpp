#include "daemon/service/judging/check_environment.hpp"

#include <charconv>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

std::map<std::string, std::string> check_environment(const std::map<std::string, std::string>& file_env,
                                                     const CheckEnvInputs& in) {
  std::map<std::string, std::string> env = file_env;
  env.insert_or_assign("HALVORIX", "true");
  env.insert_or_assign("HALVORIX_REPO", in.repo);
  env.insert_or_assign("HALVORIX_FROM", in.from);
  env.insert_or_assign("HALVORIX_TO", in.to);
  env.insert_or_assign("HALVORIX_HEAD", in.head);
  env.insert_or_assign("HALVORIX_TO_SHA", in.to_sha);
  env.insert_or_assign("HALVORIX_COMMIT", in.commit);
  env.insert_or_assign("HALVORIX_EVENT", in.event);
  if (in.event == "tag" && in.tag) env.insert_or_assign("HALVORIX_TAG", *in.tag);
  else env.erase("HALVORIX_TAG");
  return env;
}

std::optional<std::vector<Manifest>> dependency_manifests(const std::filesystem::path& mirror,
                                                          std::string_view commit) {
  auto listed = zazo::hardened_git_command(mirror, {"ls-tree", "-l", std::string(commit), "--"});
  if (!listed || !listed->ok) return std::nullopt;
  // "<mode> <type> <object> <size>\t<name>" per entry.
  std::map<std::string, uint64_t, std::less<>> sizes;
  for (std::string_view line : core::output_lines(listed->text)) {
    const size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      const auto words = base::unicode_words(line.substr(0, tab));
      uint64_t size = 0;
      if (words.size() == 4 && words[1] == "blob") {
        std::from_chars(words[3].data(), words[3].data() + words[3].size(), size);
        sizes.emplace(std::string(line.substr(tab + 1)), size);
      }
    }
  }
  std::vector<Manifest> out;
  for (std::string_view name : kDependencyManifests)
    if (auto it = sizes.find(name); it != sizes.end()) out.push_back(Manifest{std::string(name), it->second});
  return out;
}

Result<ScopeStep> scope_step(const ScopeInputs& in, const ScopeOfChange& compute) {
  ScopeStep step;
  if (in.head_is_target || !in.scoped) return step;
  if (!in.cargo_workspace) {
    step.remark = "scope: nothing here narrows this tree; scoped checks run as written";
    return step;
  }
  HX_ASSIGN(step.scope, compute());
  step.computed = true;
  step.remark = fmt::format("scope: {}", step.scope);
  return step;
}

ScopeOfChange adapter_scope_of_change(const zazo::ScopeAdapter& adapter, std::string metadata,
                                      std::vector<std::string> changed, zazo::TreeFileReader read,
                                      std::optional<zazo::TestScope>& scope) {
  return [&adapter, metadata = std::move(metadata), changed = std::move(changed), read = std::move(read),
          &scope]() -> Result<std::string> {
    HX_ASSIGN(zazo::TestScope made, adapter.scope_for(metadata, changed, read));
    std::string text = made.debug_text();
    scope = std::move(made);
    return text;
  };
}

}  // namespace halvorix::daemon
