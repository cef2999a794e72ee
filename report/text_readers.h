// Readers of the report's two text formats: the product's error log (UTF-16LE
// lines) and the sender's registry exports (REGEDIT4 layout in UTF-8).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report/read_budget.h"

namespace vx::report {

struct ErrorLog {
  std::vector<std::u16string> lines;  // without line ends and trailing white space
  bool odd_byte = false;              // a last byte that is half a UTF-16 unit
  size_t left_out = 0;                // lines past the budget, counted but not kept
};

// Splits UTF-16LE text at line feeds; a byte-order mark at the start is dropped.
// A last line without a line end counts; an empty last piece does not. Lines
// are drawn from budget (a fresh default one when null); the rest are counted.
ErrorLog ReadErrorLog(std::string_view bytes, ReadBudget* budget = nullptr);

struct RegistryCounts {
  size_t keys = 0;
  size_t values = 0;
};

// Counts the key and value lines of a REGEDIT4 export. False with a one-line
// reason (naming the line) when the text is not in that layout.
bool ReadRegistryCounts(std::string_view bytes, RegistryCounts* counts, std::string* error);

}  // namespace vx::report
