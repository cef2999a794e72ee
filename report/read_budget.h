// What one report may hold once read, whatever its entries declare. A few
// kilobytes of input can name gigabytes of output: a module list whose records
// all point at one long name, an error log of nothing but line ends. The readers
// of one report draw on one budget; past it they leave the rest out and say so.
#pragma once

#include <cstddef>

namespace vx::report {

struct ReadBudget {
  size_t modules = 8192;           // module records across the report's dumps (a process has a few hundred)
  size_t name_bytes = 4u << 20;    // bytes of module names across them
  size_t memory_bytes = 32u << 20; // dump memory kept across the dumps (each dump keeps at most kMaxDumpMemory)
  size_t log_lines = 100000;       // error-log lines across the report's logs
  size_t log_bytes = 16u << 20;    // bytes of those lines

  // Takes n from *left when it holds that much; false (and nothing taken) otherwise.
  static bool Take(size_t* left, size_t n) {
    if (n > *left) return false;
    *left -= n;
    return true;
  }
};

}  // namespace vx::report
