#include "symbols/symbol_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace vx::symbols {
namespace {

// Each number field after the record's first one is written with its leading space.
void Hex(std::string* out, uint64_t value) {
  char buffer[20];
  std::snprintf(buffer, sizeof buffer, " %" PRIx64, value);
  out->append(buffer);
}

void Dec(std::string* out, uint64_t value) {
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
    const auto c = static_cast<unsigned char>((*out)[i]);
    if (c < 0x20 || c == 0x7f) (*out)[i] = ' ';
  }
}

template <typename Record>
std::vector<const Record*> ByAddress(const std::vector<Record>& records) {
  std::vector<const Record*> sorted;
  sorted.reserve(records.size());
  for (const Record& r : records) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Record* a, const Record* b) { return a->rva < b->rva; });
  return sorted;
}

}  // namespace

std::string FormatSymbolFile(const ModuleSymbols& module) {
  std::string out = "MODULE windows " + module.arch + " " + module.debug_id;
  AppendName(&out, module.file_name);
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
