#include "symbols/pdb_symbols.h"

#include <llvm/DebugInfo/CodeView/DebugChecksumsSubsection.h>
#include <llvm/DebugInfo/CodeView/DebugInlineeLinesSubsection.h>
#include <llvm/DebugInfo/CodeView/DebugLinesSubsection.h>
#include <llvm/DebugInfo/CodeView/DebugSubsectionRecord.h>
#include <llvm/DebugInfo/CodeView/LazyRandomTypeCollection.h>
#include <llvm/DebugInfo/CodeView/Line.h>
#include <llvm/DebugInfo/CodeView/SymbolDeserializer.h>
#include <llvm/DebugInfo/CodeView/SymbolRecord.h>
#include <llvm/DebugInfo/CodeView/SymbolRecordHelpers.h>
#include <llvm/DebugInfo/CodeView/TypeDeserializer.h>
#include <llvm/DebugInfo/CodeView/TypeRecord.h>
#include <llvm/DebugInfo/PDB/IPDBSession.h>
#include <llvm/DebugInfo/PDB/Native/DbiModuleDescriptor.h>
#include <llvm/DebugInfo/PDB/Native/DbiModuleList.h>
#include <llvm/DebugInfo/PDB/Native/DbiStream.h>
#include <llvm/DebugInfo/PDB/Native/InfoStream.h>
#include <llvm/DebugInfo/PDB/Native/ModuleDebugStream.h>
#include <llvm/DebugInfo/PDB/Native/NativeSession.h>
#include <llvm/DebugInfo/PDB/Native/PDBFile.h>
#include <llvm/DebugInfo/PDB/Native/PDBStringTable.h>
#include <llvm/DebugInfo/PDB/Native/RawConstants.h>
#include <llvm/DebugInfo/PDB/Native/SymbolStream.h>
#include <llvm/DebugInfo/PDB/Native/TpiStream.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/COFF.h>
#include <llvm/Support/Error.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>

#include "symbols/symbol_store.h"

