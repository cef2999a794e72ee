/*
 * Opens a PE image through LLVM, works out its identity, and turns its DWARF, symbol table and
 * export table into functions, line records, inline records and public names. PeFile::Open rejects
 * a file whose headers do not hold together before it reads any identity from them. ReadSymbols
 * then makes a SymbolBuilder for that one call: it walks the compile units one by one, gathers
 * lines and functions from all of them, joins the two at the end, and adds public names last.
 * Addresses are kept relative to the image base, and DWARF ranges that do not lie inside one code
 * section are dropped.
 */
#include "symbols/pe_symbols.h"

#include <llvm/BinaryFormat/COFF.h>
#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/Binary.h>
#include <llvm/Object/COFF.h>
#include <llvm/Support/Error.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "symbols/symbol_store.h"

namespace vx::symbols {

// coff points into the object that binary owns, so it is valid only as long as binary is. Both
// live together on the heap, and moving the unique_ptr to Impl leaves the pointer good.
struct PeFile::Impl {
  llvm::object::OwningBinary<llvm::object::Binary> binary;
  const llvm::object::COFFObjectFile* coff = nullptr;
};

namespace {

constexpr int kMaxScopeDepth = 16;  // scopes and types followed around one name; damaged DWARF may loop

using llvm::object::COFFObjectFile;
using llvm::object::coff_section;

// toString also consumes the error, which LLVM requires before an Error is destroyed; the text is
// all that is kept.
std::string Message(llvm::Error e) { return llvm::toString(std::move(e)); }

// Either flag is enough: a section marked as holding code, or one merely mapped executable.
bool IsCode(const coff_section& s) {
  return (s.Characteristics & (llvm::COFF::IMAGE_SCN_CNT_CODE | llvm::COFF::IMAGE_SCN_MEM_EXECUTE)) != 0;
}

// The size in memory, without the padding that rounds up the data in the file: VirtualSize 0x1234
// with 0x1400 raw bytes gives 0x1234. A VirtualSize of zero falls back to the raw size.
uint32_t MappedSize(const coff_section& s) { return s.VirtualSize ? s.VirtualSize : s.SizeOfRawData; }

// C++ names as a reader wants them; names that are not mangled stay as they are.
std::string Demangled(std::string name, bool x86) {
  // i686 COFF symbols carry the C decoration's leading underscore.
  if (x86 && !name.empty() && name[0] == '_') name.erase(0, 1);
  // The underscore has to go first, since the demangler expects the plain mangled form: on x86
  // "__Z3fooi" becomes "_Z3fooi" and then "foo(int)".
  return llvm::demangle(name);
}

// Holds the state of one reading pass. ReadDwarf is meant to run once and before AddPublics, so
// that the functions are already in *out_ when public names are added. The image, the identity and
// the output are borrowed and must outlive the builder.
class SymbolBuilder {
 public:
  SymbolBuilder(const COFFObjectFile& coff, const PeIdentity& identity, ModuleSymbols* out)
      : coff_(coff), identity_(identity), out_(out) {
    // code_ must be complete before any DWARF is read, because ToRva tests every range against it.
    for (const llvm::object::SectionRef& ref : coff.sections()) {
      const coff_section* s = coff.getCOFFSection(ref);
      if (IsCode(*s)) code_.push_back({s->VirtualAddress, MappedSize(*s)});
    }
  }

