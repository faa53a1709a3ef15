// The report of an ostrevan-bench run: the Markdown tables that bench/RESULTS.md keeps, with a
// verdict for every target.
#pragma once

#include "bench_figures.hpp"

// Prints the tables to standard output; the exit status of the run (0: the report is complete).
int report(const Options& options, const BenchFigures& figures);