namespace vx::symbols {

namespace cv = llvm::codeview;
namespace pdb = llvm::pdb;

struct PdbFile::Impl {
  std::unique_ptr<pdb::IPDBSession> session;
  pdb::PDBFile& file() const { return static_cast<pdb::NativeSession&>(*session).getPDBFile(); }
};

namespace {

constexpr size_t kMaxInlineDepth = 64;  // deeper nesting (a damaged scope chain) is cut off

std::string Message(llvm::Error e) { return llvm::toString(std::move(e)); }

// A decorated C++ name as the symbolizer prints it: "shapes::Box::Area(void) const".
// Other names (C functions, undecorated names) stay as they are.
std::string Demangled(const std::string& name) {
  if (name.empty() || name[0] != '?') return name;
  const auto flags = static_cast<llvm::MSDemangleFlags>(llvm::MSDF_NoAccessSpecifier | llvm::MSDF_NoCallingConvention |
                                                        llvm::MSDF_NoMemberType | llvm::MSDF_NoReturnType);
  char* text = llvm::microsoftDemangle(name.c_str(), nullptr, nullptr, nullptr, nullptr, flags);
  if (!text) return name;
  std::string out = text;
  std::free(text);
  return out;
}

// Lines hidden from debuggers (compiler-made code) carry these numbers.
bool HiddenLine(uint32_t line) { return line == 0 || line == 0xfeefee || line == 0xf00f00; }

// Lays top over lines (sorted, not overlapping): what lay under it is cut away.
void Overlay(std::vector<LineRecord>* lines, const LineRecord& top) {
  std::vector<LineRecord> out;
  out.reserve(lines->size() + 2);
  const uint64_t top_end = top.rva + top.size;
  bool placed = false;
  for (const LineRecord& l : *lines) {
    const uint64_t end = l.rva + l.size;
    if (!placed && l.rva >= top.rva) {
      out.push_back(top);
      placed = true;
    }
    if (end <= top.rva || l.rva >= top_end) {
      out.push_back(l);
      continue;
    }
    if (l.rva < top.rva) out.push_back({l.rva, top.rva - l.rva, l.line, l.file});
    if (!placed) {
      out.push_back(top);
      placed = true;
    }
    if (end > top_end) out.push_back({top_end, end - top_end, l.line, l.file});
  }
  if (!placed) out.push_back(top);
  *lines = std::move(out);
}

// The line record of lines (sorted) that covers rva, or null.
const LineRecord* LineAt(const std::vector<LineRecord>& lines, uint64_t rva) {
  auto it = std::upper_bound(lines.begin(), lines.end(), rva, [](uint64_t a, const LineRecord& l) { return a < l.rva; });
  if (it == lines.begin() || rva - std::prev(it)->rva >= std::prev(it)->size) return nullptr;
  return &*std::prev(it);
}

// A function being read: its record, and the lines of its inline sites, laid
// over its own lines (those of the calls) once all are known.
struct PendingFunction {
  Function function;
  std::vector<std::pair<uint32_t, LineRecord>> inline_lines;  // depth, line
};

// An inline site's code and lines, decoded from its binary annotations: code
// offsets count from the start of the procedure that holds the site.
struct SiteLines {
  std::vector<AddressRange> ranges;  // merged where they touch
  std::vector<LineRecord> lines;     // with their file's checksum offset in `file`, hidden lines included
};

SiteLines DecodeSite(const cv::InlineSiteSym& site, uint64_t function_rva, uint64_t function_size, uint32_t line,
                     uint32_t file_offset) {
  SiteLines out;
  uint64_t code = 0;
  bool open = false;
  auto close = [&](uint64_t at) {
    if (!open) return;
    open = false;
    LineRecord& last = out.lines.back();
    if (at <= last.rva - function_rva) {
      out.lines.pop_back();
      return;
    }
    last.size = std::min(at, function_size) - (last.rva - function_rva);
  };
  auto start = [&] {
    close(code);
    if (code >= function_size) return;
    out.lines.push_back({function_rva + code, 0, line, file_offset});
    open = true;
  };
  for (const auto& a : site.annotations()) {
    switch (a.OpCode) {
      case cv::BinaryAnnotationsOpCode::Invalid:  // padding at the end
        break;
      case cv::BinaryAnnotationsOpCode::CodeOffset:
      case cv::BinaryAnnotationsOpCode::ChangeCodeOffset:
        code += a.U1;
        start();
        break;
      case cv::BinaryAnnotationsOpCode::ChangeCodeLength:
        close(code + a.U1);
        code += a.U1;
        break;
      case cv::BinaryAnnotationsOpCode::ChangeCodeOffsetAndLineOffset:
        code += a.U1;
        line += static_cast<uint32_t>(a.S1);
        start();
        break;
      case cv::BinaryAnnotationsOpCode::ChangeCodeLengthAndCodeOffset:
        code += a.U2;
        start();
        close(code + a.U1);
        code += a.U1;
        break;
      case cv::BinaryAnnotationsOpCode::ChangeLineOffset:
        line += static_cast<uint32_t>(a.S1);
        break;
      case cv::BinaryAnnotationsOpCode::ChangeFile:
        file_offset = a.U1;
        break;
      default:  // columns, range kinds, separated code: not kept
        break;
    }
  }
  close(function_size);  // a last range without its length ends with the procedure
  for (const LineRecord& l : out.lines) {
    if (!out.ranges.empty() && out.ranges.back().rva + out.ranges.back().size == l.rva) {
      out.ranges.back().size += l.size;
    } else {
      out.ranges.push_back({l.rva, l.size});
    }
  }
  return out;
}

class PdbReader {
 public:
  PdbReader(pdb::PDBFile& file, const std::vector<AddressRange>& code, ModuleSymbols* out)
      : file_(file), code_(code), out_(out) {}

  bool Read(std::string* error) {
    llvm::Expected<pdb::DbiStream&> dbi = file_.getPDBDbiStream();
    if (!dbi) {
      *error = "no DBI stream: " + Message(dbi.takeError());
      return false;
    }
    for (const llvm::object::coff_section& s : dbi->getSectionHeaders()) section_rvas_.push_back(s.VirtualAddress);
    if (file_.hasPDBStringTable()) {
      llvm::Expected<pdb::PDBStringTable&> strings = file_.getStringTable();
      if (strings) {
        strings_ = &*strings;
      } else {
        warnings_.push_back(Message(strings.takeError()));
      }
    }
    ReadTypeStreams();
    ReadPublics();
    const pdb::DbiModuleList& modules = dbi->modules();
    for (uint32_t i = 0; i < modules.getModuleCount(); ++i) ReadModule(modules.getModuleDescriptor(i));
    if (!warnings_.empty() && functions_.empty()) {
      *error = "damaged PDB: " + warnings_.front();
      return false;
    }
    std::vector<Function> functions;
    for (PendingFunction& p : functions_) {
      Function& f = p.function;
      f.lines = LinesWithin(lines_, f.rva, f.size);
      std::stable_sort(p.inline_lines.begin(), p.inline_lines.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [depth, line] : p.inline_lines) Overlay(&f.lines, line);
      functions.push_back(std::move(f));
    }
    AddFunctions(std::move(functions), out_);
    std::map<uint64_t, std::vector<std::string>> publics;
    for (auto& [rva, names] : publics_) {
      for (const std::string& name : names) publics[rva].push_back(Demangled(name));
    }
    AddPublics(std::move(publics), code_, out_);
    return true;
  }