  bool ReadDwarf(std::string* error) {
    // Both handlers collect messages in warnings_ instead of letting LLVM print them to standard
    // error, so that a caller can be given the text.
    std::unique_ptr<llvm::DWARFContext> context = llvm::DWARFContext::create(
        coff_, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "",
        [&](llvm::Error e) { warnings_.push_back(Message(std::move(e))); },
        [&](llvm::Error e) { warnings_.push_back(Message(std::move(e))); });
    for (const auto& unit : context->compile_units()) {
      // False asks for the unit's whole DIE tree; with true only the unit's own DIE would be
      // extracted and Visit would find no children.
      llvm::DWARFDie root = unit->getUnitDIE(false);
      if (!root.isValid()) continue;
      // unit_ and line_table_ describe the unit being walked. They must be set before AddLines and
      // Visit, because FileNumber resolves file indexes through them and an index has meaning only
      // within its own unit's table.
      unit_ = unit.get();
      line_table_ = context->getLineTableForUnit(unit_);
      AddLines();
      Visit(root);
    }
    if (!warnings_.empty() && out_->functions.empty()) {
      *error = "damaged debug information: " + warnings_.front();
      return false;
    }
    // Has to wait until every unit is read: only then are functions_ and lines_ complete.
    AssignLines();
    return true;
  }

  void AddPublics() {
    const bool x86 = !identity_.x64;
    // Keyed by RVA with a list of names, because several symbols, or a symbol and an export, can
    // share one address.
    std::map<uint64_t, std::vector<std::string>> names;
    for (const llvm::object::SymbolRef& ref : coff_.symbols()) {
      const llvm::object::COFFSymbolRef symbol = coff_.getCOFFSymbol(ref);
      const uint8_t storage = symbol.getStorageClass();
      // Only symbols typed as functions count; data, section and file symbols would otherwise name
      // addresses as if they were procedures.
      if (symbol.getComplexType() != llvm::COFF::IMAGE_SYM_DTYPE_FUNCTION) continue;
      if (storage != llvm::COFF::IMAGE_SYM_CLASS_EXTERNAL && storage != llvm::COFF::IMAGE_SYM_CLASS_STATIC) continue;
      // Reserved numbers mark undefined, absolute and debug symbols, which belong to no section
      // and so have no address to compute.
      if (llvm::COFF::isReservedSectionNumber(symbol.getSectionNumber())) continue;
      llvm::Expected<const coff_section*> section = coff_.getSection(symbol.getSectionNumber());
      if (!section) {
        llvm::consumeError(section.takeError());
        continue;
      }
      llvm::Expected<llvm::StringRef> name = coff_.getSymbolName(symbol);
      if (!name) {
        llvm::consumeError(name.takeError());
        continue;
      }
      // A symbol's value is its offset in its section: value 0x40 in a section at 0x1000 gives RVA
      // 0x1040.
      names[uint64_t{(*section)->VirtualAddress} + symbol.getValue()].push_back(Demangled(name->str(), x86));
    }
    for (const llvm::object::ExportDirectoryEntryRef& entry : coff_.export_directories()) {
      bool forwarder = false;
      uint32_t rva = 0;
      llvm::StringRef name;
      // A forwarder's address leads to a string naming another DLL's export, not to code, and an
      // export by ordinal alone has no name to give.
      if (entry.isForwarder(forwarder) || forwarder || entry.getExportRVA(rva) || entry.getSymbolName(name) ||
          name.empty())
        continue;
      // Export names are not stripped of a leading underscore, even for x86, so the flag is false
      // here.
      names[rva].push_back(Demangled(name.str(), false));
    }
    // The qualification is needed: inside the class, the bare name would find this member function
    // instead of the one in the namespace.
    symbols::AddPublics(std::move(names), code_, out_);
  }

 private:
  // True when the whole range lies in one code section. Comparing offsets instead of end addresses
  // avoids overflow. With a section at 0x1000 of size 0x200, RVA 0x11f0 with size 0x10 fits
  // exactly, while size 0x11 is refused.
  bool InCode(uint64_t rva, uint64_t size) const {
    for (const AddressRange& r : code_) {
      if (rva >= r.rva && rva - r.rva < r.size && size <= r.size - (rva - r.rva)) return true;
    }
    return false;
  }

  // DWARF in a linked MinGW image holds virtual addresses; code that the linker
  // dropped keeps address 0 and falls outside the image.
  bool ToRva(uint64_t address, uint64_t size, uint64_t* rva) const {
    // Without this test the unsigned subtraction below would wrap around for addresses under the
    // image base, such as the 0 of dropped code.
    if (address < identity_.image_base) return false;
    *rva = address - identity_.image_base;
    return size > 0 && InCode(*rva, size);
  }

