// The x64 exception data of PE images (.pdata RUNTIME_FUNCTION entries, their
// UNWIND_INFO and unwind codes, chained entries): an unwinder over the images
// mapped in the crashed process, and the conversion of one image's unwind data
// into Breakpad STACK CFI rows for its symbol file. Both read through Memory,
// so the live process, a dump that holds the images and a PE file on disk
// (PeFileImage) serve alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stackwalk/stackwalk.h"

namespace vx::stackwalk {

// Unwinds with the exception data of the image mapped at the base of the
// module that holds the pc. Frame 0 may stop inside a prolog (only the codes
// already executed are undone) or inside an epilog (the remaining epilog
// instructions are emulated when the code bytes can be read). A first frame
// without a RUNTIME_FUNCTION is a leaf: its return address is at [rsp].
class ImageUnwinder final : public FrameUnwinder {
 public:
  // modules must outlive the unwinder.
  explicit ImageUnwinder(const ModuleMap& modules) : modules_(modules) {}
  bool Unwind(const Registers& callee, bool first_frame, const Memory& memory,
              Registers* caller) const override;
  FrameTrust trust() const override { return FrameTrust::kUnwindData; }

 private:
  const ModuleMap& modules_;
};

// A PE file's bytes seen as its image mapped at address 0: headers and each
// section's raw data at its RVA; the rest of a section reads as zeros,
// addresses outside the image do not read.
class PeFileImage final : public Memory {
 public:
  explicit PeFileImage(std::string_view file);
  // False when the file is not a PE image with sane section headers.
  bool ok() const { return ok_; }
  uint32_t image_size() const { return image_size_; }
  bool Read(uint64_t address, void* out, size_t size) const override;
  uint64_t Backed(uint64_t address, uint64_t size) const override;

 private:
  struct Section {
    uint32_t rva, virtual_size, file_offset, file_size;
  };
  std::string_view file_;
  std::vector<Section> sections_;
  uint32_t headers_size_ = 0;
  uint32_t image_size_ = 0;
  bool ok_ = false;
};

// Appends the STACK CFI INIT / STACK CFI rows (addresses relative to the image
// base) for every RUNTIME_FUNCTION of the PE32+ image mapped at base in memory.
// The rows follow each prolog instruction by instruction; epilogs are not
// described. False with a reason when the image has no readable exception data.
bool AppendStackCfi(const Memory& memory, uint64_t base, uint64_t image_size, std::string* out,
                    std::string* error);

}  // namespace vx::stackwalk
