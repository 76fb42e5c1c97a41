#pragma once
// The fleet facts file of a machine table: the facts as pretty JSON (two
// spaces, members in the record's order, maps in key order) and back. The
// reader takes each record as an object (unknown members skipped, missing
// ones empty, a member given twice refused) or as an array of its fields in
// order.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "exec/adapters/ec2_fleet.hpp"

namespace halvorix::exec {

struct MachineTable;

std::string write_fleet_facts(const FleetFacts& facts);
Result<FleetFacts> read_fleet_facts(std::string_view bytes);
// Writes the table's facts to its file through a temporary file and a
// rename; a failure is dropped. The caller holds the table's lock.
void save_fleet_facts(const MachineTable& t);
// The facts of a file, or empty ones when it is missing or does not read.
FleetFacts load_fleet_facts(const std::filesystem::path& file);

}  // namespace halvorix::exec