  // Turns a file index of the current unit's line table into the module-wide number of its
  // absolute path. A missing table or an unresolvable index shares the one name "<unknown>", so a
  // record still has a file number.
  uint32_t FileNumber(uint64_t index) {
    std::string name;
    if (!line_table_ || !line_table_->getFileNameByIndex(
                            index, unit_->getCompilationDir(),
                            llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name))
      name = "<unknown>";
    return file_numbers_(std::move(name));
  }

  void AddLines() {
    if (!line_table_) return;
    const auto& rows = line_table_->Rows;
    // A row covers the code up to the next row's address, so the last row can only serve as an
    // end. Rows at 0x1000, 0x1004 and 0x100a give sizes 4 and 6.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      const auto& row = rows[i];
      if (row.EndSequence || row.Line == 0) continue;
      const uint64_t start = row.Address.Address;
      const uint64_t end = rows[i + 1].Address.Address;
      uint64_t rva = 0;
      // Rows that share an address give an empty range, and a following sequence may start lower,
      // so end is checked before the subtraction.
      if (end <= start || !ToRva(start, end - start, &rva)) continue;
      const uint32_t file = FileNumber(row.File);
      // Rows split by column or statement flags describe one source line.
      if (!lines_.empty()) {
        LineRecord& last = lines_.back();
        if (last.rva + last.size == rva && last.line == row.Line && last.file == file) {
          last.size += end - start;
          continue;
        }
      }
      lines_.push_back({rva, end - start, row.Line, file});
    }
  }

  // The DIE's ranges as RVAs, ordered by start, which AddFunction relies on when it takes front()
  // as an inline's first range. Unreadable ranges count as none, so the caller treats the DIE as
  // having no code.
  std::vector<AddressRange> Ranges(const llvm::DWARFDie& die) const {
    std::vector<AddressRange> ranges;
    llvm::Expected<llvm::DWARFAddressRangesVector> list = die.getAddressRanges();
    if (!list) {
      llvm::consumeError(list.takeError());
      return ranges;
    }
    for (const llvm::DWARFAddressRange& r : *list) {
      uint64_t rva = 0;
      if (r.HighPC > r.LowPC && ToRva(r.LowPC, r.HighPC - r.LowPC, &rva)) ranges.push_back({rva, r.HighPC - r.LowPC});
    }
    std::sort(ranges.begin(), ranges.end(), [](const AddressRange& a, const AddressRange& b) { return a.rva < b.rva; });
    return ranges;
  }

  // The demangled linkage name; without one (GCC gives a lambda's operator()
  // and the members of local classes only "operator()" or their bare name),
  // the name qualified by the scopes around its declaration, as the demangler
  // would print it: "main::{lambda(int*)#1}::operator()".
  std::string NameOf(const llvm::DWARFDie& die) const {
    if (const char* linkage = die.getLinkageName()) return Demangled(linkage, false);
    const char* name = die.getShortName();
    return name ? ScopeOf(Declaration(die), 0) + name : std::string();
  }

