/*
 * Turns the call frame information of a 32-bit x86 PE image into either one unwound stack frame or
 * Breakpad STACK CFI text. ReadEhFrame locates the section, walks its length-prefixed records and
 * yields a sorted list of function ranges with pointers to their instructions. Execute then
 * interprets those instructions for one range and hands rows of register rules to a callback.
 * Unwind keeps the last row at or below the looked-up address and applies it to the registers and
 * memory, while AppendEhFrameCfi prints the differences between successive rows. The sorted order
 * matters because Covering does a binary search, and the unwinder caches one list per module base.
 */
#include "stackwalk/eh_frame.h"

#include <algorithm>
#include <cstdio>

namespace vx::stackwalk {
namespace {

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint32_t kMaxHeaderOffset = 0x1000;  // e_lfanew beyond the first page: not a sane image
// Section headers past this count are not examined, which bounds the scan when the count in a
// damaged header is huge.
constexpr uint32_t kMaxSections = 96;
// Section characteristics (IMAGE_SCN_*).
constexpr uint32_t kScnCode = 0x20, kScnInitializedData = 0x40, kScnDiscardable = 0x02000000,
                   kScnExecute = 0x20000000, kScnRead = 0x40000000;
// DW_EH_PE_* pointer encodings: the low nibble is the format, the next bits how it applies.
constexpr uint8_t kPeFormatMask = 0x0F, kPeApplyMask = 0x70, kPePcrel = 0x10;
// The CFA register numbers of DWARF's i386 ABI: 0-7 are eax..edi in encoding order (Register's first eight), 8 eip.
constexpr uint8_t kDwarfEsp = 4, kDwarfEip = 8, kDwarfRegisters = 9;
// A deeper nesting makes Execute fail, so the whole function is given up rather than continued
// with a wrong state.
constexpr size_t kMaxRememberedStates = 16;  // DW_CFA_remember_state nesting
constexpr size_t kMaxRowBytes = 64 * 1024;   // one function's rows in a symbol file

// A bounded cursor over [at, end) of the memory; every read checks both.
class Cursor {
 public:
  // Keeps a reference to the memory, so the memory must outlive the cursor. The bounds are
  // addresses in that memory, not offsets.
  Cursor(const Memory& memory, uint64_t at, uint64_t end) : memory_(memory), at_(at), end_(end) {}
  uint64_t at() const { return at_; }
  uint64_t end() const { return end_; }
  bool done() const { return at_ >= end_; }
  // Does no check of its own: a position past the end is caught by the next Take, which then
  // fails.
  void Seek(uint64_t at) { at_ = at; }

  // Take moves the position first, so the read goes back by the field's size. After a failed read
  // the position may already have moved, so callers give up instead of retrying.
  bool U8(uint8_t* v) { return Take(1) && memory_.ReadU8(at_ - 1, v); }
  bool U16(uint16_t* v) { return Take(2) && memory_.ReadU16(at_ - 2, v); }
  bool U32(uint32_t* v) { return Take(4) && memory_.ReadU32(at_ - 4, v); }
  bool U64(uint64_t* v) { return Take(8) && memory_.ReadU64(at_ - 8, v); }
  // Unsigned LEB128: seven bits per byte, lowest group first, with the top bit meaning that more
  // follows. 0x80 0x01 gives 0 + (1 << 7) = 128. A value still unfinished after ten bytes (shifts
  // 0 to 63) fails.
  bool Uleb(uint64_t* v) {
    *v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      uint8_t byte;
      if (!U8(&byte)) return false;
      *v |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }
  bool Sleb(int64_t* v) {
    uint64_t result = 0;
    unsigned shift = 0;
    uint8_t byte;
    do {
      if (shift >= 64 || !U8(&byte)) return false;
      result |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
    } while (byte & 0x80);
    // Sign extension: bit 6 of the last byte is the sign. The single byte 0x7C leaves shift at 7
    // and has that bit set, so the bits from 7 up are filled and the result is -4. At shift 64 or
    // more there is nothing left to fill, and shifting by that much would be undefined.
    if (shift < 64 && (byte & 0x40)) result |= ~0ull << shift;
    *v = static_cast<int64_t>(result);
    return true;
  }
  // A DW_EH_PE-encoded value; pcrel adds the field's own address, absptr is a 32-bit word.
  bool Encoded(uint8_t encoding, bool apply, uint64_t* v) {
    // Taken before the read moves the position, because a pc-relative value counts from the first
    // byte of its own field.
    const uint64_t field = at_;
    uint64_t value = 0;
    switch (encoding & kPeFormatMask) {
      case 0x00: case 0x03: { uint32_t x; if (!U32(&x)) return false; value = x; break; }
      case 0x01: if (!Uleb(&value)) return false; break;
      case 0x02: { uint16_t x; if (!U16(&x)) return false; value = x; break; }
      case 0x04: case 0x0C: if (!U64(&value)) return false; break;
      case 0x09: { int64_t x; if (!Sleb(&x)) return false; value = static_cast<uint64_t>(x); break; }
      // The signed formats are widened through the signed type, so that a negative distance
      // subtracts when it is added to the field address.
      case 0x0A: { uint16_t x; if (!U16(&x)) return false; value = static_cast<uint64_t>(static_cast<int16_t>(x)); break; }
      case 0x0B: { uint32_t x; if (!U32(&x)) return false; value = static_cast<uint64_t>(static_cast<int32_t>(x)); break; }
      default: return false;
    }
    if (apply) {
      const uint8_t how = encoding & kPeApplyMask;
      if (how == kPePcrel) value += field;
      else if (how != 0) return false;  // datarel, textrel, funcrel, aligned: not in MinGW's output
      // Brings the 64-bit sum back to the 32-bit address space. With encoding 0x1B, a field at
      // 0x405020 holding 0xFFFFBFE0 (-0x4020) gives 0x401000.
      value &= UINT32_MAX;
    }
    *v = value;
    return true;
  }

