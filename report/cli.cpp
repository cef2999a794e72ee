/*
 * Runs the vxreport command line and returns its exit code, with all text gathered in CliOutput.
 * RunVxReport guards RunCommand, which takes the symbol and signature options out of the
 * arguments, turns mail into report names where the build can, and then carries out one command.
 * Show prints a report, Extract writes its entries under safe names through temporary files, and
 * triage collects inputs, groups them and prints one combined result. When show or extract handles
 * several reports, the highest exit code is returned.
 */
#include "report/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "common/folder_walk.h"
#include "common/part_file.h"
#include "common/path_text.h"
#include "common/u16.h"
#include "report/display_text.h"
#include "report/ntfs_upcase.h"
#include "report/progress.h"
#include "report/reader_threads.h"
#include "report/signature.h"
#include "report/store_symbols.h"
#include "triage/outputs.h"
#include "triage/page.h"
#include "triage/descriptions.h"
#include "triage/since.h"
#include "common/zip_names.h"

namespace vx::report {

using triage::AddMailFacts;
using triage::EarlierCounts;
using triage::kNameNotUtf8;
using triage::MailSource;
using triage::ReadEarlierTriage;
using triage::TriageFailure;
using triage::TriageResult;
using triage::Triage;

namespace {

namespace fs = std::filesystem;

// Counted in UTF-8 bytes. Extract adds a number after this cut, so a name of 240 bytes with "
// (12)" behind it comes to 245 and still fits.
constexpr size_t kMaxNameBytes = 240;  // below the 255-byte name limit of common file systems

const char kUsage[] =
    "usage: vxreport show [--symbols STORE]... [--signature-lists FILE]... REPORT.vxc\n"
    "       vxreport extract [--force] REPORT.vxc DIR\n"
    "         (written names are made safe as shown ones are: bidi controls, invisible and control\n"
    "         characters become '_', where the terminal shows them as '?')\n"
    "       vxreport triage [--json | --csv] [--html PAGE] [--since EARLIER.json] [--symbols STORE]...\n"
    "                       [--signature-lists FILE]... DIR_OR_FILE...\n";
// Printed straight after kUsage, hence the indentation in place of a second "usage:". This text
// and kDeskNote appear only when the environment has a mail source; otherwise kNoDeskUsage takes
// their place.
const char kDeskUsage[] =
    "       vxreport triage --store STORE [--json | --csv] [--html PAGE] [--since EARLIER.json] ...\n"
    "       vxreport ingest [--store STORE] [--ca-file FILE] [--symbols STORE]... [--signature-lists FILE]...\n"
    "                       INPUT...\n";
const char kHelpUsage[] = "       vxreport --help\n";
const char kDeskNote[] =
    "A REPORT or INPUT may be mail: an .eml file, an mbox file or a Maildir folder. show and triage\n"
    "print the mail's sender only with --show-senders. VXREPORT_STORE names the default store:\n"
    "a folder (SQLite) or postgresql://[USER@]HOST[:PORT]/DATABASE (password from PGPASSWORD or\n"
    "~/.pgpass, never in the URL). An INPUT of ingest may be an IMAP mailbox,\n"
    "imaps://USER@HOST[:PORT]/MAILBOX (imap:// only when written so), read without changing it;\n"
    "only mails not read before are fetched. The password comes from VXREPORT_IMAP_PASSWORD or\n"
    "~/.netrc, never from the command line; --ca-file FILE names a desk's own certificate\n"
    "authority. Exit codes: 4 a server refused the login or the mailbox, 5 a server could not be\n"
    "reached or dropped the connection (what was read before stays stored).\n";
const char kNoDeskUsage[] =
    "This build of vxreport reads no mail and has no store (ingest, triage --store): the libraries\n"
    "they need do not exist for it.\n";
constexpr uint64_t kMaxListsFileSize = 1u << 20;  // a lists file is a few hundred lines

// Follows the usage when help is asked for. A usage error prints the usage alone.
const char kHelp[] =
    "\n"
    "Reads the report archives (.vxc) that VXCrashReport sends, never extracting to look inside.\n"
    "\n"
    "  show       checks every entry of a report and prints its error log, the crash dump's\n"
    "             summary with the crashing thread's stack and signature, and its registry exports\n"
    "  extract    writes the entries into DIR under safe names; --force replaces plain files\n"
    "  triage     groups many reports (*.vxc, *.vxc.NNNN, *.zip below each folder) by exception\n"
    "             code and signature; --json, --csv or a table; --html PAGE writes a page too;\n"
    "             --since EARLIER.json marks groups new or grown since an earlier --json output\n"
    "\n"
    "  --symbols STORE          a symbol store, STORE/<module>/<id>/<module>.sym as vxsym writes it\n"
    "                           (repeatable; also VXREPORT_SYMBOLS, a path list); modules of the top\n"
    "                           frames without a symbol file there are named\n"
    "  --signature-lists FILE   lines added to the built-in lists that choose a signature's frames\n"
    "                           (repeatable; also VXREPORT_SIGNATURE_LISTS, a path list)\n"
    "VXREPORT_THREADS=N reads reports on N threads (default: one per core).\n"
    "\n"
    "A signature lists file holds one rule a line; blank lines and lines starting with # are left\n"
    "out:\n"
    "  skip PATTERN      a frame that never tells one bug from another: left out\n"
    "  generic PATTERN   a frame many bugs pass through (memcpy, std::*): kept with its caller\n"
    "  runtime MODULE    a run-time or system module (as are those in the Windows folder): its\n"
    "                    frames without a name are passed over\n"
    "The first frame that is neither skipped nor generic ends the signature. PATTERN matches a\n"
    "function name without return type and parameters (\"ns::Widget::draw\"); * stands for any\n"
    "run of characters, ? for one; functions compare exactly, MODULE file names without case.\n"
    "Example:\n"
    "  # our logging helpers end in abort()\n"
    "  skip log_fatal\n"
    "  generic ourlib::checked_*\n"
    "  runtime Qt5Core.dll\n"
    "\n"
    "Exit codes: 0 fine, 1 usage, 2 damaged or unreadable input, 3 (show) no crash dump or a part\n"
    "that cannot be interpreted.\n";


// Compares the part before the first dot, without trailing spaces and without case, so
// "CON.tar.gz" and "nul .txt" both count as devices.
bool IsDeviceName(std::u16string_view name) {
  // Windows opens these as devices whatever the folder or extension.
  std::u16string stem(name.substr(0, name.find(u'.')));
  while (!stem.empty() && stem.back() == u' ') stem.pop_back();
  const std::u16string lower = AsciiLower(stem);
  static const char16_t* const kDevices[] = {u"con", u"prn", u"aux", u"nul", u"conin$", u"conout$"};
  for (const char16_t* d : kDevices) {
    if (lower == d) return true;
  }
  // Exactly one digit may follow, so "COM1" is a device and "com10" is not.
  return lower.size() == 4 && (lower.compare(0, 3, u"com") == 0 || lower.compare(0, 3, u"lpt") == 0) &&
         lower[3] >= u'0' && lower[3] <= u'9';
}

// Both slashes are refused as well, which flattens an entry's folders into one file name:
// "logs/a.txt" becomes "logs_a.txt".
bool IsRefused(char16_t c) {
  return c < 0x20 || c == 0x7F || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' ||
         c == u'*' || c == u'\\' || c == u'/';
}

// Whether anything (a file, a folder, a link even if dangling) has this name.
bool Taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The status is that of the link itself, so a link to a plain file gives false and --force does
// not replace it. An error gives false too.
bool IsRegularNoLink(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool IsReportName(std::u16string_view path) {
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
  // path.
  const std::u16string_view name = FileNameOfPath(path.substr(path.find_last_of(u'/') + 1));
  // The last ".vxc" decides (Main.vxc and its backups Main.vxc.0001 ...); only
  // a name without one may be a .zip.
  size_t at = std::u16string_view::npos;
  // Shortens the name from its end until ".vxc" closes it. For "Main.vxc.0001" this stops at end 8
  // with at 4, and the rest ".0001" is a dot and four digits, so it is a report. "Main.vxc.zip"
  // leaves ".zip" and is not.
  for (size_t end = name.size(); end >= 4 && at == std::u16string_view::npos; --end) {
    if (EndsWithAsciiNoCase(name.substr(0, end), u".vxc")) at = end - 4;
  }
  if (at == std::u16string_view::npos) return name.size() > 4 && EndsWithAsciiNoCase(name, u".zip");
  const std::u16string_view rest = name.substr(at + 4);
  return rest.empty() || (rest.size() == 5 && rest[0] == u'.' &&
                          std::all_of(rest.begin() + 1, rest.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }));
}

// Symbol stores and signature lists from the options and the environment.
struct StackSetup {
  // Null when no store was named; the options then carry a null pointer and the callers skip the
  // list of problems.
  std::unique_ptr<StoreSymbols> symbols;
  SignatureLists lists = DefaultSignatureLists();
  // Hands out pointers into this object, so it has to stay in place for as long as the options are
  // in use.
  SignatureOptions Options() { return SignatureOptions{symbols.get(), &lists}; }
};

// Takes --symbols and --signature-lists (each with its value) out of args. False
// with a message when a value is missing or a lists file cannot be read.
bool TakeStackOptions(std::vector<std::u16string>* args, const CliEnvironment& env, FileSystem& files,
                      StackSetup* setup, CliOutput* o) {
  std::vector<std::u16string> roots, lists, rest;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::u16string& a = (*args)[i];
    if (a == u"--symbols" || a == u"--signature-lists") {
      // Only an option at the very end lacks a value. Otherwise the next argument is taken as the
      // value, whatever it looks like.
      if (i + 1 == args->size()) {
        o->err += "vxreport: " + ToUtf8(a) + " needs a value\n";
        return false;
      }
      (a == u"--symbols" ? roots : lists).push_back((*args)[++i]);
    } else {
      rest.push_back(a);
    }
  }
  // Entries from the environment go behind those of the command line, so the command line's come
  // first in both lists.
  roots.insert(roots.end(), env.symbol_roots.begin(), env.symbol_roots.end());
  lists.insert(lists.end(), env.signature_lists.begin(), env.signature_lists.end());
  if (!roots.empty()) setup->symbols = std::make_unique<StoreSymbols>(std::move(roots));
  for (const std::u16string& path : lists) {
    std::unique_ptr<FileSource> source = FileSource::Open(files, path);
    std::string text, error;
    if (source && source->size() <= kMaxListsFileSize) {
      text.resize(static_cast<size_t>(source->size()));
      if (!source->ReadAt(0, text.data(), text.size())) source.reset();
    }
    if (!source) {
      o->err += "vxreport: " + DisplayText(path) + ": cannot read the signature lists\n";
      return false;
    }
    // Rules are added to the lists already in setup, which begin with the built-in ones, so
    // several files build on each other.
    if (!AddSignatureLists(text, &setup->lists, &error)) {
      o->err += "vxreport: " + DisplayText(path) + ": " + DisplayText(FromUtf8(error)) + "\n";  // quotes the line
      return false;
    }
  }
  *args = std::move(rest);
  return true;
}

int Show(const std::u16string& path, FileSystem& files, const AnsiDecoder& decoder, StackSetup& setup,
         CliOutput* o) {
  std::unique_ptr<FileSource> source = FileSource::Open(files, path);
  if (!source) {
    o->err += "vxreport: " + DisplayText(path) + ": cannot open\n";
    return kExitDamaged;
  }
  Report report;
  std::string error;
  if (!ReadReport(*source, decoder, &report, &error)) {
    o->err += "vxreport: " + DisplayText(path) + ": " + error + "\n";
    return kExitDamaged;
  }
  // The text is printed before the entries are judged, so a report with damaged entries still
  // shows what could be read.
  o->out += ShowText(path, report, setup.Options());
  if (setup.symbols) {
    for (const std::string& p : setup.symbols->problems()) o->err += "vxreport: " + p + "\n";
  }
  // Damaged entries are judged before missing or unreadable parts, so a report with both faults
  // returns the code for damage and lists each entry's error.
  if (!report.EntriesIntact()) {
    for (const EntryReport& e : report.entries) {
      if (!e.error.empty()) o->err += "vxreport: " + DisplayText(path) + ": " + e.error + "\n";
    }
    return kExitDamaged;
  }
  // Being readable takes at least one dump and no error in any dump or registry export. A report
  // without registry exports passes.
  bool readable = !report.dumps.empty();
  for (const DumpReport& d : report.dumps) readable = readable && d.error.empty();
  for (const RegistryReport& r : report.registry) readable = readable && r.error.empty();
  if (!readable) {
    o->err += "vxreport: " + DisplayText(path) + ": " +
              (report.dumps.empty() ? "no crash dump in the report" : "a part of the report cannot be read") + "\n";
    return kExitUnreadable;
  }
  return kExitOk;
}

int Extract(const std::u16string& path, const std::u16string& dir, bool force, FileSystem& files,
            const AnsiDecoder& decoder, CliOutput* o) {
  const std::string where = "vxreport: " + DisplayText(path) + ": ";
  std::unique_ptr<FileSource> source = FileSource::Open(files, path);
  if (!source) {
    o->err += where + "cannot open\n";
    return kExitDamaged;
  }
  ZipReader zip(*source, decoder);
  std::string error;
  if (!zip.Open(&error)) {
    o->err += where + error + "\n";
    return kExitDamaged;
  }
  const fs::path folder(dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The result of create_directories is not used; what counts is that a folder is there
  // afterwards, whether new or old. The archive was opened before this, so an unreadable one
  // creates no folder.
  if (!fs::is_directory(folder, ec)) {
    o->err += "vxreport: " + DisplayText(dir) + ": cannot create the folder\n";
    return kExitDamaged;
  }
  int result = kExitOk;
  // Folded names keep "Log.txt" and "log.txt" apart on disk, where NTFS would treat them as one
  // file.
  std::set<std::u16string> used;                   // folded as NTFS compares names
  std::map<std::u16string, size_t> next_number;  // folded base name -> the next " (n)" to try
  size_t number = 0;
  for (const ZipEntry& entry : zip.entries()) {
    ++number;
    std::u16string name = SafeFileName(entry.name);
    // The number is the entry's place in the archive, counted from 1, so a third entry without a
    // usable name becomes "entry-3".
    if (name.empty()) name = u"entry-" + Ascii(std::to_string(number));
    // Two entries of one name (the archive allows it) land side by side. Each base
    // name keeps its next number, so the k-th copy does not try k names first.
    if (used.count(NtfsUpper(name))) {
      // An entry without a usable name can collide too: if the first entry is called "entry-2" and
      // the second has no name, the second becomes "entry (2)".
      const std::u16string base = SafeFileName(entry.name).empty() ? u"entry" : SafeFileName(entry.name);
      // try_emplace starts a base name at 2 and leaves a running count alone. Three entries
      // "log.txt" become "log.txt", "log.txt (2)" and "log.txt (3)". The loop also steps over a
      // number that another entry already uses as its own name.
      size_t& n = next_number.try_emplace(NtfsUpper(base), 2).first->second;
      do {
        name = base + u" (" + Ascii(std::to_string(n++)) + u")";
      } while (used.count(NtfsUpper(name)));
    }
    // The name is taken before anything is written, so an entry that fails or is skipped still
    // holds it and later names do not depend on the outcome.
    used.insert(NtfsUpper(name));
    const fs::path target = folder / fs::path(name);
    const std::string shown = DisplayText(entry.name) + (name == entry.name ? "" : " as " + DisplayText(name));
    // Refuses this entry only. The loop goes on with the others, and the exit code remembers the
    // failure.
    if (Taken(target) && (!force || !IsRegularNoLink(target))) {
      o->err += where + shown + ": " + DisplayText(target.u16string()) +
                (force ? " exists and is not a plain file\n" : " exists (--force replaces it)\n");
      result = kExitDamaged;
      continue;
    }
    // The entry is written under a temporary name and moved into place only when
    // complete and checked, so a damaged entry or a full disk never costs a file.
    const std::u16string target_text = target.u16string();
    std::u16string part;
    std::unique_ptr<FileWriter> writer = CreatePartFile(files, target_text, &part);
    if (!writer) {
      o->err += where + shown + ": cannot write " + DisplayText(part) + "\n";
      result = kExitDamaged;
      continue;
    }
    bool write_failed = false;
    // Returning false from the callback stops the reading once a write fails. The flag is kept
    // apart from the result of ReadEntry so that a full disk is not reported as a damaged entry.
    const bool read = zip.ReadEntry(
        entry,
        [&](const uint8_t* p, size_t n) {
          write_failed = !writer->Write(p, n);
          return !write_failed;
        },
        &error);
    // Close stands first in the expression so that it runs even after a failed write. Its own
    // failure counts as a write error, since data may reach the disk only then.
    write_failed = !writer->Close() || write_failed;
    // The writer is gone before the part file is moved or removed, because Windows can refuse
    // either while the file is open.
    writer.reset();
    std::string fault;
    // The checks go from the write to the read to the move, so Move runs only for an entry that
    // was fully read and written.
    if (write_failed) {
      fault = shown + ": cannot write " + DisplayText(part);
    } else if (!read) {
      fault = error;
    } else if (!files.Move(part, target_text, force)) {
      fault = shown + ": " + DisplayText(target_text) + " appeared meanwhile or cannot be replaced";
    }
    if (!fault.empty()) {
      // Whatever went wrong, the temporary file is dropped.
      files.Remove(part);
      o->err += where + fault + "\n";
      result = kExitDamaged;
      continue;
    }
    o->out += shown + " -> " + DisplayText(target_text) + "\n";
  }
  return result;
}

// The first report a listing of args meets (a folder's in the order of its
// entries, not of their names), or "".
std::u16string FirstReportUnder(const std::vector<std::u16string>& args) {
  // Gives the symbol warmer a report to start from before the full listing is done. A plain
  // argument is judged by its name alone, without a look at whether it exists.
  for (const std::u16string& arg : args) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(arg), ec)) {
      if (IsReportName(arg)) return arg;
      continue;
    }
    std::u16string first;
    std::string error;
    // The walk ends as soon as first is filled. Its error is not reported here, because
    // CollectInputs lists the same folders and reports it.
    WalkFolder(fs::path(arg), [&first](const FolderEntry& e) {
      std::u16string name;
      if (e.regular && PathText(e.path, &name) && IsReportName(name)) first = std::move(name);
      return first.empty();
    }, &error);
    if (!first.empty()) return first;
  }
  return std::u16string();
}

}  // namespace