  // Follows abstract origins and specifications to the DIE that sits in its scope.
  static llvm::DWARFDie Declaration(llvm::DWARFDie die) {
    for (int hops = 0; hops < kMaxScopeDepth; ++hops) {
      llvm::DWARFDie next = die.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_abstract_origin);
      if (!next.isValid()) next = die.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_specification);
      if (!next.isValid()) break;
      die = next;
    }
    return die;
  }

  // "ns::Outer::" for a DIE inside them; a function's scope ends the walk with
  // its own full name, as in "f(int)::{lambda()#1}::".
  std::string ScopeOf(const llvm::DWARFDie& die, int depth) const {
    // Built from the inside out: each enclosing scope is inserted in front of what has been
    // gathered so far.
    std::string scope;
    // depth is handed on through ScopeOf, ClosureName and TypeName, which call one another, so the
    // limit bounds the whole recursion and not just this loop. At the limit the scope gathered so
    // far is returned.
    for (llvm::DWARFDie p = die.getParent(); p.isValid() && depth < kMaxScopeDepth; p = p.getParent(), ++depth) {
      const char* name = p.getShortName();
      switch (p.getTag()) {
        case llvm::dwarf::DW_TAG_subprogram: {
          const char* linkage = p.getLinkageName();
          // A function without a linkage name is qualified through its declaration, since an
          // out-of-class definition sits outside the class that it belongs to.
          const std::string function =
              linkage ? Demangled(linkage, false) : ScopeOf(Declaration(p), depth + 1) + (name ? name : "");
          return function + "::" + scope;
        }
        case llvm::dwarf::DW_TAG_namespace:
          scope.insert(0, (name ? std::string(name) : "(anonymous namespace)") + "::");
          break;
        case llvm::dwarf::DW_TAG_class_type:
        case llvm::dwarf::DW_TAG_structure_type:
        case llvm::dwarf::DW_TAG_union_type:
          scope.insert(0, (name ? std::string(name) : ClosureName(p, depth + 1)) + "::");
          break;
        // Blocks have no name in a qualified name, so the walk passes through them.
        case llvm::dwarf::DW_TAG_lexical_block:
          break;
        default:
          // The compile unit, or any other tag, ends the qualified name.
          return scope;
      }
    }
    return scope;
  }

  // Returns the first operator() among the type's members, or an invalid DIE when there is none;
  // that is the test for a closure here.
  static llvm::DWARFDie CallOperator(const llvm::DWARFDie& type) {
    for (const llvm::DWARFDie& member : type.children()) {
      const char* name = member.getShortName();
      if (member.getTag() == llvm::dwarf::DW_TAG_subprogram && name && std::string_view(name) == "operator()") {
        return member;
      }
    }
    return llvm::DWARFDie();
  }

  // An unnamed type with an operator() is a lambda's closure: "{lambda(int*)#2}",
  // numbered as GCC numbers them, in order among the closures of the enclosing
  // function (its blocks included). Any other unnamed type is "{unnamed type}".
  std::string ClosureName(const llvm::DWARFDie& type, int depth) const {
    const llvm::DWARFDie call = CallOperator(type);
    if (!call.isValid()) return "{unnamed type}";
    std::string params;
    for (const llvm::DWARFDie& p : call.children()) {
      // The artificial parameter is the implicit this pointer, which does not belong in the
      // printed list.
      if (p.getTag() != llvm::dwarf::DW_TAG_formal_parameter || p.find(llvm::dwarf::DW_AT_artificial)) continue;
      params += (params.empty() ? "" : ", ") +
                TypeName(p.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type), depth + 1);
    }
    // Counting starts from the nearest ancestor that is not a block, so closures in sibling blocks
    // share one numbering.
    llvm::DWARFDie root = type.getParent();
    while (root.isValid() && root.getTag() == llvm::dwarf::DW_TAG_lexical_block) root = root.getParent();
    size_t number = 0;
    bool found = false;
    CountClosures(root, type, &number, &found);
    // The number is 0 when the count never reached this type.
    return "{lambda(" + params + ")#" + std::to_string(found ? number : 0) + "}";
  }

  // A parameter's type as the demangler writes it: "int volatile*", "std::string const&".
  std::string TypeName(const llvm::DWARFDie& type, int depth) const {
    // DWARF leaves out the type attribute for void, so a void* is a pointer DIE with no inner
    // type.
    if (!type.isValid()) return "void";
    if (depth >= kMaxScopeDepth) return "?";
    const llvm::DWARFDie inner = type.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_type);
    // Qualifiers are appended after the inner type, which yields the demangler's order: pointer to
    // const to char becomes "char", "char const", "char const*".
    switch (type.getTag()) {
      case llvm::dwarf::DW_TAG_pointer_type: return TypeName(inner, depth + 1) + "*";
      case llvm::dwarf::DW_TAG_reference_type: return TypeName(inner, depth + 1) + "&";
      case llvm::dwarf::DW_TAG_rvalue_reference_type: return TypeName(inner, depth + 1) + "&&";
      case llvm::dwarf::DW_TAG_const_type: return TypeName(inner, depth + 1) + " const";
      case llvm::dwarf::DW_TAG_volatile_type: return TypeName(inner, depth + 1) + " volatile";
      default: {
        const char* name = type.getShortName();
        return name ? ScopeOf(type, depth + 1) + name : "?";
      }
    }
  }

  // Counts closures in document order, going into blocks but not into nested functions or classes.
  // With one closure in the body and a later one inside a block, the second gets number 2.
  static void CountClosures(const llvm::DWARFDie& scope, const llvm::DWARFDie& target, size_t* number, bool* found) {
    for (const llvm::DWARFDie& child : scope.children()) {
      // Once the target is found, this check also stops the callers further up the recursion, so
      // that number keeps the target's position.
      if (*found) return;
      const llvm::dwarf::Tag tag = child.getTag();
      if (tag == llvm::dwarf::DW_TAG_lexical_block) {
        CountClosures(child, target, number, found);
      } else if ((tag == llvm::dwarf::DW_TAG_class_type || tag == llvm::dwarf::DW_TAG_structure_type) &&
                 !child.getShortName() && CallOperator(child).isValid()) {
        ++*number;
        *found = child == target;
      }
    }
  }

  // Scopes that can hold function definitions: the unit, namespaces, classes
  // (member definitions), and functions (local classes and their members).
  void Visit(const llvm::DWARFDie& scope) {
    for (const llvm::DWARFDie& child : scope.children()) {
      switch (child.getTag()) {
        case llvm::dwarf::DW_TAG_subprogram:
          AddFunction(child);
          break;
        case llvm::dwarf::DW_TAG_namespace:
        case llvm::dwarf::DW_TAG_class_type:
        case llvm::dwarf::DW_TAG_structure_type:
        case llvm::dwarf::DW_TAG_union_type:
        case llvm::dwarf::DW_TAG_lexical_block:
          Visit(child);
          break;
        default:
          break;
      }
    }
  }

  void AddFunction(const llvm::DWARFDie& die) {
    // The ranges decide the path: with code, AddInlines walks the children; without, only Visit
    // does, since inlined calls without code have nothing to record.
    const std::vector<AddressRange> ranges = Ranges(die);
    if (ranges.empty()) {
      Visit(die);  // an abstract or dropped function may still hold local classes' members
      return;
    }
    std::vector<InlineRecord> inlines;
    // Nested functions met on this walk are added through their own AddFunction call with their
    // own list, so their inlines do not mix with these.
    AddInlines(die, 0, &inlines);
    const std::string name = NameOf(die);
    // A function split into parts (hot and cold code) becomes one FUNC per part;
    // each inline goes with the part that holds its first range.
    for (const AddressRange& part : ranges) {
      Function f;
      f.rva = part.rva;
      f.size = part.size;
      f.name = name;
      for (const InlineRecord& in : inlines) {
        // The upper bound is exclusive. With parts at 0x1000 of size 0x80 and 0x3000 of size 0x20,
        // an inline that starts at 0x3008 goes to the second, with all its ranges.
        if (in.ranges.front().rva >= part.rva && in.ranges.front().rva - part.rva < part.size) f.inlines.push_back(in);
      }
      functions_.push_back(std::move(f));
    }
  }

  // Collects inlined calls parent first. depth counts the inlined bodies around a call: for Twice
  // inlined into Outer inlined into a function, Outer has depth 0 and Twice depth 1.
  void AddInlines(const llvm::DWARFDie& scope, uint32_t depth, std::vector<InlineRecord>* out) {
    for (const llvm::DWARFDie& child : scope.children()) {
      switch (child.getTag()) {
        case llvm::dwarf::DW_TAG_inlined_subroutine: {
          InlineRecord record;
          record.depth = depth;
          record.ranges = Ranges(child);
          if (!record.ranges.empty()) {
            // These stay 0 when the DIE does not record its call site.
            uint32_t file = 0, line = 0, column = 0, discriminator = 0;
            child.getCallerFrame(file, line, column, discriminator);
            record.call_line = line;
            record.call_file = FileNumber(file);
            record.origin = origin_numbers_(NameOf(child));
            out->push_back(std::move(record));
          }
          // Children are followed even when this call had no usable range, and they still count it
          // in their depth.
          AddInlines(child, depth + 1, out);
          break;
        }
        case llvm::dwarf::DW_TAG_lexical_block:
          // A block is not a frame, so the depth stays the same.
          AddInlines(child, depth, out);
          break;
        case llvm::dwarf::DW_TAG_subprogram:
          AddFunction(child);
          break;
        case llvm::dwarf::DW_TAG_class_type:
        case llvm::dwarf::DW_TAG_structure_type:
        case llvm::dwarf::DW_TAG_union_type:
          Visit(child);
          break;
        default:
          break;
      }
    }
  }

  // Drops copies of one function that several units describe, then hands each
  // function the line records inside its range.
  void AssignLines() {
    AddFunctions(std::move(functions_), out_);
    // Records arrive unit by unit, not in address order across the image. The stable sort keeps
    // those with the same start in the order they were read.
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const LineRecord& a, const LineRecord& b) { return a.rva < b.rva; });
    for (Function& f : out_->functions) f.lines = LinesWithin(lines_, f.rva, f.size);
  }

  const COFFObjectFile& coff_;
  const PeIdentity& identity_;
  ModuleSymbols* out_;
  std::vector<AddressRange> code_;
  std::vector<std::string> warnings_;
  llvm::DWARFUnit* unit_ = nullptr;
  const llvm::DWARFDebugLine::LineTable* line_table_ = nullptr;
  // Initialised from out_, so out_ must stay declared above these two: members are initialised in
  // the order of their declaration.
  NameNumbers file_numbers_{&out_->files};
  NameNumbers origin_numbers_{&out_->inline_origins};
  std::vector<LineRecord> lines_;
  std::vector<Function> functions_;
};