 private:
  bool Take(uint64_t n) {
    // Compares with the remaining length instead of computing at_ + n, which could wrap for a
    // large address. The first test keeps the subtraction from going below zero after a Seek past
    // the end.
    if (at_ > end_ || n > end_ - at_) return false;
    at_ += n;
    return true;
  }
  const Memory& memory_;
  uint64_t at_, end_;
};

// The parts of a CIE that its FDEs share. An instructions_end of 0 serves ReadEhFrame as the mark
// of a CIE that could not be read.
struct Cie {
  uint64_t instructions = 0, instructions_end = 0;
  uint64_t code_alignment = 1;
  int64_t data_alignment = 0;
  uint8_t return_register = kDwarfEip;
  uint8_t pointer_encoding = 0;  // absptr unless 'R' says otherwise
  bool has_augmentation_data = false;
};

// Reads the CIE whose record starts at at (its length field).
bool ReadCie(const Memory& memory, uint64_t at, uint64_t section_end, Cie* cie) {
  uint32_t length, id;
  // The order matters: the room for the length field is proved before it is read, and section_end
  // - at - 4 cannot wrap by the time length is compared with it. UINT32_MAX is the escape to the
  // 64-bit DWARF format, which is not read here.
  if (at > section_end || section_end - at < 4 || !memory.ReadU32(at, &length) || length < 8 ||
      length == UINT32_MAX || length > section_end - at - 4) {
    return false;
  }
  const uint64_t end = at + 4 + length;
  Cursor c(memory, at + 4, end);
  uint8_t version;
  // In .eh_frame an id of 0 marks a CIE; in an FDE the same field is the distance back to its CIE.
  if (!c.U32(&id) || id != 0 || !c.U8(&version) || (version != 1 && version != 3)) return false;
  std::string augmentation;
  for (uint8_t ch; c.U8(&ch) && ch != 0;) {
    if (augmentation.size() >= 8) return false;
    augmentation += static_cast<char>(ch);
  }
  if (!augmentation.empty() && augmentation[0] != 'z') return false;  // its data could not be skipped
  int64_t data_alignment;
  if (!c.Uleb(&cie->code_alignment) || cie->code_alignment == 0 || !c.Sleb(&data_alignment)) return false;
  cie->data_alignment = data_alignment;
  // Version 1 stores the return address register as a single byte, version 3 as a ULEB128.
  if (version == 1) {
    if (!c.U8(&cie->return_register)) return false;
  } else {
    uint64_t ra;
    if (!c.Uleb(&ra) || ra > UINT8_MAX) return false;
    cie->return_register = static_cast<uint8_t>(ra);
  }
  if (!augmentation.empty()) {
    uint64_t size;
    if (!c.Uleb(&size) || size > end - c.at()) return false;
    const uint64_t data_end = c.at() + size;
    // C++ code's CIEs say "zPLR": the personality routine's pointer and the LSDA's
    // encoding come before the FDEs' pointer encoding.
    for (size_t i = 1; i < augmentation.size(); ++i) {
      const char ch = augmentation[i];
      uint8_t encoding;
      uint64_t personality;
      if (ch == 'R') {
        if (!c.U8(&cie->pointer_encoding)) return false;
      } else if (ch == 'P') {
        if (!c.U8(&encoding) || !c.Encoded(encoding, false, &personality)) return false;
      } else if (ch == 'L') {
        // The LSDA encoding is read merely to step over it; 'S', which marks a signal frame, has
        // no data to step over.
        if (!c.U8(&encoding)) return false;
      } else if (ch != 'S') {
        return false;
      }
      if (c.at() > data_end) return false;
    }
    // The announced size decides where the instructions begin, even if the letters used fewer
    // bytes.
    c.Seek(data_end);
    cie->has_augmentation_data = true;
  }
  cie->instructions = c.at();
  cie->instructions_end = end;
  return cie->instructions <= end;
}

// The section that holds the call frame information, found by its flags, name form and first CIE.
bool FindSection(const Memory& memory, uint64_t base, uint64_t image_size, uint64_t* start, uint64_t* end,
                 uint64_t* preferred_base) {
  uint16_t mz, machine, sections, optional_size;
  uint32_t nt, signature, header_base;
  // Each read depends on the one before: the DOS magic, then the offset of the PE header, then its
  // signature and machine. Requiring i386 fixes the optional header's layout, so that the 32-bit
  // preferred base lies 28 bytes into it.
  if (!memory.ReadU16(base, &mz) || mz != 0x5A4D || !memory.ReadU32(base + 0x3C, &nt) || nt > kMaxHeaderOffset ||
      !memory.ReadU32(base + nt, &signature) || signature != 0x00004550 || !memory.ReadU16(base + nt + 4, &machine) ||
      machine != kMachineI386 || !memory.ReadU16(base + nt + 6, &sections) ||
      !memory.ReadU16(base + nt + 20, &optional_size) || !memory.ReadU32(base + nt + 24 + 28, &header_base)) {
    return false;
  }
  *preferred_base = header_base;
  // The section table follows the optional header, whose size is taken from the file header
  // because it may vary.
  const uint64_t table = base + nt + 24 + optional_size;
  for (uint32_t i = 0; i < sections && i < kMaxSections; ++i) {
    const uint64_t at = table + i * 40ull;
    char name[8];
    uint32_t virtual_size, rva, flags;
    if (!memory.Read(at, name, sizeof name) || !memory.ReadU32(at + 8, &virtual_size) ||
        !memory.ReadU32(at + 12, &rva) || !memory.ReadU32(at + 36, &flags)) {
      return false;
    }
    const bool long_name = name[0] == '/';  // ".eh_frame" is longer than the header's eight bytes
    // The eight-byte name field has no terminator when it is full, so the length is given
    // explicitly.
    const bool short_name = std::string(name, 8) == ".eh_fram";
    // The flags drop code and the discardable debug sections, which also have names of the "/4"
    // kind. The test of rva comes before image_size - rva, so the subtraction cannot wrap.
    if (!(long_name || short_name) || !(flags & kScnInitializedData) || !(flags & kScnRead) ||
        (flags & (kScnCode | kScnExecute | kScnDiscardable)) || rva >= image_size ||
        virtual_size > image_size - rva || virtual_size < 8) {
      continue;
    }
    // The range is cut to what the memory reports as backed, so a section present in part is still
    // searched and its leading records used.
    const uint64_t size = std::min<uint64_t>(virtual_size, memory.Backed(base + rva, virtual_size));
    Cie cie;
    // The final test among the candidates: a long-named section of other data is passed over
    // because it does not begin with a CIE, and the scan goes on.
    if (ReadCie(memory, base + rva, base + rva + size, &cie)) {
      *start = base + rva;
      *end = base + rva + size;
      return true;
    }
  }
  return false;
}

// ---- The DW_CFA interpreter ----

// kOffset: saved at CFA + value; kValOffset: is CFA + value; kRegister: in
// register `reg`; kAtRegister: saved at reg + value (a DW_CFA_expression of the
// one form GCC writes for frames it realigns: DW_OP_bregN offset).
enum class RuleKind : uint8_t { kSame, kUndefined, kOffset, kValOffset, kRegister, kAtRegister };
// How to recover one register of the caller. By default the register is taken to be unchanged.
struct Rule {
  RuleKind kind = RuleKind::kSame;
  int64_t value = 0;
  uint8_t reg = 0;
};

// One row of the unwind table. The defaults describe a function's first instruction on i386: the
// return address is at [esp], so the CFA, the caller's esp after the return, is esp + 4.
struct CfaState {
  uint8_t cfa_register = kDwarfEsp;
  int64_t cfa_offset = 4;
  bool cfa_deref = false;  // CFA = [register + offset] (DW_CFA_def_cfa_expression: DW_OP_bregN, DW_OP_deref)
  bool cfa_known = true;   // false after any other expression, which the walk does not evaluate
  Rule reg[kDwarfRegisters];
};

// A DWARF expression block of the form DW_OP_bregN offset [DW_OP_deref] with N an
// i386 general register; false for anything else.
bool ReadBregExpression(const Memory& memory, uint64_t at, uint64_t size, uint8_t* reg, int64_t* offset,
                        bool* deref) {
  constexpr uint8_t kOpBreg0 = 0x70, kOpDeref = 0x06;
  Cursor c(memory, at, at + size);
  uint8_t op;
  // DW_OP_breg0 to DW_OP_breg7 name eax to edi. The bytes 0x75 0x7C 0x06 read as register 5 (ebp),
  // offset -4 and a dereference, which makes the CFA the word at [ebp - 4].
  if (!c.U8(&op) || op < kOpBreg0 || op >= kOpBreg0 + kDwarfEip || !c.Sleb(offset)) return false;
  *reg = static_cast<uint8_t>(op - kOpBreg0);
  *deref = false;
  if (!c.done()) {
    if (!c.U8(&op) || op != kOpDeref) return false;
    *deref = true;
  }
  // Bytes left over mean a longer expression, whose result would differ from the one computed
  // here.
  return c.done();
}

// Runs the CIE's, then the FDE's instructions. row(address, state) is called for
// each row: before every advance and at the end. stop_pc ends the run at the
// row that covers it (the state then describes stop_pc).
template <typename RowFn>
bool Execute(const Memory& memory, const EhFrameEntry& e, uint64_t stop_pc, RowFn row) {
  // initial is the state after the CIE's instructions, to which the restore instructions return a
  // register. While the CIE itself runs it still holds the defaults.
  CfaState state, initial;
  std::vector<CfaState> remembered;
  uint64_t loc = e.pc_begin;
  auto run = [&](uint64_t from, uint64_t to, bool in_cie) -> bool {
    Cursor c(memory, from, to);
    auto set_rule = [&](uint64_t reg, Rule rule) {
      // Rules for registers outside the nine tracked are dropped, but their operands have already
      // been read, so the instruction stream stays in step.
      if (reg < kDwarfRegisters) state.reg[reg] = rule;
    };
    // Reports the row that ends here before moving on, since the state built so far holds from the
    // old loc up to the new one.
    auto advance = [&](uint64_t delta) {
      const uint64_t next = loc + delta * e.code_alignment;
      if (!row(loc, state)) return false;
      loc = next;
      return true;
    };
    while (!c.done()) {
      // Once loc has passed stop_pc, the last row reported covers it and later instructions must
      // not change the result. The CIE is exempt, because its instructions set up the state and
      // must run in full.
      if (!in_cie && loc > stop_pc) return true;
      uint8_t op;
      if (!c.U8(&op)) return false;
      const uint8_t low = op & 0x3F;
      uint64_t a = 0, b = 0;
      int64_t s = 0;
      // The top two bits select three compact instructions that carry an operand in the low six
      // bits; a top value of 0 falls through to the full opcode switch below.
      switch (op >> 6) {
        case 1:
          if (!advance(low)) return false;
          continue;
        case 2:
          if (!c.Uleb(&a)) return false;
          // Offsets are stored divided by the data alignment. With an alignment of -4, the bytes
          // 0x85 0x02 say that register 5 (ebp) is saved at CFA - 8.
          set_rule(low, {RuleKind::kOffset, static_cast<int64_t>(a) * e.data_alignment, 0});
          continue;
        case 3:
          if (low < kDwarfRegisters) state.reg[low] = initial.reg[low];
          continue;
      }
      switch (op) {
        case 0x00: break;  // nop
        case 0x01:         // set_loc
          // Moving backwards is refused, since the row order and the stop test both rely on
          // addresses that do not decrease.
          if (!c.Encoded(e.pointer_encoding, true, &a) || a < loc) return false;
          if (!row(loc, state)) return false;
          loc = a;
          break;
        case 0x02: { uint8_t d; if (!c.U8(&d) || !advance(d)) return false; break; }
        case 0x03: { uint16_t d; if (!c.U16(&d) || !advance(d)) return false; break; }
        case 0x04: { uint32_t d; if (!c.U32(&d) || !advance(d)) return false; break; }
        case 0x05:  // offset_extended
          if (!c.Uleb(&a) || !c.Uleb(&b)) return false;
          set_rule(a, {RuleKind::kOffset, static_cast<int64_t>(b) * e.data_alignment, 0});
          break;
        case 0x06:  // restore_extended
          if (!c.Uleb(&a)) return false;
          if (a < kDwarfRegisters) state.reg[a] = initial.reg[a];
          break;
        case 0x07:  // undefined
          if (!c.Uleb(&a)) return false;
          set_rule(a, {RuleKind::kUndefined, 0, 0});
          break;
        case 0x08:  // same_value
          if (!c.Uleb(&a)) return false;
          set_rule(a, {RuleKind::kSame, 0, 0});
          break;
        case 0x09:  // register
          if (!c.Uleb(&a) || !c.Uleb(&b)) return false;
          // A register beyond the eight general ones cannot be looked up later, so the rule
          // becomes undefined instead of naming a wrong one.
          set_rule(a, b < kDwarfEip ? Rule{RuleKind::kRegister, 0, static_cast<uint8_t>(b)}
                                    : Rule{RuleKind::kUndefined, 0, 0});
          break;
        case 0x0A:  // remember_state
          if (remembered.size() >= kMaxRememberedStates) return false;
          remembered.push_back(state);
          break;
        case 0x0B:  // restore_state (the CFA too, as GCC's unwinder does)
          if (remembered.empty()) return false;
          state = remembered.back();
          remembered.pop_back();
          break;
        case 0x0C:  // def_cfa
          if (!c.Uleb(&a) || !c.Uleb(&b)) return false;
          // Clamped rather than merely cast: register 260 would be cut to 4 and pass for esp,
          // while 255 is rejected by the checks against kDwarfEip.
          state.cfa_register = static_cast<uint8_t>(std::min<uint64_t>(a, UINT8_MAX));
          state.cfa_offset = static_cast<int64_t>(b);
          state.cfa_known = true;
          state.cfa_deref = false;
          break;
        case 0x0D:  // def_cfa_register
          if (!c.Uleb(&a)) return false;
          state.cfa_register = static_cast<uint8_t>(std::min<uint64_t>(a, UINT8_MAX));
          break;
        case 0x0E:  // def_cfa_offset
          if (!c.Uleb(&a)) return false;
          state.cfa_offset = static_cast<int64_t>(a);
          break;
        case 0x0F: {  // def_cfa_expression
          if (!c.Uleb(&a) || a > c.end() - c.at()) return false;
          uint8_t reg = 0;
          bool deref = false;
          // Without the final dereference the form counts as unknown here. An unknown CFA does not
          // stop the run, because a later def_cfa or restore_state may make it known again before
          // the row that is wanted.
          state.cfa_known = ReadBregExpression(memory, c.at(), a, &reg, &state.cfa_offset, &deref) && deref;
          state.cfa_register = reg;
          state.cfa_deref = true;
          // Skips the block by its stated size, whether or not the expression was understood.
          c.Seek(c.at() + a);
          break;
        }
        case 0x10: {  // expression: the register is saved at the address the expression gives
          if (!c.Uleb(&a) || !c.Uleb(&b) || b > c.end() - c.at()) return false;
          uint8_t reg = 0;
          int64_t offset = 0;
          bool deref = false;
          // Here a dereference is not accepted: the expression must give the address of the save
          // slot, and the read happens when the rule is applied.
          const bool known = ReadBregExpression(memory, c.at(), b, &reg, &offset, &deref) && !deref;
          set_rule(a, known ? Rule{RuleKind::kAtRegister, offset, reg} : Rule{RuleKind::kUndefined, 0, 0});
          c.Seek(c.at() + b);
          break;
        }
        case 0x16:  // val_expression
          if (!c.Uleb(&a) || !c.Uleb(&b) || b > c.end() - c.at()) return false;
          c.Seek(c.at() + b);
          set_rule(a, {RuleKind::kUndefined, 0, 0});
          break;
        case 0x11:  // offset_extended_sf
          if (!c.Uleb(&a) || !c.Sleb(&s)) return false;
          set_rule(a, {RuleKind::kOffset, s * e.data_alignment, 0});
          break;
        case 0x12:  // def_cfa_sf
          if (!c.Uleb(&a) || !c.Sleb(&s)) return false;
          state.cfa_register = static_cast<uint8_t>(std::min<uint64_t>(a, UINT8_MAX));
          state.cfa_offset = s * e.data_alignment;
          state.cfa_known = true;
          state.cfa_deref = false;
          break;
        case 0x13:  // def_cfa_offset_sf
          if (!c.Sleb(&s)) return false;
          state.cfa_offset = s * e.data_alignment;
          break;
        case 0x14:  // val_offset
          if (!c.Uleb(&a) || !c.Uleb(&b)) return false;
          set_rule(a, {RuleKind::kValOffset, static_cast<int64_t>(b) * e.data_alignment, 0});
          break;
        case 0x15:  // val_offset_sf
          if (!c.Uleb(&a) || !c.Sleb(&s)) return false;
          set_rule(a, {RuleKind::kValOffset, s * e.data_alignment, 0});
          break;
        case 0x2E:  // GNU_args_size
          // The size of pushed arguments plays no part in the rules; it is read so that the next
          // opcode is found.
          if (!c.Uleb(&a)) return false;
          break;
        case 0x2F:  // GNU_negative_offset_extended
          if (!c.Uleb(&a) || !c.Uleb(&b)) return false;
          // The operand is the negated factor: 2 with an alignment of -4 gives +8.
          set_rule(a, {RuleKind::kOffset, -static_cast<int64_t>(b) * e.data_alignment, 0});
          break;
        default:
          // An unknown opcode has operands of unknown length, so nothing after it could be
          // decoded.
          return false;
      }
    }
    return true;
  };
  if (!run(e.cie_instructions, e.cie_instructions_end, true)) return false;
  initial = state;
  if (!run(e.instructions, e.instructions_end, false)) return false;
  // Reports the last row, which no advance has closed. For rows at 0x1000, 0x1001 and 0x1003, a
  // stop_pc of 0x1002 ends the run with loc at 0x1003 and the row of 0x1001 as the last one
  // reported; a stop_pc of 0x1003 gets its row from this call.
  return loc > stop_pc || row(loc, state);
}

// The cast relies on Register numbering its first eight values as DWARF numbers eax to edi.
bool IsCalleeSaved(uint8_t dwarf_register) {
  return IsNonVolatile(static_cast<Register>(dwarf_register));
}

// Needs entries sorted by pc_begin. Finds the last entry that begins at or before pc, then checks
// its exclusive end, so a pc in a gap between functions gives null. The pointer is into the vector
// and lasts as long as its elements do.
const EhFrameEntry* Covering(const std::vector<EhFrameEntry>& entries, uint64_t pc) {
  auto it = std::upper_bound(entries.begin(), entries.end(), pc,
                             [](uint64_t a, const EhFrameEntry& e) { return a < e.pc_begin; });
  if (it == entries.begin()) return nullptr;
  --it;
  return pc < it->pc_end ? &*it : nullptr;
}

// The rules of a state as STACK CFI text: slots 0-7 the registers (esp's slot
// holds .cfa), 8 .ra; "" for a register that keeps its own value.
struct RuleTexts {
  std::string slot[kDwarfRegisters];
};

// Breakpad's expressions are postfix: the base comes first, then this text, then "^" for a read
// from memory. An offset of -8 from the CFA becomes ".cfa -8 + ^".
std::string OffsetText(int64_t offset) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lld +", static_cast<long long>(offset));
  return buffer;
}

// Fails for a state that the text form cannot carry: an unknown CFA, a CFA based on something
// other than a general register, or no way to the return address.
bool TextsOf(const CfaState& state, uint8_t return_register, RuleTexts* texts) {
  if (!state.cfa_known || state.cfa_register >= kDwarfEip || return_register != kDwarfEip) return false;
  *texts = RuleTexts();
  texts->slot[kDwarfEsp] = std::string("$") + RegisterName(static_cast<Register>(state.cfa_register), Arch::kX86) +
                            " " + OffsetText(state.cfa_offset) + (state.cfa_deref ? " ^" : "");
  for (uint8_t r = 0; r < kDwarfRegisters; ++r) {
    // This slot already holds the CFA rule, and the caller's esp is the CFA itself.
    if (r == kDwarfEsp) continue;
    const Rule& rule = state.reg[r];
    const uint8_t slot = r;
    std::string text;
    switch (rule.kind) {
      case RuleKind::kOffset: text = ".cfa " + OffsetText(rule.value) + " ^"; break;
      case RuleKind::kValOffset: text = ".cfa " + OffsetText(rule.value); break;
      case RuleKind::kRegister: text = std::string("$") + RegisterName(static_cast<Register>(rule.reg), Arch::kX86); break;
      case RuleKind::kAtRegister:
        text = std::string("$") + RegisterName(static_cast<Register>(rule.reg), Arch::kX86) + " " +
               OffsetText(rule.value) + " ^";
        break;
      // Both leave the slot empty, so the text makes no difference between an unchanged register
      // and a lost one.
      case RuleKind::kSame: case RuleKind::kUndefined: break;
    }
    if (slot == kDwarfEip && text.empty()) return false;  // no return address: no row
    texts->slot[slot] = text;
  }
  return true;
}

}  // namespace

