#include "stackwalk/symbols.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/file_io.h"
#include "common/path_text.h"
#include "common/u16.h"

namespace vx::stackwalk {

namespace {

constexpr size_t kMaxInlineDepth = 64;   // deeper nesting is cut off
constexpr size_t kMaxExpressionStack = 32;
// An INIT's rules are kept as they stand after every this many of its rows, so
// an unwind step applies fewer rows than this whatever the INIT holds.
constexpr uint32_t kCfiCheckpointRows = 64;

struct Func {
  uint64_t address, size;
  std::string_view name;
  uint32_t first_line, line_count;
  uint32_t first_inline, inline_count;
};
struct Line {
  uint64_t address, size;
  uint32_t line, file;
};
struct Inline {
  uint64_t address, size;
  uint32_t depth, call_line, call_file, origin;
};
struct Public {
  uint64_t address;
  std::string_view name;
};
struct Named {
  uint64_t number;
  std::string_view name;
};
struct CfiInit {
  uint64_t address, size;
  std::string_view rules;
  uint32_t first_row, row_count;
  uint32_t first_checkpoint;  // row_count / kCfiCheckpointRows of them, after rows 64, 128, ...
};
struct CfiRow {
  uint64_t address;
  std::string_view rules;
};

// The next space-separated token of rest; rest moves past it.
std::string_view Token(std::string_view* rest) {
  size_t start = rest->find_first_not_of(' ');
  if (start == std::string_view::npos) {
    *rest = {};
    return {};
  }
  size_t end = rest->find(' ', start);
  if (end == std::string_view::npos) end = rest->size();
  std::string_view token = rest->substr(start, end - start);
  *rest = rest->substr(end);
  return token;
}

std::string_view Rest(std::string_view rest) {
  size_t start = rest.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string_view() : rest.substr(start);
}

bool ParseNumber(std::string_view token, int base, uint64_t* out) {
  if (token.empty() || token.size() > (base == 16 ? 16u : 19u)) return false;
  uint64_t v = 0;
  for (char c : token) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    v = v * base + digit;
  }
  *out = v;
  return true;
}

bool Hex(std::string_view* rest, uint64_t* out) { return ParseNumber(Token(rest), 16, out); }
bool Dec(std::string_view* rest, uint64_t* out) { return ParseNumber(Token(rest), 10, out); }
bool Dec32(std::string_view* rest, uint32_t* out) {
  uint64_t v;
  if (!Dec(rest, &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}
bool Range(uint64_t address, uint64_t size) { return size > 0 && address + size > address; }

std::string_view FindNamed(const std::vector<Named>& list, uint64_t number) {
  auto it = std::lower_bound(list.begin(), list.end(), number,
                             [](const Named& n, uint64_t k) { return n.number < k; });
  return it != list.end() && it->number == number ? it->name : std::string_view();
}

// Finds the entry with the largest address <= rva in a vector sorted by address.
template <typename T>
const T* Floor(const std::vector<T>& list, uint64_t rva) {
  auto it = std::upper_bound(list.begin(), list.end(), rva, [](uint64_t a, const T& e) { return a < e.address; });
  return it == list.begin() ? nullptr : &*(it - 1);
}

template <typename T>
void SortByAddress(std::vector<T>* list) {
  std::stable_sort(list->begin(), list->end(), [](const T& a, const T& b) { return a.address < b.address; });
}

// The register a "$name" names, or kRegisterCount. x64 and x86 names differ,
// so one lookup serves files of both ("$esp" is the slot of "$rsp").
Register RegisterNamed(std::string_view name) {
  if (name.size() < 2 || name[0] != '$') return kRegisterCount;
  name.remove_prefix(1);
  for (Arch arch : {Arch::kX64, Arch::kX86}) {
    for (uint8_t r = 0; r < kRegisterCount; ++r) {
      if (name == RegisterName(static_cast<Register>(r), arch)) return static_cast<Register>(r);
    }
  }
  return kRegisterCount;
}

// The rules of a row, "name: expression ...", one expression per name; a later row's rule replaces an earlier one.
struct RuleSet {
  std::string_view rule[kRegisterCount + 1];  // registers, then .cfa at kRegisterCount (.ra is kRip)
};

void AddRules(std::string_view text, RuleSet* set) {
  constexpr size_t kIgnored = kRegisterCount + 1;  // a register the walk does not keep
  std::string_view rest = text;
  size_t slot = kIgnored;
  const char* start = text.data();
  auto finish = [&](const char* end) {
    if (slot != kIgnored) set->rule[slot] = Rest(std::string_view(start, static_cast<size_t>(end - start)));
  };
  for (std::string_view token = Token(&rest); !token.empty(); token = Token(&rest)) {
    if (token.back() != ':') continue;
    finish(token.data());
    const std::string_view name = token.substr(0, token.size() - 1);
    if (name == ".cfa") {
      slot = kRegisterCount;
    } else if (name == ".ra") {
      slot = kRip;
    } else {
      const Register r = RegisterNamed(name);
      slot = r == kRegisterCount || r == kRip || r == kRsp ? kIgnored : static_cast<size_t>(r);
    }
    start = token.data() + token.size();
  }
  finish(text.data() + text.size());
}

// What a file's records index: the lists a lookup searches.
struct Lists {
  std::vector<Func> funcs;
  std::vector<Line> lines;
  std::vector<Inline> inlines;
  std::vector<Public> publics;
  std::vector<Named> files, origins;
  std::vector<CfiInit> cfi;
  std::vector<CfiRow> cfi_rows;
  std::vector<RuleSet> cfi_checkpoints;
};

}  // namespace

struct SymbolFile::Index : Lists {
  std::string text;
  std::string os, arch, debug_id, name, code_id;
  size_t skipped = 0;
  // Threads that share the file count into it at once: each lookup adds its count once.
  mutable std::atomic<size_t> records{0};
};

SymbolFile::SymbolFile() : index_(std::make_unique<Index>()) {}
SymbolFile::~SymbolFile() = default;
const std::string& SymbolFile::os() const { return index_->os; }
const std::string& SymbolFile::arch() const { return index_->arch; }
const std::string& SymbolFile::debug_id() const { return index_->debug_id; }
const std::string& SymbolFile::name() const { return index_->name; }
const std::string& SymbolFile::code_id() const { return index_->code_id; }
size_t SymbolFile::skipped_lines() const { return index_->skipped; }
SymbolFile::Cost SymbolFile::cost() const { return {index_->records.load(std::memory_order_relaxed)}; }

namespace {

// The records of a run of a file's lines, their indexes counted within the run.
struct Records : Lists {
  size_t skipped = 0;
  std::string_view code_id;  // the last INFO CODE_ID's; empty when none
  bool has_code_id = false;
};

// Room for the records of text, counted by the lines' first words: a file of
// tens of megabytes otherwise grows each list by doubling, and copying and
// faulting in the memory cost as much as reading the lines.
void ReserveRecords(std::string_view text, Records* x) {
  size_t funcs = 0, lines = 0, inlines = 0, publics = 0, files = 0, origins = 0, cfi = 0, rows = 0;
  for (size_t at = 0; at < text.size();) {
    const std::string_view line = text.substr(at, 16);
    const char c = line[0];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) ++lines;
    else if (line.rfind("FUNC ", 0) == 0) ++funcs;
    else if (line.rfind("STACK CFI INIT ", 0) == 0) ++cfi;
    else if (line.rfind("STACK CFI ", 0) == 0) ++rows;
    else if (line.rfind("INLINE_ORIGIN ", 0) == 0) ++origins;
    else if (line.rfind("INLINE ", 0) == 0) ++inlines;
    else if (line.rfind("PUBLIC ", 0) == 0) ++publics;
    else if (line.rfind("FILE ", 0) == 0) ++files;
    const size_t end = text.find('\n', at);
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  x->funcs.reserve(funcs);
  x->lines.reserve(lines);
  x->inlines.reserve(inlines);
  x->publics.reserve(publics);
  x->files.reserve(files);
  x->origins.reserve(origins);
  x->cfi.reserve(cfi);
  x->cfi_rows.reserve(rows);
  x->cfi_checkpoints.reserve(rows / kCfiCheckpointRows);
}

// The records of text, lines after the MODULE line. Every FUNC and STACK CFI
// INIT line starts afresh (no earlier FUNC's lines, no earlier INIT's rows
// follow it), so text may begin at any of them and give what a parse of the
// whole file gives for those lines.
void ParseRecords(std::string_view all, Records* x) {
  ReserveRecords(all, x);
  // Indexes of the FUNC that line and INLINE records belong to, and of the
  // STACK CFI INIT that rows belong to; SIZE_MAX when none.
  size_t func = SIZE_MAX, init = SIZE_MAX;
  auto close_func = [&] {
    if (func == SIZE_MAX) return;
    std::stable_sort(x->lines.begin() + x->funcs[func].first_line, x->lines.end(),
                     [](const Line& a, const Line& b) { return a.address < b.address; });
    // Inlined calls by depth, then address: a lookup finds its call at each depth by search.
    std::stable_sort(x->inlines.begin() + x->funcs[func].first_inline, x->inlines.end(),
                     [](const Inline& a, const Inline& b) {
                       return a.depth != b.depth ? a.depth < b.depth : a.address < b.address;
                     });
    func = SIZE_MAX;
  };
  while (!all.empty()) {
    size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    const std::string_view kind = Token(&rest);
    bool ok = true;
    if (kind.empty()) {
      continue;
    } else if (kind == "FUNC" || kind == "PUBLIC") {
      close_func();
      init = SIZE_MAX;
      if (Rest(rest).substr(0, 2) == "m ") Token(&rest);
      uint64_t address, size = 0, params;
      const bool is_func = kind == "FUNC";
      ok = Hex(&rest, &address) && (!is_func || Hex(&rest, &size)) && Hex(&rest, &params);
      const std::string_view name = Rest(rest);
      if (ok && is_func && Range(address, size)) {
        x->funcs.push_back({address, size, name, static_cast<uint32_t>(x->lines.size()), 0,
                            static_cast<uint32_t>(x->inlines.size()), 0});
        func = x->funcs.size() - 1;
      } else if (ok && !is_func) {
        x->publics.push_back({address, name});
      } else {
        ok = false;
      }
    } else if (kind == "FILE" || kind == "INLINE_ORIGIN") {
      uint64_t number;
      ok = Dec(&rest, &number);
      if (ok) (kind == "FILE" ? x->files : x->origins).push_back({number, Rest(rest)});
    } else if (kind == "INLINE") {
      // INLINE depth call_line call_file origin (address size)+; older writers leave out call_file.
      std::string_view copy = rest;
      size_t count = 0;
      while (!Token(&copy).empty()) ++count;
      const bool has_file = count % 2 == 0;
      uint32_t depth, call_line, call_file = 0, origin;
      ok = func != SIZE_MAX && count >= 5 && Dec32(&rest, &depth) && Dec32(&rest, &call_line) &&
           (!has_file || Dec32(&rest, &call_file)) && Dec32(&rest, &origin) && depth < kMaxInlineDepth;
      while (ok && !Rest(rest).empty()) {
        uint64_t address, size;
        ok = Hex(&rest, &address) && Hex(&rest, &size) && Range(address, size);
        if (ok) {
          x->inlines.push_back({address, size, depth, call_line, call_file, origin});
          ++x->funcs[func].inline_count;
        }
      }
    } else if (kind == "STACK") {
      close_func();
      const std::string_view what = Token(&rest);
      if (what == "CFI") {
        std::string_view copy = rest;
        if (Token(&copy) == "INIT") {
          // Rows after a damaged INIT belong to no INIT (not to the one before it).
          init = SIZE_MAX;
          uint64_t address, size;
          ok = Hex(&copy, &address) && Hex(&copy, &size) && Range(address, size);
          if (ok) {
            x->cfi.push_back({address, size, Rest(copy), static_cast<uint32_t>(x->cfi_rows.size()), 0, 0});
            init = x->cfi.size() - 1;
          }
        } else {
          uint64_t address;
          ok = init != SIZE_MAX && Hex(&rest, &address);
          if (ok) {
            x->cfi_rows.push_back({address, Rest(rest)});
            ++x->cfi[init].row_count;
          }
        }
      }  // STACK WIN describes 32-bit frames: not used here
    } else if (kind == "INFO") {
      if (Token(&rest) == "CODE_ID") {
        x->code_id = Token(&rest);
        x->has_code_id = true;
      }
    } else if (kind == "MODULE") {
      ok = false;  // a second module in one file
    } else {
      // A line record: address size line file.
      uint64_t address, size, number, file_number;
      rest = line;
      ok = func != SIZE_MAX && Hex(&rest, &address) && Hex(&rest, &size) && Dec(&rest, &number) &&
           Dec(&rest, &file_number) && Range(address, size) && number <= UINT32_MAX && file_number <= UINT32_MAX;
      if (ok) {
        x->lines.push_back({address, size, static_cast<uint32_t>(number), static_cast<uint32_t>(file_number)});
        ++x->funcs[func].line_count;
      }
    }
    if (!ok) ++x->skipped;
  }
  close_func();
  // Each INIT's rows in address order, and its rules as they stand every
  // kCfiCheckpointRows rows.
  for (CfiInit& c : x->cfi) {
    std::stable_sort(x->cfi_rows.begin() + c.first_row, x->cfi_rows.begin() + c.first_row + c.row_count,
                     [](const CfiRow& a, const CfiRow& b) { return a.address < b.address; });
    c.first_checkpoint = static_cast<uint32_t>(x->cfi_checkpoints.size());
    RuleSet rules;
    AddRules(c.rules, &rules);
    for (uint32_t i = 0; i < c.row_count; ++i) {
      AddRules(x->cfi_rows[c.first_row + i].rules, &rules);
      if ((i + 1) % kCfiCheckpointRows == 0) x->cfi_checkpoints.push_back(rules);
    }
  }
}

// The line break before the first FUNC or STACK CFI INIT line after from; npos when none.
size_t NextFreshLine(std::string_view text, size_t from) {
  for (size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    const std::string_view next = text.substr(at + 1, 15);
    if (next.rfind("FUNC ", 0) == 0 || next == "STACK CFI INIT ") return at;
  }
  return std::string_view::npos;
}

// Where text splits into `pieces` runs, each but the first starting at a FUNC
// or STACK CFI INIT line (writers put every STACK CFI record after the FUNCs).
std::vector<std::string_view> Pieces(std::string_view text, size_t pieces) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t k = 1; k < pieces; ++k) {
    const size_t at = NextFreshLine(text, std::max(start, text.size() / pieces * k));
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(start, at + 1 - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

template <typename T>
void Append(std::vector<T>* to, std::vector<T>&& from) {
  if (to->capacity() == 0) *to = std::move(from);  // one piece: its lists are the file's
  else to->insert(to->end(), from.begin(), from.end());
}

}  // namespace

std::unique_ptr<SymbolFile> SymbolFile::Parse(std::string_view text, std::string* error) {
  return Parse(text, error, 0);
}

std::unique_ptr<SymbolFile> SymbolFile::Parse(std::string_view text, std::string* error, size_t pieces) {
  return ParseKept(std::string(text), error, pieces);
}

std::unique_ptr<SymbolFile> SymbolFile::ParseOwned(std::string&& text, std::string* error) {
  return ParseKept(std::move(text), error, 0);
}

std::unique_ptr<SymbolFile> SymbolFile::ParseKept(std::string text, std::string* error, size_t pieces) {
  std::unique_ptr<SymbolFile> file(new SymbolFile());
  Index& x = *file->index_;
  x.text = std::move(text);
  std::string_view all = x.text;
  if (all.empty()) {
    if (error) *error = "not a symbol file: empty";
    return nullptr;
  }
  {
    // The first line names the module: MODULE os arch id name.
    const size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    const std::string_view kind = Token(&rest);
    std::string_view os = Token(&rest), arch = Token(&rest), id = Token(&rest), name = Rest(rest);
    if (kind != "MODULE" || name.empty()) {
      if (error) *error = "not a symbol file: no MODULE line first";
      return nullptr;
    }
    x.os.assign(os);
    x.arch.assign(arch);
    x.debug_id.assign(id);
    x.name.assign(name);
  }
  // A large file is read in pieces side by side, each from a FUNC or STACK CFI INIT line on.
  // Pieces of a few megabytes gain nothing: starting a thread and copying the
  // pieces' lists into one cost as much as the reading they share out.
  if (pieces == 0) {
    constexpr size_t kPieceBytes = 4u << 20;
    const unsigned cores = std::thread::hardware_concurrency();
    pieces = std::min<size_t>({all.size() / kPieceBytes + 1, cores ? cores : 1, 8});
  }
  const std::vector<std::string_view> runs = Pieces(all, pieces);
  std::vector<Records> records(runs.size());
  {
    std::vector<std::thread> helpers;
    helpers.reserve(runs.size());  // a joinable thread must never be dropped by a failed growth
    for (size_t k = 1; k < runs.size(); ++k) {
      try {
        helpers.emplace_back(ParseRecords, runs[k], &records[k]);
      } catch (const std::system_error&) {  // no thread to be had: this one reads it
        ParseRecords(runs[k], &records[k]);
      }
    }
    ParseRecords(runs[0], &records[0]);
    for (std::thread& t : helpers) t.join();
  }
  if (records.size() > 1) {  // each list copied once into room for all
    const auto reserve = [&records](auto member, auto* list) {
      size_t total = 0;
      for (const Records& r : records) total += (r.*member).size();
      list->reserve(total);
    };
    reserve(&Records::funcs, &x.funcs);
    reserve(&Records::lines, &x.lines);
    reserve(&Records::inlines, &x.inlines);
    reserve(&Records::publics, &x.publics);
    reserve(&Records::files, &x.files);
    reserve(&Records::origins, &x.origins);
    reserve(&Records::cfi, &x.cfi);
    reserve(&Records::cfi_rows, &x.cfi_rows);
    reserve(&Records::cfi_checkpoints, &x.cfi_checkpoints);
  }
  for (Records& r : records) {
    for (Func& f : r.funcs) {
      f.first_line += static_cast<uint32_t>(x.lines.size());
      f.first_inline += static_cast<uint32_t>(x.inlines.size());
    }
    for (CfiInit& c : r.cfi) {
      c.first_row += static_cast<uint32_t>(x.cfi_rows.size());
      c.first_checkpoint += static_cast<uint32_t>(x.cfi_checkpoints.size());
    }
    x.skipped += r.skipped;
    if (r.has_code_id) x.code_id.assign(r.code_id);
    Append(&x.funcs, std::move(r.funcs));
    Append(&x.lines, std::move(r.lines));
    Append(&x.inlines, std::move(r.inlines));
    Append(&x.publics, std::move(r.publics));
    Append(&x.files, std::move(r.files));
    Append(&x.origins, std::move(r.origins));
    Append(&x.cfi, std::move(r.cfi));
    Append(&x.cfi_rows, std::move(r.cfi_rows));
    Append(&x.cfi_checkpoints, std::move(r.cfi_checkpoints));
  }
  SortByAddress(&x.funcs);
  SortByAddress(&x.publics);
  SortByAddress(&x.cfi);
  auto by_number = [](const Named& a, const Named& b) { return a.number < b.number; };
  std::stable_sort(x.files.begin(), x.files.end(), by_number);
  std::stable_sort(x.origins.begin(), x.origins.end(), by_number);
  return file;
}

bool SymbolFile::HasFunctionAt(uint64_t rva) const {
  const Func* func = Floor(index_->funcs, rva);
  return func && rva - func->address < func->size;
}

bool SymbolFile::Lookup(uint64_t rva, SymbolInfo* info) const {
  info->frames.clear();
  info->function_address = 0;
  info->from_public = false;
  const Index& x = *index_;
  const Func* func = Floor(x.funcs, rva);
  if (func && rva - func->address < func->size) {
    // The source line of rva, in the innermost inlined body.
    const Line* line = nullptr;
    if (func->line_count) {
      auto first = x.lines.begin() + func->first_line, last = first + func->line_count;
      auto it = std::upper_bound(first, last, rva, [](uint64_t a, const Line& l) { return a < l.address; });
      if (it != first && rva - (it - 1)->address < (it - 1)->size) line = &*(it - 1);
    }
    // The inlined calls at rva, one per depth from 0 without gaps: at each depth
    // the call that starts last at or before rva (calls of one depth never overlap
    // in a sound file; in another, one that covers rva may be missed, never searched for long).
    const Inline* chain[kMaxInlineDepth];
    size_t depth = 0, records = 0;
    const auto first = x.inlines.begin() + func->first_inline, last = first + func->inline_count;
    while (depth < kMaxInlineDepth) {
      auto it = std::upper_bound(first, last, depth, [&records, rva](size_t d, const Inline& in) {
        ++records;
        return d != in.depth ? d < in.depth : rva < in.address;
      });
      if (it == first || (it - 1)->depth != depth || rva - (it - 1)->address >= (it - 1)->size) break;
      chain[depth++] = &*(it - 1);
    }
    x.records.fetch_add(records, std::memory_order_relaxed);
    const std::string_view file = line ? FindNamed(x.files, line->file) : std::string_view();
    info->frames.push_back({depth ? FindNamed(x.origins, chain[depth - 1]->origin) : func->name, file,
                            line ? line->line : 0});
    for (size_t d = depth; d-- > 0;) {
      info->frames.push_back({d ? FindNamed(x.origins, chain[d - 1]->origin) : func->name,
                              FindNamed(x.files, chain[d]->call_file), chain[d]->call_line});
    }
    info->function_address = func->address;
    return true;
  }
  // A public symbol covers rva unless a function starts between them.
  const Public* pub = Floor(x.publics, rva);
  if (!pub) return false;
  const Func* before = Floor(x.funcs, rva);
  if (before && before->address > pub->address) return false;
  info->frames.push_back({pub->name, {}, 0});
  info->function_address = pub->address;
  info->from_public = true;
  return true;
}

// ---- STACK CFI rules ----

namespace {

// Evaluates a postfix expression: numbers, $registers, .cfa, + - * / % @ (align)
// and ^ (read a word: 4 bytes in an x86 file, else 8). x86 results wrap at 32 bits.
bool Evaluate(std::string_view expression, const Registers& regs, const uint64_t* cfa, const Memory& memory,
              Arch arch, uint64_t* out) {
  uint64_t stack[kMaxExpressionStack];
  size_t depth = 0;
  std::string_view rest = expression;
  for (std::string_view token = Token(&rest); !token.empty(); token = Token(&rest)) {
    if (token.size() == 1 && std::strchr("+-*/%@^", token[0])) {
      if (token[0] == '^') {
        if (depth < 1) return false;
        if (arch == Arch::kX86) {
          uint32_t word;
          if (!memory.ReadU32(stack[depth - 1], &word)) return false;
          stack[depth - 1] = word;
        } else if (!memory.ReadU64(stack[depth - 1], &stack[depth - 1])) {
          return false;
        }
        continue;
      }
      if (depth < 2) return false;
      const uint64_t b = stack[--depth], a = stack[depth - 1];
      uint64_t& r = stack[depth - 1];
      switch (token[0]) {
        case '+': r = a + b; break;
        case '-': r = a - b; break;
        case '*': r = a * b; break;
        case '/': if (b == 0) return false; r = a / b; break;
        case '%': if (b == 0) return false; r = a % b; break;
        case '@': if (b == 0 || (b & (b - 1))) return false; r = a & ~(b - 1); break;
      }
      continue;
    }
    if (depth == kMaxExpressionStack) return false;
    uint64_t value;
    if (token == ".cfa") {
      if (!cfa) return false;
      value = *cfa;
    } else if (token[0] == '$') {
      const Register r = RegisterNamed(token);
      if (r == kRegisterCount || !regs.Has(r)) return false;
      value = regs.Get(r);
    } else if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
      if (!ParseNumber(token.substr(2), 16, &value)) return false;
    } else if (token[0] == '-') {
      if (!ParseNumber(token.substr(1), 10, &value)) return false;
      value = 0 - value;
    } else if (!ParseNumber(token, 10, &value)) {
      return false;
    }
    stack[depth++] = value;
  }
  if (depth != 1) return false;
  *out = arch == Arch::kX86 ? stack[0] & UINT32_MAX : stack[0];
  return true;
}

}  // namespace

bool SymbolFile::UnwindCfi(uint64_t rva, const Registers& callee, const Memory& memory, Registers* caller) const {
  const Index& x = *index_;
  const CfiInit* init = Floor(x.cfi, rva);
  if (!init || rva - init->address >= init->size) return false;
  // The rows up to rva: from the last checkpoint before them on.
  const auto rows = x.cfi_rows.begin() + init->first_row;
  size_t records = 0;
  const auto end = std::upper_bound(rows, rows + init->row_count, rva, [&records](uint64_t a, const CfiRow& row) {
    ++records;
    return a < row.address;
  });
  const uint32_t applied = static_cast<uint32_t>(end - rows), passed = applied / kCfiCheckpointRows;
  RuleSet rules;
  if (passed) rules = x.cfi_checkpoints[init->first_checkpoint + passed - 1];
  else AddRules(init->rules, &rules);
  for (uint32_t i = passed * kCfiCheckpointRows; i < applied; ++i) {
    ++records;
    AddRules(rows[i].rules, &rules);
  }
  x.records.fetch_add(records, std::memory_order_relaxed);
  uint64_t cfa, ra;
  const Arch arch = x.arch == "x86" ? Arch::kX86 : Arch::kX64;
  if (rules.rule[kRegisterCount].empty() || rules.rule[kRip].empty()) return false;
  if (!Evaluate(rules.rule[kRegisterCount], callee, nullptr, memory, arch, &cfa)) return false;
  if (!Evaluate(rules.rule[kRip], callee, &cfa, memory, arch, &ra)) return false;
  Registers result;
  for (uint8_t r = 0; r < kRip; ++r) {
    const auto reg = static_cast<Register>(r);
    if (reg == kRsp) continue;
    uint64_t value;
    if (!rules.rule[r].empty()) {
      if (Evaluate(rules.rule[r], callee, &cfa, memory, arch, &value)) result.Set(reg, value);
    } else if (IsNonVolatile(reg) && callee.Has(reg)) {
      result.Set(reg, callee.Get(reg));
    }
  }
  result.Set(kRsp, cfa);
  result.Set(kRip, ra);
  *caller = result;
  return true;
}

bool SymbolFileUnwinder::Unwind(const Registers& callee, bool first_frame, const Memory& memory,
                                Registers* caller) const {
  if (!callee.Has(kRip)) return false;
  const uint64_t pc = callee.Get(kRip);
  const uint64_t lookup = first_frame ? pc : pc - 1;
  const ModuleRange* module = modules_.Find(lookup);
  if (!module || !files_) return false;
  const SymbolFile* file = files_(*module);
  return file && file->UnwindCfi(lookup - module->base, callee, memory, caller);
}

bool SymbolFileUnwinder::FollowsCall(uint64_t return_address) const {
  if (return_address == 0) return false;
  const ModuleRange* module = modules_.Find(return_address - 1);
  const SymbolFile* file = module && files_ ? files_(*module) : nullptr;
  return file && file->HasFunctionAt(return_address - 1 - module->base);
}

// ---- Identities and the store ----

std::string CodeId(uint32_t time_stamp, uint32_t image_size) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%08X%x", time_stamp, image_size);
  return buffer;
}

std::string StoreName(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  if (path == "." || path == ".." || path.find('\0') != std::string_view::npos) return std::string();
  return std::string(path);
}

std::string SymbolFileName(std::string_view debug_file) {
  constexpr std::string_view kPdb = ".pdb";
  std::string name(debug_file);
  if (name.size() > kPdb.size() &&
      ToUtf8(AsciiLower(FromUtf8(name.substr(name.size() - kPdb.size())))) == kPdb) {
    name.resize(name.size() - kPdb.size());
  }
  return name + ".sym";
}

std::string DebugId(const uint8_t guid[16], uint32_t age) {
  auto le = [guid](int at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | guid[at + i];
    return v;
  };
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%x", le(0, 4), le(4, 2),
                le(6, 2), guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15], age);
  return buffer;
}