 private:
  bool ToRva(uint16_t segment, uint32_t offset, uint64_t size, uint64_t* rva) const {
    if (segment == 0 || segment > section_rvas_.size()) return false;
    *rva = uint64_t{section_rvas_[segment - 1]} + offset;
    return std::any_of(code_.begin(), code_.end(), [&](const AddressRange& r) {
      return *rva >= r.rva && *rva - r.rva < r.size && size <= r.size - (*rva - r.rva);
    });
  }

  // The type and id records, each scanned in full on the first look-up: the
  // streams' own index of offsets (the hash adjusters) is not trusted, a damaged
  // one makes LLVM's look-up read outside the stream.
  void ReadTypeStreams() {
    if (file_.hasPDBTpiStream()) {
      llvm::Expected<pdb::TpiStream&> tpi = file_.getPDBTpiStream();
      if (tpi) types_ = std::make_unique<cv::LazyRandomTypeCollection>(tpi->typeArray(), tpi->getNumTypeRecords());
      else warnings_.push_back(Message(tpi.takeError()));
    }
    if (file_.hasPDBIpiStream()) {
      llvm::Expected<pdb::TpiStream&> ipi = file_.getPDBIpiStream();
      if (ipi) ids_ = std::make_unique<cv::LazyRandomTypeCollection>(ipi->typeArray(), ipi->getNumTypeRecords());
      else warnings_.push_back(Message(ipi.takeError()));
    }
  }

  // The public symbols by address; a procedure at the same address takes the
  // decorated name's parameters from there.
  void ReadPublics() {
    if (!file_.hasPDBSymbolStream()) return;
    llvm::Expected<pdb::SymbolStream&> symbols = file_.getPDBSymbolStream();
    if (!symbols) {
      warnings_.push_back(Message(symbols.takeError()));
      return;
    }
    for (const cv::CVSymbol& symbol : symbols->getSymbolArray()) {
      if (symbol.kind() != cv::S_PUB32) continue;
      llvm::Expected<cv::PublicSym32> pub = cv::SymbolDeserializer::deserializeAs<cv::PublicSym32>(symbol);
      if (!pub) {
        warnings_.push_back(Message(pub.takeError()));
        continue;
      }
      uint64_t rva = 0;
      if (ToRva(pub->Segment, pub->Offset, 1, &rva)) publics_[rva].push_back(pub->Name.str());
    }
    for (auto& [rva, names] : publics_) std::sort(names.begin(), names.end());
  }

  // The name of a procedure at rva: its public's decorated name when it has
  // one (it carries the parameters), else the qualified name the compiler gave it.
  std::string FunctionName(uint64_t rva, llvm::StringRef name) const {
    auto it = publics_.find(rva);
    if (it != publics_.end()) {
      for (const std::string& decorated : it->second) {
        if (!decorated.empty() && decorated[0] == '?') {
          std::string demangled = Demangled(decorated);
          if (demangled != decorated) return demangled;
        }
      }
    }
    return name.str();
  }

