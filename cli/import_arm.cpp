// `halvorix import <from> <files>... [--to T] [-o OUT]`: workflow files of
// another CI converted into one branch file, printed or written, with every
// line of the workflows reported on standard error.

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "cli/arms.hpp"
#include "importer/import_types.hpp"
#include "seam/durable.hpp"

namespace halvorix::cli {

namespace detail_import_arm {

Result<std::string> read_workflow(const std::filesystem::path& path) {
  HX_ASSIGN(std::optional<std::string> text, base::read_file_if_exists(path));
  if (!text) return fail_errno(ENOENT, path.string());
  if (!base::utf8_valid(*text))
    return fail(Error(fmt::format("not UTF-8 text ({})", base::utf8_fault_shown(*text))).context(path.string()));
  return std::move(*text);
}

Outcome import_arm(const Cli& cli) {
  const auto& cmd = std::get<cmd::Import>(cli.command);
  HX_ASSIGN(const importer::Importer* found, importer::find_importer(cmd.from));
  std::vector<importer::WorkflowSource> sources;
  for (const std::filesystem::path& path : cmd.files) {
    HX_ASSIGN(std::string text, read_workflow(path));
    sources.push_back({path.string(), std::move(text)});
  }
  HX_ASSIGN(importer::ImportResult result, found->convert(sources, cmd.to));
  if (cmd.out) {
    if (auto written = seam::write_file_atomic_mode(*cmd.out, result.yaml, 0644); !written)
      return fail(std::move(written).error().context(cmd.out->string()));
  } else {
    std::fwrite(result.yaml.data(), 1, result.yaml.size(), stdout);
    std::fflush(stdout);
  }
  for (const importer::ImportLine& line : result.lines) fmt::print(stderr, "{}\n", importer::import_line_text(line));
  fmt::print(stderr, "{}\n", importer::import_summary(result));
  return importer::unmapped_import_lines(result).empty();
}

}  // namespace detail_import_arm

void add_import_arms(HandlerTable& table) { table["import"] = detail_import_arm::import_arm; }

}  // namespace halvorix::cli
