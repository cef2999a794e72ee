// Entry names of the report archive are stored in the system's ANSI code page
// (general purpose bit 11 clear). The conversion is platform work, so the ZIP
// writer reaches it through this interface.
#pragma once

#include <string>
#include <string_view>

namespace vx {

class AnsiCodePage {
 public:
  virtual ~AnsiCodePage() = default;
  // Encodes text; *lossy is true when a character had no exact form (it became a
  // substitute such as '?'). False when the text cannot be encoded at all.
  virtual bool Encode(std::u16string_view text, std::string* out, bool* lossy) = 0;
};

// Windows-1252, the ANSI code page of Western European Windows; used where the
// platform has no ANSI code page (native builds, tests). Unmapped characters become '?'.
class Windows1252CodePage final : public AnsiCodePage {
 public:
  // See AnsiCodePage::Encode; never fails.
  bool Encode(std::u16string_view text, std::string* out, bool* lossy) override;
};

}  // namespace vx