namespace {

std::string Lower(std::u16string_view name) { return ToUtf8(AsciiLower(name)); }

// The entries of folder whose names equal lower_name without case (a store
// filled on a case-sensitive disk may hold several).
std::vector<std::filesystem::path> FindEntries(const std::filesystem::path& folder, const std::string& lower_name) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A name that is no text (a POSIX name of other bytes) is none that a module has.
    std::u16string name;
    if (PathText(it->path().filename(), &name) && Lower(name) == lower_name) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool ReadWhole(const std::filesystem::path& path, std::string* text, std::string* error) {
  // A store is outside input too: a FIFO or a device in place of a file must not hold the run.
  std::unique_ptr<FileReader> reader = NativeFileSystem().OpenRegular(path.u16string(), Share::ReadWrite);
  uint64_t size = 0;
  if (!reader || !reader->Size(&size)) {
    *error = "cannot open as a regular file";
    return false;
  }
  if (size > SymbolStore::kMaxFileSize) {
    *error = "larger than the limit";
    return false;
  }
  text->resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < text->size()) {
    size_t got = 0;
    if (!reader->Read(&(*text)[done], text->size() - done, &got)) {
      *error = "cannot read";
      return false;
    }
    if (got == 0) break;
    done += got;
  }
  text->resize(done);
  return true;
}

}  // namespace