// One pass over the records. An FDE that cannot be used is passed over by its length, and a bad
// length ends the walk with the entries found so far; only a section that is not found returns
// false.
bool ReadEhFrame(const Memory& memory, uint64_t base, uint64_t image_size, std::vector<EhFrameEntry>* entries,
                 std::string* error) {
  entries->clear();
  uint64_t start = 0, end = 0, preferred_base = 0;
  if (!FindSection(memory, base, image_size, &start, &end, &preferred_base)) {
    if (error) *error = "no i386 .eh_frame section";
    return false;
  }
  // CIEs by address, since many FDEs usually share one. Failures are stored too, so a bad CIE is
  // parsed once.
  std::map<uint64_t, Cie> cies;
  Cursor c(memory, start, end);
  while (!c.done()) {
    uint32_t length, id;
    if (!c.U32(&length) || length == 0 || length == UINT32_MAX || length > end - c.at()) break;  // terminator or cut
    const uint64_t record_end = c.at() + length;
    if (!c.U32(&id)) break;
    // An FDE's id counts back from the id field itself. With that field at start + 0x1C and an id
    // of 0x1C, the CIE is at start; a larger id would point before the section and is refused.
    if (id != 0 && id <= c.at() - 4 - start) {
      const uint64_t cie_at = c.at() - 4 - id;
      auto found = cies.find(cie_at);
      if (found == cies.end()) {
        Cie cie;
        if (!ReadCie(memory, cie_at, end, &cie)) cie.instructions = cie.instructions_end = 0;
        found = cies.emplace(cie_at, cie).first;
      }
      const Cie& cie = found->second;
      Cursor f(memory, c.at(), record_end);
      uint64_t pc_begin, pc_range, size;
      if (cie.instructions_end != 0 && f.Encoded(cie.pointer_encoding, true, &pc_begin) &&
          f.Encoded(cie.pointer_encoding & kPeFormatMask, false, &pc_range) &&
          (!cie.has_augmentation_data || (f.Uleb(&size) && size <= record_end - f.at()))) {
        if (cie.has_augmentation_data) f.Seek(f.at() + size);
        // An absolute address names the preferred base; the image may lie elsewhere.
        if ((cie.pointer_encoding & kPeApplyMask) == 0 && !(pc_begin >= base && pc_begin - base < image_size)) {
          pc_begin = pc_begin - preferred_base + base;
        }
        // Keeps just the functions that lie wholly inside the image. The subtraction form avoids
        // overflow, and a range sign-extended from a negative value is far too large to pass.
        if (pc_range > 0 && pc_begin >= base && pc_begin - base < image_size && pc_range <= image_size - (pc_begin - base)) {
          EhFrameEntry e;
          e.pc_begin = pc_begin;
          e.pc_end = pc_begin + pc_range;
          e.cie_instructions = cie.instructions;
          e.cie_instructions_end = cie.instructions_end;
          e.instructions = f.at();
          e.instructions_end = record_end;
          e.code_alignment = cie.code_alignment;
          e.data_alignment = cie.data_alignment;
          e.return_register = cie.return_register;
          e.pointer_encoding = cie.pointer_encoding;
          entries->push_back(e);
        }
      }
    }
    // Goes on from the record's stated end, however much of the record was read.
    c.Seek(record_end);
  }
  // Covering's binary search needs this order; entries with an equal start keep their order in the
  // section.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const EhFrameEntry& a, const EhFrameEntry& b) { return a.pc_begin < b.pc_begin; });
  return true;
}