  // An inlined function's name from its id record: "ns::Twice", "shapes::Box::Area".
  std::string InlineeName(cv::TypeIndex id) {
    if (!ids_) return "<unknown>";
    llvm::Optional<cv::CVType> record = ids_->tryGetType(id);
    if (!record) return "<unknown>";
    std::string scope;
    llvm::StringRef name;
    if (record->kind() == cv::LF_FUNC_ID) {
      cv::FuncIdRecord func(cv::TypeRecordKind::FuncId);
      if (llvm::Error e = cv::TypeDeserializer::deserializeAs(*record, func)) {
        llvm::consumeError(std::move(e));
        return "<unknown>";
      }
      name = func.getName();
      if (!func.getParentScope().isNoneType()) {
        llvm::Optional<cv::CVType> parent = ids_->tryGetType(func.getParentScope());
        cv::StringIdRecord text(cv::TypeRecordKind::StringId);
        if (parent && parent->kind() == cv::LF_STRING_ID) {
          if (llvm::Error e = cv::TypeDeserializer::deserializeAs(*parent, text)) llvm::consumeError(std::move(e));
          else scope = text.getString().str() + "::";
        }
      }
    } else if (record->kind() == cv::LF_MFUNC_ID) {
      cv::MemberFuncIdRecord func(cv::TypeRecordKind::MemberFuncId);
      if (llvm::Error e = cv::TypeDeserializer::deserializeAs(*record, func)) {
        llvm::consumeError(std::move(e));
        return "<unknown>";
      }
      name = func.getName();
      // A class's name is its record's own; other kinds would make the name computer follow more indexes.
      llvm::Optional<cv::CVType> type = types_ ? types_->tryGetType(func.getClassType()) : llvm::None;
      if (type && (type->kind() == cv::LF_CLASS || type->kind() == cv::LF_STRUCTURE || type->kind() == cv::LF_UNION ||
                   type->kind() == cv::LF_INTERFACE)) {
        scope = types_->getTypeName(func.getClassType()).str() + "::";
      }
    } else {
      return "<unknown>";
    }
    return scope + name.str();
  }

  uint32_t Origin(cv::TypeIndex id) {
    auto [it, added] = origins_.emplace(id.getIndex(), 0);
    if (added) it->second = origin_numbers_(InlineeName(id));
    return it->second;
  }

  // A module's subsections: the file checksums that name its files, its C13
  // line tables, and where each function inlined into it starts.
  struct ModuleTables {
    cv::DebugChecksumsSubsectionRef checksums;
    bool has_checksums = false;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> inlinees;  // id -> checksum offset, first line
  };

  uint32_t FileNumber(const ModuleTables& tables, uint32_t checksum_offset) {
    std::string name = "<unknown>";
    if (tables.has_checksums && strings_) {
      auto entry = tables.checksums.getArray().at(checksum_offset);
      if (entry != tables.checksums.getArray().end()) {
        llvm::Expected<llvm::StringRef> text = strings_->getStringForID(entry->FileNameOffset);
        if (text) name = text->str();
        else llvm::consumeError(text.takeError());
      }
    }
    return file_numbers_(std::move(name));
  }

  void ReadLines(const ModuleTables& tables, const cv::DebugLinesSubsectionRef& lines) {
    const cv::LineFragmentHeader* header = lines.header();
    struct Entry {
      uint32_t offset, line, file;
    };
    std::vector<Entry> entries;
    for (const cv::LineColumnEntry& block : lines) {
      const uint32_t file = FileNumber(tables, block.NameIndex);
      for (const cv::LineNumberEntry& n : block.LineNumbers) {
        entries.push_back({n.Offset, cv::LineInfo(n.Flags).getStartLine(), file});
      }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint32_t end = i + 1 < entries.size() ? entries[i + 1].offset : uint32_t{header->CodeSize};
      uint64_t rva = 0;
      if (end <= entries[i].offset || HiddenLine(entries[i].line)) continue;
      if (!ToRva(header->RelocSegment, header->RelocOffset + entries[i].offset, end - entries[i].offset, &rva)) continue;
      lines_.push_back({rva, end - entries[i].offset, entries[i].line, entries[i].file});
    }
  }

