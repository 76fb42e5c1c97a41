#include <string>
#include <variant>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "bound/deadlines.hpp"

namespace halvorix::bound::detail_deadlines_file {

// One value of the file: whole seconds, written as a number or a duration.
struct DeadlineValue {
  uint64_t secs = 0;
};

// The file as read: the keys of Deadlines, each a DeadlineValue.
struct DeadlinesText {
  DeadlineValue connect{10}, read{30}, total{60}, git{600}, cli{120}, pass{300}, task{14400}, stall{900},
      claim{7200}, quiet{600};
};

}  // namespace halvorix::bound::detail_deadlines_file

namespace halvorix::base {

template <>
struct Shape<bound::detail_deadlines_file::DeadlinesText> {
  using T = bound::detail_deadlines_file::DeadlinesText;
  static constexpr std::string_view name = "Deadlines";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("connect", &T::connect), key("read", &T::read),   key("total", &T::total), key("git", &T::git),
      key("cli", &T::cli),         key("pass", &T::pass),   key("task", &T::task),   key("stall", &T::stall),
      key("claim", &T::claim),     key("quiet", &T::quiet)};
};

// A whole number of seconds, else a duration text; zero is refused.
template <>
struct Codec<bound::detail_deadlines_file::DeadlineValue> {
  static Result<bound::detail_deadlines_file::DeadlineValue> read_yaml(const YamlNode& n, YamlCtx& ctx) {
    using Form = std::variant<uint64_t, std::string>;
    auto form = yaml_read_untagged<Form>(n, ctx, "N");
    if (!form) return fail(ctx.place(std::move(form).error(), n));
    uint64_t secs = 0;
    if (const auto* number = std::get_if<uint64_t>(&*form)) {
      secs = *number;
    } else {
      auto parsed = bound::parse_duration_text(std::get<std::string>(*form));
      if (!parsed) return fail(ctx.at(n, parsed.error().to_string()));
      secs = *parsed;
    }
    if (secs == 0) return fail(ctx.at(n, "a deadline of zero"));
    return bound::detail_deadlines_file::DeadlineValue{secs};
  }
};

}  // namespace halvorix::base

namespace halvorix::bound {

Result<Deadlines> parse_deadlines_text(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return Deadlines{};
  auto read = base::from_yaml<detail_deadlines_file::DeadlinesText>(text);
  if (!read) return fail(std::move(read).error().context("deadlines file"));
  const auto& r = *read;
  Deadlines d{r.connect.secs, r.read.secs, r.total.secs, r.git.secs,   r.cli.secs,
              r.pass.secs,    r.task.secs, r.stall.secs, r.claim.secs, r.quiet.secs};
  if (d.pass >= d.stall)
    return fail("deadlines: `stall` ({} s) must be longer than `pass` ({} s)", d.stall, d.pass);
  return d;
}

Result<Deadlines> load_deadlines_file(const std::filesystem::path& home) {
  Deadlines got;
  auto text = base::read_file_if_exists(home / "deadlines.yaml");
  // The operating system's word alone: the context names the file.
  if (!text) text = fail(Error::from_errno(text.error().os_errno()));
  if (text && *text && !base::utf8_valid(**text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail(std::move(text.error()).context("reading deadlines.yaml"));
  // A missing file is no error: the built-in record is stored as if read.
  if (*text) {
    HX_ASSIGN(got, parse_deadlines_text(**text));
  }
  store_deadlines(got);
  return got;
}

Deadlines load_deadlines_or_defaults(const std::filesystem::path& home) {
  auto got = load_deadlines_file(home);
  if (got) return *got;
  std::fprintf(stderr, "deadlines.yaml: %s; the defaults stand\n", got.error().to_string().c_str());
  return current_deadlines();
}

}  // namespace halvorix::bound