// The section table and the symbol table must lie whole in the file: a cut
// file would otherwise read as one without debug sections (their long names
// live in the string table at its end) and give an empty symbol file.
bool HeadersCheckOut(const COFFObjectFile& coff, std::string* error) {
  const uint64_t size = coff.getData().size();
  const uint64_t symbols = coff.getPointerToSymbolTable();
  if (symbols) {
    constexpr uint64_t kSymbolSize = 18;  // IMAGE_SYMBOL
    // The string table follows the symbols directly. With the symbols at 1024 and 10 entries it
    // starts at 1024 + 10 * 18 = 1204. The sum is done in 64 bits so that large header values do
    // not wrap.
    const uint64_t strings = symbols + uint64_t{coff.getNumberOfSymbols()} * kSymbolSize;
    uint32_t strings_size = 0;
    // The table's first four bytes give its size, counting themselves. They are read only when
    // they lie inside the file, and by memcpy because the offset need not be aligned.
    if (strings + 4 <= size) std::memcpy(&strings_size, coff.getData().data() + strings, 4);
    if (strings + 4 > size || strings + strings_size > size) {
      *error = "the symbol table or its strings run past the end of the file (cut short?)";
      return false;
    }
  }
  // Counts from 1, as COFF numbers sections, to identify a section whose name cannot be read.
  uint32_t number = 0;
  for (const llvm::object::SectionRef& ref : coff.sections()) {
    ++number;
    const coff_section* s = coff.getCOFFSection(ref);
    llvm::Expected<llvm::StringRef> name = coff.getSectionName(s);
    if (!name) {
      *error = "section " + std::to_string(number) + ": " + Message(name.takeError());
      return false;
    }
    // A section without raw data, such as .bss, takes no bytes of the file, so its file pointer is
    // not checked.
    if (s->SizeOfRawData && uint64_t{s->PointerToRawData} + s->SizeOfRawData > size) {
      *error = "section " + name->str() + " runs past the end of the file (cut short?)";
      return false;
    }
  }
  return true;
}

}  // namespace