EhFrameUnwinder::EhFrameUnwinder(const ModuleMap& modules) : modules_(modules) {}
EhFrameUnwinder::~EhFrameUnwinder() = default;

bool EhFrameUnwinder::Unwind(const Registers& callee, bool first_frame, const Memory& memory,
                             Registers* caller) const {
  if (!callee.Has(kRip)) return false;
  const uint64_t pc = callee.Get(kRip);
  // In a caller's frame the pc is a return address. If the call was the last instruction of a
  // function ending at 0x1050, that address already belongs to the next function, while 0x104F
  // still finds the right one and the row in force at the call.
  const uint64_t lookup = first_frame ? pc : pc - 1;
  const ModuleRange* module = modules_.Find(lookup);
  if (!module) return false;
  auto found = entries_.find(module->base);
  if (found == entries_.end()) {
    std::vector<EhFrameEntry> list;
    // The result is ignored on purpose: a module without the section leaves an empty list, which
    // is cached as well and keeps the section search from running again for each frame.
    ReadEhFrame(memory, module->base, module->size, &list, nullptr);
    found = entries_.emplace(module->base, std::move(list)).first;
  }
  const EhFrameEntry* entry = Covering(found->second, lookup);
  if (!entry) return false;
  CfaState at;
  bool have = false;
  // Overwrites the state at each row. Execute stops after passing lookup, so what remains is the
  // row that covers it.
  const bool ran = Execute(memory, *entry, lookup, [&](uint64_t, const CfaState& s) {
    at = s;
    have = true;
    return true;
  });
  if (!ran || !have || !at.cfa_known || at.cfa_register >= kDwarfEip) return false;
  const Register cfa_register = static_cast<Register>(at.cfa_register);
  if (!callee.Has(cfa_register)) return false;
  // The signed offset is added modulo 2^64 and then cut to 32 bits, so a negative one subtracts:
  // 0x60FF00 with -8 gives 0x60FEF8.
  uint64_t cfa = (callee.Get(cfa_register) + static_cast<uint64_t>(at.cfa_offset)) & UINT32_MAX;
  if (at.cfa_deref) {
    uint32_t word;
    if (!memory.ReadU32(cfa, &word)) return false;
    cfa = word;
  }
  // Evaluates one rule against the callee's registers and the CFA. False means that the value is
  // not known; the caller of the lambda decides whether that is fatal.
  auto value_of = [&](const Rule& rule, uint64_t* out) -> bool {
    uint32_t word;
    switch (rule.kind) {
      case RuleKind::kOffset:
        if (!memory.ReadU32((cfa + static_cast<uint64_t>(rule.value)) & UINT32_MAX, &word)) return false;
        *out = word;
        return true;
      case RuleKind::kValOffset: *out = (cfa + static_cast<uint64_t>(rule.value)) & UINT32_MAX; return true;
      case RuleKind::kRegister: {
        const auto r = static_cast<Register>(rule.reg);
        if (!callee.Has(r)) return false;
        *out = callee.Get(r);
        return true;
      }
      case RuleKind::kAtRegister: {
        const auto r = static_cast<Register>(rule.reg);
        if (!callee.Has(r) || !memory.ReadU32((callee.Get(r) + static_cast<uint64_t>(rule.value)) & UINT32_MAX, &word))
          return false;
        *out = word;
        return true;
      }
      case RuleKind::kSame: case RuleKind::kUndefined: return false;
    }
    return false;
  };
  const uint8_t ra_register = entry->return_register;
  uint64_t ra;
  // Without a return address there is no caller frame, so this failure ends the unwind, unlike a
  // failure for one of the general registers below.
  if (ra_register != kDwarfEip || !value_of(at.reg[ra_register], &ra)) return false;
  Registers result;
  for (uint8_t r = 0; r < kDwarfEip; ++r) {
    if (r == kDwarfEsp || r == ra_register) continue;
    const auto reg = static_cast<Register>(r);
    uint64_t value;
    if (at.reg[r].kind == RuleKind::kSame) {
      // An unchanged register is passed on just when the calling convention preserves it. A
      // volatile one may have been overwritten without any note in the table, so it is left unset.
      if (IsCalleeSaved(r) && callee.Has(reg)) result.Set(reg, callee.Get(reg));
    } else if (value_of(at.reg[r], &value)) {
      result.Set(reg, value);
    }
  }
  // The CFA is by definition the value of esp in the caller before the call pushed the return
  // address.
  result.Set(kRsp, cfa);
  result.Set(kRip, ra);
  *caller = result;
  return true;
}