  void ReadModule(const pdb::DbiModuleDescriptor& descriptor) {
    const uint16_t index = descriptor.getModuleStreamIndex();
    if (index == pdb::kInvalidStreamIndex) return;  // import libraries' and linker modules have no stream
    // LLVM 14 takes the index on trust (an assertion only) and reads past its stream table.
    if (index >= file_.getNumStreams()) {
      warnings_.push_back(descriptor.getModuleName().str() + ": stream " + std::to_string(index) + " does not exist");
      return;
    }
    llvm::Expected<std::unique_ptr<llvm::msf::MappedBlockStream>> stream = file_.createIndexedStream(index);
    if (!stream) {
      warnings_.push_back(Message(stream.takeError()));
      return;
    }
    pdb::ModuleDebugStreamRef module(descriptor, std::move(*stream));
    if (llvm::Error e = module.reload()) {
      warnings_.push_back(descriptor.getModuleName().str() + ": " + Message(std::move(e)));
      return;
    }
    ModuleTables tables;
    std::vector<cv::DebugLinesSubsectionRef> line_tables;
    for (const cv::DebugSubsectionRecord& sub : module.subsections()) {
      llvm::Error e = llvm::Error::success();
      switch (sub.kind()) {
        case cv::DebugSubsectionKind::FileChecksums:
          e = tables.checksums.initialize(sub.getRecordData());
          tables.has_checksums = !e;
          break;
        case cv::DebugSubsectionKind::Lines:
          line_tables.emplace_back();
          e = line_tables.back().initialize(llvm::BinaryStreamReader(sub.getRecordData()));
          if (e) line_tables.pop_back();
          break;
        case cv::DebugSubsectionKind::InlineeLines: {
          cv::DebugInlineeLinesSubsectionRef inlinees;
          e = inlinees.initialize(sub.getRecordData());
          if (!e) {
            for (const cv::InlineeSourceLine& l : inlinees) {
              tables.inlinees[l.Header->Inlinee.getIndex()] = {l.Header->FileID, l.Header->SourceLineNum};
            }
          }
          break;
        }
        default:
          break;
      }
      if (e) warnings_.push_back(descriptor.getModuleName().str() + ": " + Message(std::move(e)));
    }
    const size_t first_line = lines_.size();
    for (const cv::DebugLinesSubsectionRef& lines : line_tables) ReadLines(tables, lines);
    // This module's lines, for the calls of its inline sites.
    std::vector<LineRecord> module_lines(lines_.begin() + static_cast<std::ptrdiff_t>(first_line), lines_.end());
    std::sort(module_lines.begin(), module_lines.end(),
              [](const LineRecord& a, const LineRecord& b) { return a.rva < b.rva; });
    ReadProcedures(tables, module, module_lines);
  }

  // A symbol scope open during the walk of a module's symbols.
  struct Scope {
    bool inline_site;
    std::vector<LineRecord> lines;  // an inline site's lines, for the calls of sites inside it
  };

  // Walks the module's symbols: procedures and the inline sites nested in them.
  void ReadProcedures(const ModuleTables& tables, const pdb::ModuleDebugStreamRef& module,
                      const std::vector<LineRecord>& module_lines) {
    std::vector<Scope> scopes;
    PendingFunction* function = nullptr;
    uint64_t function_size = 0;
    size_t inline_depth = 0;
    bool had_error = false;
    for (const cv::CVSymbol& symbol : module.symbols(&had_error)) {
      const cv::SymbolKind kind = symbol.kind();
      if (kind == cv::S_GPROC32 || kind == cv::S_LPROC32 || kind == cv::S_GPROC32_ID || kind == cv::S_LPROC32_ID) {
        llvm::Expected<cv::ProcSym> proc = cv::SymbolDeserializer::deserializeAs<cv::ProcSym>(symbol);
        uint64_t rva = 0;
        function = nullptr;
        if (!proc) {
          warnings_.push_back(Message(proc.takeError()));
        } else if (scopes.empty() && proc->CodeSize > 0 && ToRva(proc->Segment, proc->CodeOffset, proc->CodeSize, &rva)) {
          functions_.push_back({});
          function = &functions_.back();
          function->function.rva = rva;
          function->function.size = proc->CodeSize;
          function->function.name = FunctionName(rva, proc->Name);
          function_size = proc->CodeSize;
        }
        scopes.push_back({false, {}});
        continue;
      }
      if (kind == cv::S_INLINESITE || kind == cv::S_INLINESITE2) {
        scopes.push_back({true, {}});
        ++inline_depth;
        if (function && inline_depth <= kMaxInlineDepth) AddInlineSite(tables, symbol, module_lines, function,
                                                                         function_size, inline_depth - 1, &scopes);
        continue;
      }
      if (cv::symbolOpensScope(kind)) {
        scopes.push_back({false, {}});
      } else if (cv::symbolEndsScope(kind) && !scopes.empty()) {
        if (scopes.back().inline_site) --inline_depth;
        scopes.pop_back();
        if (scopes.empty()) function = nullptr;
      }
    }
    if (had_error) warnings_.push_back("a module's symbol records are damaged");
  }

