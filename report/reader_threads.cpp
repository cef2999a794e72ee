#include "report/reader_threads.h"

#include <algorithm>

#include "common/ordered_parallel.h"

namespace vx::report {

ReaderThreads::ReaderThreads(const FileSystem& files, size_t requested, size_t items,
                             const SignatureOptions& options)
    : options_(options) {
  const size_t threads = files.OpensFromThreads() ? WorkerThreads(requested) : 1;
  readers_.resize(std::min(threads, std::max<size_t>(items, 1)));
  for (size_t t = 1; t < readers_.size() && options.symbols; ++t) {
    readers_[t].symbols = options.symbols->ForAnotherThread();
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

}  // namespace vx::report
