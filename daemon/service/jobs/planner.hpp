#pragma once
// The planner of a move onto its base: once per move and pass, whether the
// move's head merges onto the base its checks run at, which files it touches
// there, and whether a move of its target broke it, recorded as the move's
// zazo in the zazo store. It reuses a zazo made for the same head and base,
// carries a zazo over to a new base when the target's changes since cannot
// have touched the move, and merges on trial only otherwise. A clean merge
// that turns into a conflict only because the target moved is noted as the
// fact "conflict" with the cause "target_moved".
//
// The repo step runs `zazo_move` once per queued move through the width
// fan-out. Every failure is quiet and leaves the move's zazo as it was.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::zazo {
struct MergeAsk;
}

namespace halvorix::daemon {

struct PassProgress;

// A queued move as the planner reads it.
struct PlannerMove {
  std::string from;
  std::string to;
  std::string head;
  uint64_t number = 0;  // its change's number
};

// What the repo step hands to every job of one fan-out.
struct PlannerInput {
  TenantService* service = nullptr;
  const Repo* repo = nullptr;
  std::filesystem::path mirror;
  std::shared_ptr<PassProgress> progress;
  std::vector<PlannerMove> moves;
  // A move's change number -> the number of the change it is stacked on.
  std::map<uint64_t, uint64_t> stacked_on;
  // By position: the move's base for this pass.
  std::vector<std::optional<std::string>> bases;
  // Set for a first look at the moves: a plan that needs a trial merge onto
  // its base whose merge bases are known asks for it here and stops there
  // (nothing is planned), so that the merges are made together.
  std::vector<zazo::MergeAsk>* merges_wanted = nullptr;
};

// Makes the trial merges that planning the moves onto their bases will ask
// for together (zazo::remember_merges), and reads the paths each new clean
// merge changes against its base in one git: the plans then find them
// remembered.
void make_plan_merges_together(PlannerInput& in);

// Plans the move at `position`.
void zazo_move(const PlannerInput& in, size_t position);

// What a `diff --name-status --no-renames` listing changes: every path it
// names, the parent directories of the paths it deletes and adds (a path
// without "/" has none), and whether it adds any.
struct ChangedPaths {
  std::set<std::string, std::less<>> changed;
  std::set<std::string, std::less<>> deleted_dirs;
  std::set<std::string, std::less<>> added_dirs;
  bool any_added = false;
  friend bool operator==(const ChangedPaths&, const ChangedPaths&) = default;
};
ChangedPaths parse_name_status(std::string_view text);
// Whether the changes leave these files and directories alone: no file is
// changed or lies in a directory a file was deleted from, and no directory
// is, or holds, one a file was added to. A file modified inside a directory
// leaves the directory alone.
bool paths_untouched(const ChangedPaths& changes, const std::vector<std::string>& files,
                     const std::vector<std::string>& dirs);

}  // namespace halvorix::daemon