// Folders contribute only files with report names, while a file named directly is accepted under
// any name. Missing arguments are counted apart, since they decide triage's exit code but do not
// stop the run.
void CollectInputs(const std::vector<std::u16string>& args, std::vector<std::u16string>* files,
                   std::vector<TriageFailure>* unreadable, CliOutput* o, size_t* missing) {
  for (const std::u16string& arg : args) {
    const fs::path p(arg);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<std::u16string> found;
      std::string error;
      const bool listed = WalkFolder(p, [&](const FolderEntry& e) {
        if (!e.regular) return true;
        std::u16string name;
        // A name that cannot be converted is still tested as a report name, using the text
        // PathText left in it. It then goes to unreadable, so the file shows up as a failure and
        // is not silently dropped.
        const bool text = PathText(e.path, &name);
        if (!IsReportName(name)) return true;
        if (text) found.push_back(std::move(name));
        else unreadable->push_back({std::move(name), kNameNotUtf8});
        return true;
      }, &error);
      // Files found before the listing stopped are still used.
      if (!listed) o->err += "vxreport: " + DisplayText(arg) + ": listing stopped: " + error + "\n";
      // The order of the code units, as operator< gives it; the paths share the
      // folder's prefix, which is passed over eight bytes at a time.
      std::sort(found.begin(), found.end(), [](const std::u16string& a, const std::u16string& b) {
        // Four units are eight bytes. memcmp is only asked whether they are equal, so byte order
        // plays no part, and the single steps then find the first unit that differs. "dir/a" and
        // "dir/b" skip "dir/" at once and differ at index 4.
        const size_t n = std::min(a.size(), b.size());
        size_t i = 0;
        while (i + 4 <= n && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 4;
        while (i < n && a[i] == b[i]) ++i;
        // When one path is the beginning of the other, the shorter comes first.
        return i < n ? a[i] < b[i] : a.size() < b.size();
      });
      files->insert(files->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    } else if (fs::exists(p, ec)) {
      files->push_back(arg);
    } else {
      o->err += "vxreport: " + DisplayText(arg) + ": no such file or folder\n";
      ++*missing;
    }
  }
}

// Turns an archive's entry name into one file name without folders. The result is empty when
// nothing usable is left, and the caller has to supply a name then.
std::u16string SafeFileName(std::u16string_view entry_name) {
  // No drive, "." or ".." segments; '/' between the rest. What a terminal would
  // show as '?' (bidi controls, invisible characters) is no part of a written name either.
  std::u16string name = ReplaceHidden(ZipSafeEntryName(entry_name), u'_');
  for (char16_t& c : name) {
    if (IsRefused(c)) c = u'_';
  }
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
  // Checked after the trailing dots and spaces are gone, as they could hide a device name.
  // "con.txt" becomes "_con.txt".
  if (!name.empty() && IsDeviceName(name)) name.insert(0, u"_");
  // The limit is in UTF-8 bytes while the name is cut by UTF-16 units, so the length is measured
  // again after each cut. A cut may leave a dot or space at the end, which is why the trimming is
  // repeated below.
  while (ToUtf8(name).size() > kMaxNameBytes) {
    name.pop_back();
    // Removing the second half of a surrogate pair takes the first half along, so no half
    // character is left.
    if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();
  }
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
  return name;
}

// Empty parts are left out: "a;;b;" split at ';' gives "a" and "b", and an empty text gives no
// parts.
std::vector<std::u16string> SplitPathList(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string> parts;
  while (!text.empty()) {
    const size_t end = text.find(separator);
    if (end != 0) parts.emplace_back(text.substr(0, end));
    if (end == std::u16string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// Returns 0 for any text that is not a number from 1 to 1024, including an empty one.
size_t ThreadsSetting(std::u16string_view text) {
  constexpr size_t kMost = 1024;
  size_t n = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;
    n = n * 10 + static_cast<size_t>(c - u'0');
    // Tested after each digit, so n never grows past 10249 and a long row of digits cannot
    // overflow. "1025" goes through 102 to 1025 and is refused.
    if (n > kMost) return 0;
  }
  return n;
}

namespace {

// Each command returns from its own block once its operands fit. Whatever matches no block, such
// as an unknown command or a wrong number of operands, reaches the usage message at the end.
int RunCommand(const std::vector<std::u16string>& args, FileSystem& files, const AnsiDecoder& decoder,
               CliOutput* o, const CliEnvironment& environment) {
  // The mail and store commands are named where the build has them; else the usage says they are left out.
  const std::string usage = std::string(kUsage) + (environment.mail ? kDeskUsage : "") + kHelpUsage +
                            (environment.mail ? kDeskNote : kNoDeskUsage);
  if (args.empty()) {
    o->err += usage;
    return kExitUsage;
  }
  const std::u16string& command = args[0];
  // Help that was asked for goes to the normal output with exit code 0, while the same usage after
  // a mistake goes to the error output.
  if (args.size() == 1 && (command == u"--help" || command == u"-h" || command == u"help")) {
    o->out += usage + kHelp;
    return kExitOk;
  }
  StackSetup setup;
  std::vector<std::u16string> operands(args.begin() + 1, args.end());
  // extract is left out because it reads neither stacks nor symbols. It takes its operands from
  // args directly.
  if ((command == u"show" || command == u"triage" || command == u"ingest") &&
      !TakeStackOptions(&operands, environment, files, &setup, o)) {
    return kExitUsage;
  }
  // Mail: each report attached becomes a name of its own, read through the mail's file layer.
  MailSource* mail = environment.mail;
  // Plain files are read through the mail's file layer as well when there is one, so it has to
  // serve ordinary paths too.
  FileSystem& reader = mail ? mail->Files() : files;
  std::vector<TriageFailure> mail_failures;
  const auto senders = std::find(operands.begin(), operands.end(), u"--show-senders");
  // Decided before the erase below, which invalidates the iterator.
  const bool show_senders = senders != operands.end();
  if (show_senders && command != u"extract") operands.erase(senders);
  // Without a store source ingest matches no further block and ends with the usage. Its other
  // options, such as --store, are still among the operands for Ingest to read.
  if (command == u"ingest" && environment.store_source) {
    return environment.store_source->Ingest(operands, environment, decoder, setup.Options(), o);
  }
  if (command == u"show" && operands.size() == 1) {
    std::vector<std::u16string> reports;
    if (mail) mail->Expand(&operands, &reports, &mail_failures);
    // A mail that failed sets the code for damage at the outset, but the reports that were found
    // are still shown.
    int code = mail_failures.empty() ? kExitOk : kExitDamaged;
    for (const TriageFailure& f : mail_failures) o->err += "vxreport: " + DisplayText(f.path) + ": " + f.reason + "\n";
    // Operands that Expand left in place are shown ahead of the reports found in mail.
    reports.insert(reports.begin(), operands.begin(), operands.end());
    for (const std::u16string& report : reports) {
      if (mail && mail->Facts(report)) o->out += MailFactsText(*mail->Facts(report), show_senders);
      // By the exit codes in the help text, reports ending with 0, 3 and 2 make the whole command
      // return 3.
      code = std::max(code, Show(report, reader, decoder, setup, o));
    }
    return code;
  }
  if (command == u"extract") {
    std::vector<std::u16string> rest;
    bool force = false;
    // --force may stand anywhere after the command; exactly two other arguments must remain.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == u"--force") force = true;
      else rest.push_back(args[i]);
    }
    if (rest.size() == 2) {
      std::vector<std::u16string> from = {rest[0]}, reports;
      if (mail) mail->Expand(&from, &reports, &mail_failures);
      // With no report from mail and no mail failure the operand is a plain archive, read through
      // the ordinary file layer.
      if (reports.empty() && mail_failures.empty()) return Extract(rest[0], rest[1], force, files, decoder, o);
      int code = mail_failures.empty() ? kExitOk : kExitDamaged;
      for (const TriageFailure& f : mail_failures) o->err += "vxreport: " + DisplayText(f.path) + ": " + f.reason + "\n";
      // The reports of several mails land in a folder each, named after the report's own name.
      for (const std::u16string& report : reports) {
        // A single report goes straight into DIR. With several, each gets a subfolder, whose name
        // passes through SafeFileName because it came out of a mail.
        const std::u16string dir = reports.size() == 1 ? rest[1] : (fs::path(rest[1]) /
                                   fs::path(SafeFileName(fs::path(report).filename().u16string()))).u16string();
        code = std::max(code, Extract(report, dir, force, reader, decoder, o));
      }
      return code;
    }
  }
  if (command == u"triage") {
    enum { kTable, kJson, kCsv } format = kTable;
    std::vector<std::u16string> paths;
    std::u16string page, since, store;
    for (size_t i = 0; i < operands.size(); ++i) {
      // An option that lacks its value, and --store in a build without a store, fall through to
      // the paths and are treated as inputs. If both --json and --csv are given, the later one
      // counts.
      if (operands[i] == u"--html" && i + 1 < operands.size()) page = operands[++i];
      else if (operands[i] == u"--since" && i + 1 < operands.size()) since = operands[++i];
      else if (operands[i] == u"--store" && i + 1 < operands.size() && environment.store_source) store = operands[++i];
      else if (operands[i] == u"--json") format = kJson;
      else if (operands[i] == u"--csv") format = kCsv;
      else paths.push_back(operands[i]);
    }
    if (!paths.empty() || !store.empty()) {
      // The earlier run is read first: a wrong file stops the run before its minutes of reading.
      EarlierCounts earlier;
      std::string error;
      if (!since.empty() && !ReadEarlierTriage(files, since, &earlier, &error)) {
        o->err += "vxreport: " + error + "\n";
        return kExitDamaged;
      }
      std::vector<std::u16string> inputs, reports;
      std::vector<TriageFailure> unreadable;
      size_t missing = 0;
      std::optional<SymbolWarmer> warmer;
      if (store.empty()) {
        // The callback holds its own copy of paths, because Expand below is handed the list to
        // change. The warmer stays alive until the end of this block and so covers the Triage
        // call.
        warmer.emplace([paths] { return FirstReportUnder(paths); }, reader, decoder, setup.Options(),
                       environment.threads);
      }
      if (mail) mail->Expand(&paths, &reports, &mail_failures);
      CollectInputs(paths, &inputs, &unreadable, o, &missing);
      // Reports from mail follow the files and keep the order Expand gave them.
      inputs.insert(inputs.end(), reports.begin(), reports.end());
      TriageResult result;
      if (!store.empty() && !paths.empty()) {
        o->err += "vxreport: triage reads either a store or files and folders, not both\n";
        return kExitUsage;
      }
      if (!store.empty()) {
        const int code = environment.store_source->Triage(store, setup.Options(), &result, &error);
        if (code != kExitOk) {
          o->err += "vxreport: " + error + "\n";
          return code;
        }
      }
      if (store.empty()) result = Triage(inputs, reader, decoder, o->progress, setup.Options(), environment.threads);
      // Files whose names could not be converted were never passed to Triage, so they are added to
      // both the total and the failures.
      result.reports += unreadable.size();
      result.failures.insert(result.failures.end(), unreadable.begin(), unreadable.end());
      if (mail) AddMailFacts(*mail, std::move(mail_failures), &result);
      result.show_senders = show_senders;
      // Marked before any output is made, so the table, JSON, CSV and the page all show the
      // changes.
      if (!since.empty()) MarkChanges(earlier, &result);
      if (setup.symbols) {
        for (const std::string& p : setup.symbols->problems()) o->err += "vxreport: " + p + "\n";
      }
      o->out += format == kJson ? TriageJson(result) : format == kCsv ? TriageCsv(result) : TriageTable(result);
      // The page is written last. If that fails, the result is already in o->out and is kept.
      if (!page.empty() && !WriteTriagePage(files, page, result, &error)) {
        o->err += "vxreport: " + error + "\n";
        return kExitDamaged;
      }
      // A missing input gives the usage code although the other inputs were reported. Reports that
      // could not be read are part of the result and do not change the code.
      return missing ? kExitUsage : kExitOk;
    }
  }
  o->err += usage;
  return kExitUsage;
}

}  // namespace

int RunVxReport(const std::vector<std::u16string>& args, FileSystem& files, const AnsiDecoder& decoder,
                CliOutput* o, const CliEnvironment& environment) {
  // No fault ends a run without a word: what escapes a command (a library's
  // exception over a name from outside, memory running out) is named, and the
  // output so far is kept.
  try {
    return RunCommand(args, files, decoder, o, environment);
  } catch (const std::exception& e) {
    // The exception's text may quote a name from outside, so it goes through DisplayText like
    // other foreign text.
    o->err += "vxreport: stopped: " + DisplayText(FromUtf8(e.what())) + "\n";
  } catch (...) {
    o->err += "vxreport: stopped by an unknown fault\n";
  }
  // Both handlers end here, so a stopped run returns the code for damaged input.
  return kExitDamaged;
}

}  // namespace vx::report
