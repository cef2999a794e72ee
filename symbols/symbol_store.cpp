/*
 * Builds the relative paths under which a symbol file is stored and writes a file so that its
 * final name changes only by a rename of the finished text.
 */
#include "symbols/symbol_store.h"

#include "common/u16.h"
#include "stackwalk/symbols.h"

namespace vx::symbols {

std::string CodeViewId(const uint8_t guid[16], uint32_t age) { return stackwalk::DebugId(guid, age); }

std::vector<std::string> StorePaths(const std::string& module_name, const std::string& code_id,
                                    const std::string& codeview_id, const std::string& debug_file) {
  std::vector<std::string> paths;
  if (!code_id.empty()) paths.push_back(module_name + "/" + code_id + "/" + module_name + ".sym");
  if (codeview_id.empty()) return paths;
  if (!debug_file.empty()) {
    paths.push_back(debug_file + "/" + codeview_id + "/" + stackwalk::SymbolFileName(debug_file));
  } else {
    paths.push_back(module_name + "/" + codeview_id + "/" + module_name + ".sym");
  }
  return paths;
}

bool WriteFileReplacing(FileSystem& fs, const std::u16string& path, const std::string& text, std::string* error) {
  const std::u16string temp = path + u".tmp";
  // Every failure after this point removes the temporary file and reports its name.
  auto fail = [&](const char* what) {
    fs.Remove(temp);
    *error = what + (": " + ToUtf8(temp));
    return false;
  };
  std::unique_ptr<FileWriter> writer = fs.Create(temp, Share::None);
  if (!writer) return fail("cannot create");
  const bool written = writer->Write(text.data(), text.size());
  // Close comes first in the condition so that it runs even after a failed write; either failure
  // stops the rename.
  if (!writer->Close() || !written) {
    writer.reset();
    return fail("cannot write");
  }
  // The writer is released before the move, because it opened the file with Share::None.
  writer.reset();
  if (!fs.Move(temp, path, /*replace=*/true)) return fail("cannot rename into place");
  return true;
}

}  // namespace vx::symbols
