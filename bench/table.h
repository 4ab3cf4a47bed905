#pragma once

#include "schedule.h"

#include <optional>
#include <string>

// value with that many decimals, "-" when there is none.
std::string fixed(std::optional<double> value, int decimals);

// Prints the tables of the figures measured on stdout; true when a run failed.
bool printTables(const BenchOptions &opt, const Results &res);
