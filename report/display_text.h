// Text from a report (entry names, module paths, log lines, the names of the
// files it came in) printed for a person at a terminal. Such text is outside
// input: a control character would drive the terminal, a bidi control or an
// invisible format character would make a name read as another one. HTML, CSV
// and JSON output escape for themselves instead, at the one place that writes them.
#pragma once

#include <string>
#include <string_view>

namespace vx::report {

// Whether this code point is shown as '?' rather than passed to a terminal:
// C0 and C1 controls, DEL, line and paragraph separators, bidi embeddings,
// overrides, isolates and marks, zero-width and other invisible format characters.
bool IsHiddenOnDisplay(char32_t c);

// The text with every such code point (a surrogate pair as one) replaced by
// with; unpaired surrogates are left as they are.
std::u16string ReplaceHidden(std::u16string_view text, char16_t with);

// The text as UTF-8 with every such code point (and every unpaired surrogate,
// as U+FFFD) replaced: the one form in which vxreport prints an outside name.
std::string DisplayText(std::u16string_view text);

}  // namespace vx::report
