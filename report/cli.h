// The vxreport command line, shared by the native and the Windows program:
//   vxreport show [--symbols STORE]... [--signature-lists FILE]... REPORT.vxc
//   vxreport extract [--force] REPORT.vxc DIR
//   vxreport triage [--json | --csv] [--html PAGE] [--since EARLIER.json] [--symbols STORE]...
//                   [--signature-lists FILE]... DIR_OR_FILE...
//   vxreport triage --store STORE [outputs and options as above] [--show-senders]
//   vxreport ingest [--store STORE] [--symbols STORE]... INPUT...
//   vxreport --help
// Mail (.eml, mbox, Maildir) is taken wherever a report is, in builds that read mail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "report/report.h"
#include "triage/triage.h"

namespace vx::report {

// Exit codes.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitDamaged = 2,      // the archive or an entry is damaged, or it cannot be read; extract: an entry left out
  kExitUnreadable = 3,   // show: entries intact, but no crash dump or a part could not be interpreted
  kExitRefused = 4,      // a server refused the login or the mailbox: running again will not help
  kExitServer = 5,       // a server could not be reached or dropped the connection: try again later
};

struct CliOutput {
  std::string out;  // UTF-8 text for standard output
  std::string err;  // UTF-8 text for standard error, one line per fault
  // Writes progress to standard error at once; set only when it is a terminal.
  std::function<void(const std::string&)> progress;
};

// What the environment adds to the options: VXREPORT_SYMBOLS (symbol stores) and
// VXREPORT_SIGNATURE_LISTS (lists files), path lists split by the entry program.
class StoreSource;
struct CliEnvironment {
  std::vector<std::u16string> symbol_roots;
  std::vector<std::u16string> signature_lists;
  std::u16string store;  // VXREPORT_STORE: the store that ingest and triage --store use by default
  size_t threads = 0;    // VXREPORT_THREADS: threads that read reports; 0: one per core
  // Mail reading and the store, where the build has them (null: the usage says they are left out).
  triage::MailSource* mail = nullptr;
  StoreSource* store_source = nullptr;
};
// The parts of a path list; empty parts are left out. The entry programs split
// at ';' on Windows and ':' elsewhere.
std::vector<std::u16string> SplitPathList(std::u16string_view text, char16_t separator);
// VXREPORT_THREADS: a count from 1 to 1024; 0 (one thread per core) for anything else.
size_t ThreadsSetting(std::u16string_view text);

// Runs one command (args without the program name) with the platform's file layer.
int RunVxReport(const std::vector<std::u16string>& args, FileSystem& fs, const AnsiDecoder& decoder,
                CliOutput* output, const CliEnvironment& environment = {});

// A name under which an entry can be written inside the target folder whatever
// the stored name holds: one file name, no separators, no "." or "..", no drive,
// no characters Windows refuses, no device name, at most 240 bytes in UTF-8;
// what the display function hides becomes '_'. Empty when nothing usable is left.
std::u16string SafeFileName(std::u16string_view entry_name);

// The report files of the operands: each folder walked for *.vxc, *.vxc.NNNN
// and *.zip (sorted), each file as it is; an operand that does not exist is
// said on o->err and counted in missing; a report whose file name is not
// UTF-8 lands in unreadable with the reason.
void CollectInputs(const std::vector<std::u16string>& operands, std::vector<std::u16string>* files,
                   std::vector<triage::TriageFailure>* unreadable, CliOutput* o, size_t* missing);



// The desk's store of reports, where the build has one.
class StoreSource {
 public:
  virtual ~StoreSource() = default;
  // vxreport ingest: operands without the command.
  virtual int Ingest(const std::vector<std::u16string>& operands, const CliEnvironment& environment,
                     const AnsiDecoder& decoder, const SignatureOptions& options, CliOutput* o) = 0;
  // The stored reports grouped as Triage groups archives: kExitOk, or the exit
  // code with a reason when the store cannot be read (kExitServer: a server's).
  virtual int Triage(const std::u16string& store, const SignatureOptions& options, triage::TriageResult* result,
                     std::string* error) = 0;
};


}  // namespace vx::report
