#pragma once
// Git's automatic housekeeping measured by the program: a git run told not
// to start it itself (`maintenance.auto=false`) leaves it to this measure,
// so the housekeeping process is started only when it may have work.

#include <filesystem>

namespace halvorix::zazo {

// Whether git's automatic housekeeping of the repository whose git directory
// is `git_dir` may have work to do: git's own measure (with its default
// settings) is more than 27 loose objects in objects/17 or more than 50
// packs; asked a little sooner here. A folder that cannot be read says yes.
bool housekeeping_may_be_due(const std::filesystem::path& git_dir);

}  // namespace halvorix::zazo