  void AddInlineSite(const ModuleTables& tables, const cv::CVSymbol& symbol, const std::vector<LineRecord>& module_lines,
                     PendingFunction* function, uint64_t function_size, size_t depth, std::vector<Scope>* scopes) {
    llvm::Expected<cv::InlineSiteSym> site = cv::SymbolDeserializer::deserializeAs<cv::InlineSiteSym>(symbol);
    if (!site) {
      warnings_.push_back(Message(site.takeError()));
      return;
    }
    auto start = tables.inlinees.find(site->Inlinee.getIndex());
    const uint32_t first_line = start != tables.inlinees.end() ? start->second.second : 0;
    const uint32_t file_offset = start != tables.inlinees.end() ? start->second.first : 0;
    SiteLines decoded = DecodeSite(*site, function->function.rva, function_size, first_line, file_offset);
    if (decoded.ranges.empty()) return;
    for (LineRecord& l : decoded.lines) l.file = FileNumber(tables, l.file);
    // The call's line: the enclosing site's line where this one starts, or for
    // a site inlined straight into the procedure, the procedure's own line there
    // (C13 lines give the call's line for inlined code).
    const std::vector<LineRecord>* caller = &module_lines;
    for (auto it = scopes->rbegin() + 1; it != scopes->rend(); ++it) {
      if (it->inline_site) {
        caller = &it->lines;
        break;
      }
    }
    InlineRecord record;
    record.depth = static_cast<uint32_t>(depth);
    record.origin = Origin(site->Inlinee);
    record.ranges = decoded.ranges;
    const LineRecord* call = LineAt(*caller, decoded.ranges.front().rva);
    record.call_line = call ? call->line : 0;
    record.call_file = call ? call->file : file_numbers_("<unknown>");
    function->function.inlines.push_back(std::move(record));
    for (const LineRecord& l : decoded.lines) {
      if (!HiddenLine(l.line)) function->inline_lines.push_back({static_cast<uint32_t>(depth), l});
    }
    scopes->back().lines = std::move(decoded.lines);
  }

  pdb::PDBFile& file_;
  const std::vector<AddressRange>& code_;
  ModuleSymbols* out_;
  std::vector<uint32_t> section_rvas_;
  pdb::PDBStringTable* strings_ = nullptr;
  std::unique_ptr<cv::LazyRandomTypeCollection> types_;
  std::unique_ptr<cv::LazyRandomTypeCollection> ids_;
  std::map<uint64_t, std::vector<std::string>> publics_;  // decorated names
  std::map<uint32_t, uint32_t> origins_;                   // id record index -> INLINE_ORIGIN number
  NameNumbers file_numbers_{&out_->files};
  NameNumbers origin_numbers_{&out_->inline_origins};
  std::vector<LineRecord> lines_;
  std::deque<PendingFunction> functions_;
  std::vector<std::string> warnings_;
};

}  // namespace

PdbFile::PdbFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdbFile::~PdbFile() = default;

std::unique_ptr<PdbFile> PdbFile::Open(const std::string& path, std::string* error) {
  auto impl = std::make_unique<Impl>();
  if (llvm::Error e = pdb::NativeSession::createFromPdbPath(path, impl->session)) {
    *error = Message(std::move(e));
    return nullptr;
  }
  pdb::PDBFile& file = impl->file();
  llvm::Expected<pdb::InfoStream&> info = file.getPDBInfoStream();
  if (!info) {
    *error = "no PDB info stream: " + Message(info.takeError());
    return nullptr;
  }
  // The DBI stream's age is the one a linker writes into the binary's record
  // (the info stream's counts every write of the file, and both agree as lld writes them).
  uint32_t age = info->getAge();
  if (file.hasPDBDbiStream()) {
    llvm::Expected<pdb::DbiStream&> dbi = file.getPDBDbiStream();
    if (dbi) age = dbi->getAge();
    else llvm::consumeError(dbi.takeError());
  }
  const cv::GUID guid = info->getGuid();
  std::unique_ptr<PdbFile> out(new PdbFile(std::move(impl)));
  out->debug_id_ = CodeViewId(guid.Guid, age);
  return out;
}

bool PdbFile::ReadSymbols(const std::vector<AddressRange>& code, ModuleSymbols* out, std::string* error) const {
  PdbReader reader(impl_->file(), code, out);
  return reader.Read(error);
}

}  // namespace vx::symbols
