#include "symbols/vxsym_cli.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/file_io.h"
#include "common/u16.h"
#include "stackwalk/eh_frame.h"
#include "stackwalk/symbols.h"
#include "stackwalk/x64_unwind.h"
#include "symbols/pe_symbols.h"
#include "symbols/strip_tool.h"
#include "symbols/symbol_file.h"
#include "symbols/symbol_store.h"

namespace vx::symbols {
namespace {

constexpr char kUsage[] = "usage: vxsym --out STORE [--strip] [--force] FILE...\n";
constexpr char kHelp[] =
    "Writes the symbol file of each PE binary (x64 or i686, built with -g) into STORE as\n"
    "STORE/<module>/<id>/<module>.sym, Breakpad's text format.\n"
    "  --strip  also strips each FILE in place (MinGW strip, else llvm-objcopy-14); the symbol\n"
    "           file then carries the stripped binary's id, the one its crash dumps record\n"
    "  --force  replaces a stored symbol file of the same identity that has more functions\n"
    "           (kept otherwise: a damaged or cut binary must not empty a good file)\n"
    "Exit codes: 0 fine, 1 usage, 2 a FILE could not be read, stripped or stored.\n";

// FUNC records of a symbol file's text.
size_t FunctionCount(std::string_view text) {
  size_t n = text.rfind("FUNC ", 0) == 0 ? 1 : 0;
  for (size_t at = text.find("\nFUNC "); at != std::string_view::npos; at = text.find("\nFUNC ", at + 1)) ++n;
  return n;
}

// The text of the symbol file already at path; false when there is none to read.
bool ReadStored(const std::filesystem::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream bytes;
  bytes << in.rdbuf();
  *text = bytes.str();
  return true;
}

// Without a CodeView record there is no debug id to copy; the time stamp and
// size, zero-filled to the usual 33 digits, keep MODULE unique per build.
std::string DebugIdOf(const PeIdentity& id) {
  if (!id.codeview_id.empty()) return id.codeview_id;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08X%08X00000000000000000", id.time_stamp, id.image_size);
  return buffer;
}

// The x64 unwind data (i686: the DWARF .eh_frame) of the image as it ships, as
// STACK CFI rows; a reader that has the symbol file needs no copy of the binary
// to walk through it. An i686 image without .eh_frame (not MinGW's) has no rows.
bool AppendCfi(const std::string& file, bool x64, ModuleSymbols* symbols, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) {
    *error = "cannot read " + file;
    return false;
  }
  const std::string data = bytes.str();
  stackwalk::PeFileImage image(data);
  if (!image.ok()) {
    *error = "not a PE image: " + file;
    return false;
  }
  if (!x64) {
    stackwalk::AppendEhFrameCfi(image, 0, image.image_size(), &symbols->cfi, nullptr);
    return true;
  }
  return stackwalk::AppendStackCfi(image, 0, image.image_size(), &symbols->cfi, error);
}

bool WriteToStore(const std::string& store, const ModuleSymbols& symbols, const PeIdentity& identity, bool force,
                  std::string* out, std::string* error) {
  const std::string text = FormatSymbolFile(symbols);
  const std::vector<std::string> paths = StorePaths(symbols.file_name, symbols.code_id, identity.codeview_id);
  // One build's symbol file never gives way to a poorer one of the same identity
  // (a damaged or debug-less copy of that build) unless asked.
  std::string stored;
  for (const std::string& relative : paths) {
    const std::filesystem::path path = std::filesystem::path(store) / relative;
    if (!force && ReadStored(path, &stored) && FunctionCount(stored) > FunctionCount(text)) {
      *error = path.string() + " holds " + std::to_string(FunctionCount(stored)) + " functions, this binary gives " +
               std::to_string(FunctionCount(text)) + ": kept (--force replaces it)";
      return false;
    }
  }
  for (const std::string& relative : paths) {
    const std::filesystem::path path = std::filesystem::path(store) / relative;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      *error = "cannot create " + path.parent_path().string() + ": " + ec.message();
      return false;
    }
    if (!WriteFileReplacing(NativeFileSystem(), FromUtf8(path.string()), text, error)) return false;
    *out += symbols.file_name + " -> " + path.string() + "\n";
  }
  return true;
}

// One FILE: read its debug information first, since stripping removes it;
// the stripped copy replaces FILE only after its symbol file is stored.
bool Process(const std::string& store, const std::string& file, bool strip, bool force, std::string* out,
             std::string* error) {
  std::unique_ptr<PeFile> pe = PeFile::Open(file, error);
  if (!pe) return false;
  ModuleSymbols symbols;
  if (!pe->ReadSymbols(&symbols, error)) return false;

  const std::string temp = file + ".vxsym-strip";
  std::unique_ptr<PeFile> stripped;
  auto fail = [&](std::string why) {
    stripped.reset();
    if (strip) std::remove(temp.c_str());
    *error = std::move(why);
    return false;
  };
  if (strip) {
    if (!StripTo(file, temp, pe->identity().x64, error)) return fail(*error);
    stripped = PeFile::Open(temp, error);
    if (!stripped) return fail("the stripped copy cannot be read: " + *error);
    // The records hold RVAs read before stripping; they stay true only if no code moved.
    const auto before = pe->CodeRanges(), after = stripped->CodeRanges();
    if (before.size() != after.size() ||
        !std::equal(before.begin(), before.end(), after.begin(),
                    [](const AddressRange& a, const AddressRange& b) { return a.rva == b.rva && a.size == b.size; }))
      return fail("stripping moved the code sections; FILE left as it was");
  }
  const PeIdentity& identity = (stripped ? *stripped : *pe).identity();
  if ((!identity.x64 || identity.has_unwind_data) && !AppendCfi(strip ? temp : file, identity.x64, &symbols, error))
    return fail("unwind data: " + *error);
  symbols.arch = identity.x64 ? "x86_64" : "x86";
  symbols.debug_id = DebugIdOf(identity);
  symbols.code_id = stackwalk::CodeId(identity.time_stamp, identity.image_size);
  symbols.file_name = std::filesystem::path(file).filename().string();
  if (!WriteToStore(store, symbols, identity, force, out, error)) return fail(*error);
  if (strip) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) ::chmod(temp.c_str(), st.st_mode & 07777);
    stripped.reset();
    if (!NativeFileSystem().Move(FromUtf8(temp), FromUtf8(file), /*replace=*/true))
      return fail("cannot replace " + file + " with its stripped copy");
  }
  return true;
}

}  // namespace

int RunVxsym(const std::vector<std::string>& args, std::string* out, std::string* err) {
  std::string store;
  bool strip = false, force = false;
  std::vector<std::string> files;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    *out += std::string(kUsage) + kHelp;
    return kVxsymOk;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) {
      store = args[++i];
    } else if (args[i] == "--strip") {
      strip = true;
    } else if (args[i] == "--force") {
      force = true;
    } else if (args[i].rfind("--", 0) == 0) {
      *err += "vxsym: unknown option " + args[i] + "\n" + kUsage;
      return kVxsymUsage;
    } else {
      files.push_back(args[i]);
    }
  }
  if (store.empty() || files.empty()) {
    *err += kUsage;
    return kVxsymUsage;
  }
  int result = kVxsymOk;
  for (const std::string& file : files) {
    std::string error;
    if (!Process(store, file, strip, force, out, &error)) {
      *err += "vxsym: " + file + ": " + error + "\n";
      result = kVxsymFailed;
    }
  }
  return result;
}

}  // namespace vx::symbols
