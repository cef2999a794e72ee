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
#include "symbols/pdb_symbols.h"
#include "symbols/pe_symbols.h"
#include "symbols/strip_tool.h"
#include "symbols/symbol_file.h"
#include "symbols/symbol_store.h"

namespace vx::symbols {
namespace {

constexpr char kUsage[] =
    "usage: vxsym --out STORE [--strip] [--force] FILE...\n"
    "       vxsym --out STORE [--strip] [--force] --pdb PDB FILE\n";
constexpr char kHelp[] =
    "Writes the symbol file of each PE binary (x64 or i686, built with -g) into STORE as\n"
    "STORE/<module>/<id>/<module>.sym, Breakpad's text format. The debug information is the\n"
    "binary's DWARF, or for a binary whose CodeView record names a PDB (Microsoft's compiler,\n"
    "clang-cl, lld /debug), that PDB: looked for at the path the record names, then beside\n"
    "FILE. A PDB whose GUID and age differ from the record's belongs to another build and is\n"
    "refused (nothing is written). Such a module's file is also stored as\n"
    "STORE/<pdb>/<debug id>/<pdb without .pdb>.sym, where Breakpad's tools look.\n"
    "  --pdb    reads FILE's symbols from PDB (only with one FILE; it must still match)\n"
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
  const std::vector<std::string> paths =
      StorePaths(symbols.file_name, symbols.code_id, identity.codeview_id, symbols.debug_file);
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

// The PDB that belongs to pe, opened in *found (its path in *found_path): the
// one given, else the one its CodeView record names where the record says,
// then beside FILE. False when a PDB was found but none of this build, or when
// none was found and the binary has no DWARF to fall back on; true with *found
// null when that DWARF serves.
bool FindPdb(const std::string& file, const PeFile& pe, const std::string& given, std::unique_ptr<PdbFile>* found,
             std::string* found_path, std::string* error) {
  const PeIdentity& id = pe.identity();
  std::vector<std::string> candidates;
  if (!given.empty()) {
    candidates.push_back(given);
  } else {
    // A relative recorded path (lld /pdbaltpath:%_PDB%) meant the build's folder, not this one.
    if (std::filesystem::path(id.pdb_path).is_absolute()) candidates.push_back(id.pdb_path);
    const std::string name = stackwalk::StoreName(id.pdb_path);
    if (!name.empty()) candidates.push_back((std::filesystem::path(file).parent_path() / name).string());
  }
  std::string tried, refused;
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    // Only regular files: the recorded path comes with the binary, and a FIFO or a device must not hold the run.
    if (candidate.empty() || !std::filesystem::is_regular_file(candidate, ec)) {
      tried += (tried.empty() ? "" : ", ") + candidate;
      continue;
    }
    std::string why;
    std::unique_ptr<PdbFile> pdb = PdbFile::Open(candidate, &why);
    if (!pdb) {
      refused += "; " + candidate + " cannot be read: " + why;
    } else if (pdb->debug_id() != id.codeview_id) {
      refused += "; " + candidate + " is of another build (its id " + pdb->debug_id() + ", the binary's " +
                 id.codeview_id + ")";
    } else {
      *found = std::move(pdb);
      *found_path = candidate;
      return true;
    }
  }
  if (!refused.empty()) {
    *error = "no PDB of this build" + refused + ": nothing written";
    return false;
  }
  if (!given.empty() || !id.has_dwarf) {
    *error = "its PDB " + id.pdb_path + " was not found" + (tried.empty() ? "" : " (looked at " + tried + ")") +
             "; give it with --pdb FILE";
    return false;
  }
  return true;
}

// Reads FILE's records: from its PDB when it names one (or one is given) and
// that PDB describes its functions, else from the binary's own DWARF.
bool ReadModuleSymbols(const std::string& file, const PeFile& pe, const std::string& given, ModuleSymbols* symbols,
                       std::string* error) {
  const PeIdentity& id = pe.identity();
  if (given.empty() && id.pdb_path.empty()) return pe.ReadSymbols(symbols, error);
  if (id.codeview_id.empty()) {
    *error = "the binary has no CodeView record to match a PDB against";
    return false;
  }
  std::unique_ptr<PdbFile> pdb;
  std::string pdb_path;
  if (!FindPdb(file, pe, given, &pdb, &pdb_path, error)) return false;
  symbols->debug_file = stackwalk::StoreName(id.pdb_path.empty() ? pdb_path : id.pdb_path);
  if (symbols->debug_file.empty()) {
    *error = "the CodeView record names no usable PDB file name: " + id.pdb_path;
    return false;
  }
  if (!pdb) return pe.ReadSymbols(symbols, error);
  if (!pdb->ReadSymbols(pe.CodeRanges(), symbols, error)) {
    *error = pdb_path + ": " + *error;
    return false;
  }
  // GNU ld's --pdb writes public symbols only; the binary's DWARF then knows more.
  if (symbols->functions.empty() && id.has_dwarf) {
    ModuleSymbols dwarf;
    dwarf.debug_file = symbols->debug_file;
    if (!pe.ReadSymbols(&dwarf, error)) return false;
    *symbols = std::move(dwarf);
  }
  return true;
}

// One FILE: read its debug information first, since stripping removes it;
// the stripped copy replaces FILE only after its symbol file is stored.
bool Process(const std::string& store, const std::string& file, const std::string& pdb, bool strip, bool force,
             std::string* out, std::string* error) {
  std::unique_ptr<PeFile> pe = PeFile::Open(file, error);
  if (!pe) return false;
  ModuleSymbols symbols;
  if (!ReadModuleSymbols(file, *pe, pdb, &symbols, error)) return false;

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
  std::string store, pdb;
  bool strip = false, force = false;
  std::vector<std::string> files;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    *out += std::string(kUsage) + kHelp;
    return kVxsymOk;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) {
      store = args[++i];
    } else if (args[i] == "--pdb" && i + 1 < args.size()) {
      pdb = args[++i];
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
  if (store.empty() || files.empty() || (!pdb.empty() && files.size() != 1)) {
    *err += kUsage;
    return kVxsymUsage;
  }
  int result = kVxsymOk;
  for (const std::string& file : files) {
    std::string error;
    if (!Process(store, file, pdb, strip, force, out, &error)) {
      *err += "vxsym: " + file + ": " + error + "\n";
      result = kVxsymFailed;
    }
  }
  return result;
}

}  // namespace vx::symbols