PeFile::PeFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
PeFile::~PeFile() = default;

std::unique_ptr<PeFile> PeFile::Open(const std::string& path, std::string* error) {
  llvm::Expected<llvm::object::OwningBinary<llvm::object::Binary>> binary = llvm::object::createBinary(path);
  if (!binary) {
    *error = Message(binary.takeError());
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->binary = std::move(*binary);
  impl->coff = llvm::dyn_cast<COFFObjectFile>(impl->binary.getBinary());
  // A COFF object file parses too but has neither optional header; only a linked image has one of
  // them.
  if (!impl->coff || (!impl->coff->getPE32Header() && !impl->coff->getPE32PlusHeader())) {
    *error = "not a PE image";
    return nullptr;
  }
  const COFFObjectFile& coff = *impl->coff;
  if (!HeadersCheckOut(coff, error)) return nullptr;
  PeIdentity identity;
  // PE32+ has its own header layout with a 64-bit image base, so the fields must be read through
  // the header that is present.
  identity.x64 = coff.getPE32PlusHeader() != nullptr;
  if (identity.x64) {
    identity.image_size = coff.getPE32PlusHeader()->SizeOfImage;
    identity.image_base = coff.getPE32PlusHeader()->ImageBase;
  } else {
    identity.image_size = coff.getPE32Header()->SizeOfImage;
    identity.image_base = coff.getPE32Header()->ImageBase;
  }
  identity.time_stamp = coff.getTimeDateStamp();
  const llvm::object::data_directory* exceptions = coff.getDataDirectory(llvm::COFF::EXCEPTION_TABLE);
  identity.has_unwind_data = exceptions && exceptions->Size != 0;
  const llvm::codeview::DebugInfo* debug_info = nullptr;
  llvm::StringRef pdb_name;
  if (llvm::Error e = coff.getDebugPDBInfo(debug_info, pdb_name)) {
    llvm::consumeError(std::move(e));  // a damaged debug directory only costs the CodeView id
  } else if (debug_info && debug_info->Signature.CVSignature == llvm::OMF::Signature::PDB70) {
    identity.codeview_id = CodeViewId(debug_info->PDB70.Signature, debug_info->PDB70.Age);
    // pdb_name refers to bytes of the mapped file, so the identity takes a copy.
    identity.pdb_path = pdb_name.str();
  }
  for (const llvm::object::SectionRef& ref : coff.sections()) {
    llvm::Expected<llvm::StringRef> name = ref.getName();
    // The name is longer than the eight bytes of a section header and is looked up in the string
    // table, which HeadersCheckOut has already checked to lie in the file.
    if (name && *name == ".debug_info") identity.has_dwarf = true;
    if (!name) llvm::consumeError(name.takeError());
  }
  std::unique_ptr<PeFile> file(new PeFile(std::move(impl)));
  file->identity_ = identity;
  return file;
}

bool PeFile::ReadSymbols(ModuleSymbols* out, std::string* error) const {
  SymbolBuilder builder(*impl_->coff, identity_, out);
  if (!builder.ReadDwarf(error)) return false;
  builder.AddPublics();
  return true;
}

// Uses the same test and sizes as SymbolBuilder's own list but needs no debug information, so it
// also serves an image whose symbols come from a PDB.
std::vector<AddressRange> PeFile::CodeRanges() const {
  std::vector<AddressRange> ranges;
  for (const llvm::object::SectionRef& ref : impl_->coff->sections()) {
    const coff_section* s = impl_->coff->getCOFFSection(ref);
    if (IsCode(*s)) ranges.push_back({s->VirtualAddress, MappedSize(*s)});
  }
  return ranges;
}

}  // namespace vx::symbols
