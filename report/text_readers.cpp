#include "report/text_readers.h"

#include "common/u16.h"

namespace vx::report {
namespace {

bool IsTrailingSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace

ErrorLog ReadErrorLog(std::string_view bytes, ReadBudget* budget) {
  ReadBudget fresh;
  if (!budget) budget = &fresh;
  ErrorLog log;
  log.odd_byte = bytes.size() % 2 != 0;
  std::u16string line;
  bool open = false;  // the current line has a unit (for a last line without a line end)
  // Once a line is left out so are all after it, so that the kept lines stay a
  // prefix of the log; the rest are only counted.
  auto end_line = [&] {
    while (!line.empty() && IsTrailingSpace(line.back())) line.pop_back();
    if (log.left_out == 0 && ReadBudget::Take(&budget->log_lines, 1) &&
        ReadBudget::Take(&budget->log_bytes, line.size() * sizeof(char16_t))) {
      log.lines.emplace_back(line);  // a copy of its size; line keeps its room for the next
    } else {
      ++log.left_out;
    }
    line.clear();
    open = false;
  };
  bool first = true;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto c = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    if (first && c == 0xFEFF) {
      first = false;
      continue;
    }
    first = false;
    if (c == u'\n') {
      end_line();
      continue;
    }
    if (!IsTrailingSpace(c)) open = true;
    if (log.left_out == 0) line += c;
  }
  if (open) end_line();
  return log;
}

bool ReadRegistryCounts(std::string_view bytes, RegistryCounts* counts, std::string* error) {
  *counts = RegistryCounts();
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  constexpr std::string_view kHeader = "REGEDIT4";
  if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
  if (ToUtf8(FromUtf8(bytes)) != bytes) {
    *error = "registry export is not valid UTF-8";
    return false;
  }
  size_t number = 0;
  bool in_list = false;    // the last value line holds a hexadecimal list, which may go on
  bool continued = false;  // the previous line ended with a continuation backslash
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool was_continued = continued;
    continued = in_list && !line.empty() && line.back() == '\\';
    if (number == 1) {
      if (line != kHeader) {
        *error = "not a REGEDIT4 export (first line is not REGEDIT4)";
        return false;
      }
      continue;
    }
    // Long lists wrap either with the separating comma at the start of the next
    // line (the sender's form) or with a backslash at the end (regedit's form).
    if (was_continued || (in_list && !line.empty() && line.front() == ',')) continue;
    in_list = false;
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      ++counts->keys;
    } else if (line.front() == '"') {
      if (counts->keys == 0) {
        *error = "registry export line " + std::to_string(number) + ": a value before any key";
        return false;
      }
      ++counts->values;
      in_list = line.find("\"=hex") != std::string_view::npos;
      continued = in_list && line.back() == '\\';
    } else {
      *error = "registry export line " + std::to_string(number) + ": neither a key nor a value";
      return false;
    }
  }
  if (number == 0) {
    *error = "registry export is empty";
    return false;
  }
  return true;
}

}  // namespace vx::report
