// The system's ANSI code page for ZIP entry names, through WideCharToMultiByte.
#pragma once

#include "send/zip_code_page.h"

namespace vx {

class Win32AnsiCodePage final : public AnsiCodePage {
 public:
  // CP_ACP with no flags, so unmapped characters take the best-fit or default
  // character; lossy when converting back does not give the text again.
  bool Encode(std::u16string_view text, std::string* out, bool* lossy) override;
};

}  // namespace vx