SymbolStore::SymbolStore(std::vector<std::u16string> roots) : roots_(std::move(roots)) {}
SymbolStore::~SymbolStore() = default;

const SymbolFile* SymbolStore::Find(const ModuleIdentity& module) {
  const std::string lower_name = StoreName(Lower(module.name));
  const std::string lower_pdb = StoreName(Lower(FromUtf8(module.debug_file)));
  const std::string code_id = CodeId(module.time_stamp, module.image_size);
  const std::string debug_id = Lower(FromUtf8(module.debug_id));
  std::string key = lower_name + '\n' + lower_pdb + '\n' + debug_id + '\n' + code_id;
  // Held while a file is read: a second thread asking for it waits instead of reading it again.
  std::lock_guard<std::mutex> lock(mutex_);
  auto cached = cache_.find(key);
  if (cached != cache_.end()) return cached->second.get();
  std::unique_ptr<SymbolFile>& slot = cache_[key];
  // Folder, id and file name of each place to look, the surest match first.
  struct Place {
    std::string folder, id, file;
  };
  std::vector<Place> places;
  if (!debug_id.empty() && !lower_pdb.empty()) places.push_back({lower_pdb, debug_id, SymbolFileName(lower_pdb)});
  if (!lower_name.empty()) {
    if (!debug_id.empty()) places.push_back({lower_name, debug_id, lower_name + ".sym"});
    places.push_back({lower_name, Lower(FromUtf8(code_id)), lower_name + ".sym"});
  }
  for (const Place& place : places) {
    if (place.id.find_first_of("/\\.") != std::string::npos) continue;  // an id is hex digits, never a path
    for (const std::u16string& root : roots_) {
      for (const auto& module_dir : FindEntries(std::filesystem::path(root), place.folder)) {
        for (const auto& id_dir : FindEntries(module_dir, place.id)) {
          for (const auto& sym : FindEntries(id_dir, place.file)) {
            std::string text, error;
            if (ReadWhole(sym, &text, &error)) slot = SymbolFile::ParseOwned(std::move(text), &error);
            if (slot) return slot.get();
            problems_.push_back(ToUtf8(sym.u16string()) + ": " + error);
          }
        }
      }
    }
  }
  return nullptr;
}

}  // namespace vx::stackwalk
