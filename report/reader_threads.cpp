/*
 * Sets up what each reading thread keeps for itself, and can load symbols early on a side thread.
 * ReaderThreads fixes the number of readers once; callers then use a worker index below size() for
 * options and scratch. SymbolWarmer runs the same read and signature steps as a real run and drops
 * the results.
 */
#include "report/reader_threads.h"

#include <algorithm>

#include "common/ordered_parallel.h"
#include "report/byte_source.h"

namespace vx::report {

ReaderThreads::ReaderThreads(const FileSystem& files, size_t requested, size_t items,
                             const SignatureOptions& options)
    : options_(options) {
  const size_t threads = files.OpensFromThreads() ? WorkerThreads(requested) : 1;
  readers_.resize(std::min(threads, std::max<size_t>(items, 1)));
  // Worker 0 has no symbols of its own and uses those of the options, so only the others need a
  // set.
  for (size_t t = 1; t < readers_.size() && options.symbols; ++t) {
    readers_[t].symbols = options.symbols->ForAnotherThread();
    // Shrinking to one reader also ends the loop.
    if (!readers_[t].symbols) readers_.resize(1);  // symbols bound to one thread: read on one
  }
}

SignatureOptions ReaderThreads::Options(size_t worker) const {
  SignatureOptions own = options_;
  if (readers_[worker].symbols) own.symbols = readers_[worker].symbols.get();
  return own;
}

void ReaderThreads::Trim(size_t worker) {
  ScratchBuffer& scratch = readers_[worker].scratch;
  if (scratch && scratch->capacity() > kKeptScratch) scratch.reset();
}

SymbolWarmer::SymbolWarmer(std::function<std::u16string()> find, FileSystem& files, const AnsiDecoder& decoder,
                           const SignatureOptions& options, size_t requested_threads) {
  if (!options.symbols || !files.OpensFromThreads() || WorkerThreads(requested_threads) < 2) return;
  symbols_ = options.symbols->ForAnotherThread();
  if (!symbols_) return;
  // The thread gets a copy of the options pointing at symbols_, which lives until the destructor
  // has joined. files is captured by reference and must outlive this object.
  SignatureOptions own = options;
  own.symbols = symbols_.get();
  try {
    thread_ = std::thread([find = std::move(find), &files, decoder, own] {
      try {
        const std::u16string path = find();
        std::unique_ptr<FileSource> source = path.empty() ? nullptr : FileSource::Open(files, path);
        Report report;
        std::string reason;
        Signature sig;
        uint32_t when = 0;
        if (source && ReadReport(*source, decoder, &report, &reason, nullptr)) {
          SignatureOf(report, &sig, &when, &reason, own);
        }
      } catch (...) {  // the run reads this report again and meets what stopped it here
      }
    });
  } catch (const std::system_error&) {  // no thread to be had: the run loads them itself
  }
}

SymbolWarmer::~SymbolWarmer() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace vx::report
