/*
 * Turns the collected records of one module into symbol file text. AddFunctions goes first and
 * keeps one function per address; AddPublics then reads those functions' ranges to drop names they
 * already cover. LinesWithin cuts a line table down to one address range, and NameNumbers hands
 * out the indexes by which records refer to a name list. FormatSymbolFile adds no records of its
 * own: it orders functions and publics by address, cleans names and prints.
 */
#include "symbols/symbol_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace vx::symbols {
namespace {

// Each number field after the record's first one is written with its leading space.
void Hex(std::string* out, uint64_t value) {
  // A space, at most 16 hex digits and the terminator take 18 bytes, so no 64-bit value is cut.
  char buffer[20];
  std::snprintf(buffer, sizeof buffer, " %" PRIx64, value);
  out->append(buffer);
}

void Dec(std::string* out, uint64_t value) {
  // The largest 64-bit value has 20 decimal digits, 22 bytes with the space and terminator.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, " %" PRIu64, value);
  out->append(buffer);
}

// The format is one record a line with single-space fields; a name is the last
// field and may hold spaces, but a line break inside it would end the record.
void AppendName(std::string* out, const std::string& name) {
  out->push_back(' ');
  const size_t start = out->size();
  out->append(name.empty() ? std::string("<name omitted>") : name);
  for (size_t i = start; i < out->size(); ++i) {
    // Unsigned, because plain char may be negative, and bytes from 0x80 up, as in UTF-8 names,
    // would then be blanked too.
    const auto c = static_cast<unsigned char>((*out)[i]);
    if (c < 0x20 || c == 0x7f) (*out)[i] = ' ';
  }
}

// Sorts pointers, so the const records stay in place uncopied; the result is valid only while the
// vector is unchanged.
template <typename Record>
std::vector<const Record*> ByAddress(const std::vector<Record>& records) {
  std::vector<const Record*> sorted;
  sorted.reserve(records.size());
  for (const Record& r : records) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Record* a, const Record* b) { return a->rva < b->rva; });
  return sorted;
}

}  // namespace

uint32_t NameNumbers::operator()(std::string name) {
  // The list's size before the push is the new name's index. emplace copies name, which leaves it
  // whole for the move below.
  auto [it, added] = numbers_.emplace(name, static_cast<uint32_t>(list_->size()));
  if (added) list_->push_back(std::move(name));
  return it->second;
}

std::vector<LineRecord> LinesWithin(const std::vector<LineRecord>& lines, uint64_t rva, uint64_t size) {
  std::vector<LineRecord> out;
  const uint64_t end = rva + size;
  auto it = std::upper_bound(lines.begin(), lines.end(), rva, [](uint64_t a, const LineRecord& l) { return a < l.rva; });
  // The search gives the first line that starts after rva; the one before it may still reach past
  // rva.
  if (it != lines.begin() && std::prev(it)->rva + std::prev(it)->size > rva) --it;
  uint64_t covered_to = rva;
  for (; it != lines.end() && it->rva < end; ++it) {
    const uint64_t start = std::max(it->rva, covered_to);
    const uint64_t stop = std::min(it->rva + it->size, end);
    if (stop <= start) continue;
    out.push_back({start, stop - start, it->line, it->file});
    covered_to = stop;
  }
  return out;
}

void AddFunctions(std::vector<Function> functions, ModuleSymbols* out) {
  // Stable, so among functions at one address the first one passed in is kept.
  std::stable_sort(functions.begin(), functions.end(),
                   [](const Function& a, const Function& b) { return a.rva < b.rva; });
  for (Function& f : functions) {
    Function* last = out->functions.empty() ? nullptr : &out->functions.back();
    if (last && last->rva == f.rva) {
      // A repeat under the same name is dropped without a mark; only a different name makes the
      // address ambiguous.
      if (last->name != f.name) last->multiple = true;
      continue;
    }
    out->functions.push_back(std::move(f));
  }
}

void AddPublics(std::map<uint64_t, std::vector<std::string>> names, const std::vector<AddressRange>& code,
                ModuleSymbols* out) {
  std::vector<std::pair<uint64_t, uint64_t>> covered;
  for (const Function& f : out->functions) covered.push_back({f.rva, f.rva + f.size});
  std::sort(covered.begin(), covered.end());
  for (auto& [rva, list] : names) {
    const bool in_code = std::any_of(code.begin(), code.end(),
                                     [rva = rva](const AddressRange& r) { return rva >= r.rva && rva - r.rva < r.size; });
    // UINT64_MAX puts the search past every range starting at rva, so the one before it has the
    // nearest start at or below rva. With a function at 0x1000 of size 0x20, 0x101f is covered and
    // 0x1020 is not.
    auto next = std::upper_bound(covered.begin(), covered.end(), std::make_pair(rva, UINT64_MAX));
    if (!in_code || (next != covered.begin() && rva < std::prev(next)->second)) continue;
    std::sort(list.begin(), list.end());
    // Repeats go first, so that the mark below counts distinct names.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out->publics.push_back({rva, list.front(), list.size() > 1});
  }
}

std::string FormatSymbolFile(const ModuleSymbols& module) {
  std::string out = "MODULE windows " + module.arch + " " + module.debug_id;
  AppendName(&out, module.debug_file.empty() ? module.file_name : module.debug_file);
  out += "\nINFO CODE_ID " + module.code_id;
  AppendName(&out, module.file_name);
  out += '\n';
  for (size_t i = 0; i < module.files.size(); ++i) {
    out += "FILE";
    Dec(&out, i);
    AppendName(&out, module.files[i]);
    out += '\n';
  }
  for (size_t i = 0; i < module.inline_origins.size(); ++i) {
    out += "INLINE_ORIGIN";
    Dec(&out, i);
    AppendName(&out, module.inline_origins[i]);
    out += '\n';
  }

  for (const Function* f : ByAddress(module.functions)) {
    out += f->multiple ? "FUNC m" : "FUNC";
    Hex(&out, f->rva);
    Hex(&out, f->size);
    Dec(&out, 0);  // parameter size: unknown on x64
    AppendName(&out, f->name);
    out += '\n';
    for (const InlineRecord& in : f->inlines) {
      out += "INLINE";
      for (uint64_t field : {in.depth, in.call_line, in.call_file, in.origin}) Dec(&out, field);
      for (const AddressRange& r : in.ranges) {
        Hex(&out, r.rva);
        Hex(&out, r.size);
      }
      out += '\n';
    }
    for (const LineRecord& line : f->lines) {
      const size_t start = out.size();
      Hex(&out, line.rva);
      out.erase(start, 1);  // a line record has no keyword before its first field
      Hex(&out, line.size);
      Dec(&out, line.line);
      Dec(&out, line.file);
      out += '\n';
    }
  }

  for (const PublicSymbol* p : ByAddress(module.publics)) {
    out += p->multiple ? "PUBLIC m" : "PUBLIC";
    Hex(&out, p->rva);
    Dec(&out, 0);
    AppendName(&out, p->name);
    out += '\n';
  }
  out += module.cfi;
  return out;
}

}  // namespace vx::symbols
