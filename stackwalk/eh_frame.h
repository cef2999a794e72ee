// The DWARF call frame information that i686 MinGW code carries in its
// .eh_frame section (CIEs and FDEs, the DW_CFA instructions): an unwinder over
// the images mapped in the crashed process, and the conversion of one image's
// FDEs into Breakpad STACK CFI rows for its symbol file. Both read through
// Memory, so the live process and a PE file on disk (PeFileImage) serve alike;
// one reader of the section, one interpreter of its instructions.
//
// A PE image keeps a long section name such as ".eh_frame" only in the COFF
// string table, which is neither mapped nor kept by strip: the section shows as
// "/4". So the section is found by what it holds: loaded, readable, initialized
// data that is neither code nor discardable, starting with a well-formed CIE.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stackwalk/stackwalk.h"

namespace vx::stackwalk {

// One FDE as found in the section: where its code lies (addresses as the
// memory sees them) and where its instructions and its CIE's are.
struct EhFrameEntry {
  uint64_t pc_begin = 0;
  uint64_t pc_end = 0;
  uint64_t cie_instructions = 0, cie_instructions_end = 0;
  uint64_t instructions = 0, instructions_end = 0;
  uint64_t code_alignment = 1;
  int64_t data_alignment = -4;
  uint8_t return_register = 8;  // DWARF's i386 eip
  uint8_t pointer_encoding = 0;  // DW_EH_PE_* of the FDEs' addresses (for DW_CFA_set_loc)
};

// The FDEs of the image mapped at base (a PE32 image: i386 code), sorted by
// pc_begin. False with a reason when the image has no such section.
bool ReadEhFrame(const Memory& memory, uint64_t base, uint64_t image_size, std::vector<EhFrameEntry>* entries,
                 std::string* error);

// Unwinds x86 frames with the .eh_frame of the image that holds the pc, read
// from the memory once per module and kept.
class EhFrameUnwinder final : public FrameUnwinder {
 public:
  // modules must outlive the unwinder.
  explicit EhFrameUnwinder(const ModuleMap& modules);
  ~EhFrameUnwinder() override;
  bool Unwind(const Registers& callee, bool first_frame, const Memory& memory,
              Registers* caller) const override;
  FrameTrust trust() const override { return FrameTrust::kUnwindData; }

 private:
  const ModuleMap& modules_;
  mutable std::map<uint64_t, std::vector<EhFrameEntry>> entries_;  // by module base; empty: none
};

// Appends STACK CFI INIT / STACK CFI rows (addresses relative to the image base)
// for every FDE of the PE32 image mapped at base, one row where a rule changes.
// False with a reason when the image has no readable .eh_frame.
bool AppendEhFrameCfi(const Memory& memory, uint64_t base, uint64_t image_size, std::string* out,
                      std::string* error);

}  // namespace vx::stackwalk
