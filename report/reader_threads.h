// The threads that read reports side by side (triage of files, ingest): how
// many there may be, and what each keeps of its own from report to report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "report/dump_stack.h"
#include "report/report.h"

namespace vx::report {

// A reader keeps a scratch buffer up to this size between reports.
constexpr size_t kKeptScratch = 16u << 20;

class ReaderThreads {
 public:
  // requested: 0 for one thread per core. One thread where the file layer or
  // the symbols cannot be used from several, and never more than items.
  ReaderThreads(const FileSystem& files, size_t requested, size_t items, const SignatureOptions& options);

  size_t size() const { return readers_.size(); }
  // The options as thread `worker` uses them: with its own symbols.
  SignatureOptions Options(size_t worker) const;
  // The buffer thread `worker` reads dumps into, kept between its reports.
  ScratchBuffer* Scratch(size_t worker) { return &readers_[worker].scratch; }
  // After a report: one huge dump must not keep its memory for the rest of the run.
  void Trim(size_t worker);

 private:
  struct Reader {
    ScratchBuffer scratch;
    std::unique_ptr<FrameSymbols> symbols;  // null: the options' own
  };
  SignatureOptions options_;
  std::vector<Reader> readers_;
};

// Reads one report aside, on a thread of its own, while the run still lists its
// inputs: the symbol files it names load meanwhile. Otherwise the run's first
// reports all wait for that load (one thread parsing, the others waiting for
// it) after the listing, when every core could read. What it reads is thrown
// away. Does nothing where the run reads on one thread. Joined when destroyed.
class SymbolWarmer {
 public:
  // find: the path of a report the run will read, or "" (called on the thread).
  SymbolWarmer(std::function<std::u16string()> find, FileSystem& files, const AnsiDecoder& decoder,
               const SignatureOptions& options, size_t requested_threads);
  ~SymbolWarmer();
  SymbolWarmer(const SymbolWarmer&) = delete;
  SymbolWarmer& operator=(const SymbolWarmer&) = delete;

 private:
  std::unique_ptr<FrameSymbols> symbols_;
  std::thread thread_;
};

}  // namespace vx::report