// Runs each function's instructions to their end and writes a line for the first row and for later
// rows that change something. A function that fails is left out whole and the others still go in.
bool AppendEhFrameCfi(const Memory& memory, uint64_t base, uint64_t image_size, std::string* out,
                      std::string* error) {
  std::vector<EhFrameEntry> entries;
  if (!ReadEhFrame(memory, base, image_size, &entries, error)) return false;
  // Indexed by DWARF register number, as RuleTexts' slots are, with .cfa in the place of esp.
  static const char* const kSlotNames[kDwarfRegisters] = {"$eax", "$ecx", "$edx", "$ebx", ".cfa",
                                                          "$ebp", "$esi", "$edi", ".ra"};
  char line[64];
  for (const EhFrameEntry& e : entries) {
    std::string rows;
    RuleTexts previous;
    bool first = true;
    // With the largest address as stop_pc the early stop cannot trigger, so the callback sees all
    // rows, the final one included.
    const bool ok = Execute(memory, e, UINT64_MAX, [&](uint64_t address, const CfaState& s) {
      RuleTexts texts;
      if (address >= e.pc_end) return true;  // rows past the function's end describe nothing
      // If the first row cannot be expressed there is no INIT line for later rows to build on, so
      // returning false abandons the function.
      if (!TextsOf(s, e.return_register, &texts)) return first ? false : true;
      std::string changes;
      // The CFA and the return address come first because an INIT line must give both; the other
      // registers follow in number order.
      for (uint8_t slot : {kDwarfEsp, kDwarfEip, uint8_t(0), uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(5),
                           uint8_t(6), uint8_t(7)}) {
        if (!first && texts.slot[slot] == previous.slot[slot]) continue;
        std::string value = texts.slot[slot];
        if (value.empty()) {
          if (first || slot == kDwarfEip) continue;
          // A STACK CFI line states only changes, so a register that is no longer saved has to be
          // named as itself, as in "$ebp: $ebp"; leaving it out would keep the old rule in force.
          value = kSlotNames[slot];  // back to its own value
        }
        changes += std::string(" ") + kSlotNames[slot] + ": " + value;
      }
      if (first) {
        // Addresses are written relative to the image base, so the text does not depend on where
        // the image is mapped; the second number is the function's length.
        std::snprintf(line, sizeof line, "STACK CFI INIT %llx %llx", static_cast<unsigned long long>(e.pc_begin - base),
                      static_cast<unsigned long long>(e.pc_end - e.pc_begin));
        rows += line + changes + "\n";
      } else if (!changes.empty()) {
        // Two rows at one address: the later one holds; Breakpad applies rows in order.
        std::snprintf(line, sizeof line, "STACK CFI %llx", static_cast<unsigned long long>(address - base));
        rows += line + changes + "\n";
      }
      first = false;
      previous = texts;
      // Going over the limit makes Execute return false, which discards the function's rows
      // instead of cutting them short.
      return rows.size() <= kMaxRowBytes;
    });
    // The rows were gathered apart from out, so a failure midway leaves no partial function
    // behind.
    if (ok && !first) *out += rows;
  }
  return true;
}

}  // namespace vx::stackwalk
