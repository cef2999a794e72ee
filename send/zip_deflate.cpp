#include "send/zip_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kWindow = 32 * 1024;  // Deflate's largest match distance
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// Blocks in flight per thread: enough to keep workers busy while the writer
// drains finished blocks, few enough that memory does not depend on file size.
constexpr size_t kBlocksPerThread = 2;
// The shipping build is a 32-bit process: more threads would buy little for
// one dump and cost about 4 MiB of address space each.
constexpr unsigned kMaxThreads = 8;

// Small files get small buffers: a report holds many of them.
size_t BufferSize(uint64_t size_hint) {
  return static_cast<size_t>(std::clamp<uint64_t>(size_hint + 1, 4096, kChunk));
}

uint32_t Crc(uint32_t crc, const uint8_t* p, size_t n) {
  // zlib takes uInt lengths; chunks here are far below 4 GiB.
  return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

// Fills buffer as far as the file allows; *got < n only at the end of the file.
bool ReadFull(FileReader& in, uint8_t* buffer, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    size_t k = 0;
    if (!in.Read(buffer + *got, n - *got, &k)) return false;
    if (k == 0) break;
    *got += k;
  }
  return true;
}

// One raw deflate stream state, released with its owner.
class Deflater {
 public:
  explicit Deflater(int level) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }
  z_stream* z() { return &z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Compresses all of in (with the given flush) and appends the output to *out.
bool DeflateAll(z_stream* z, const uint8_t* in, size_t n, int flush, std::vector<uint8_t>* out) {
  z->next_in = const_cast<Bytef*>(in);
  z->avail_in = static_cast<uInt>(n);
  for (;;) {
    const size_t used = out->size();
    const size_t room = std::max<size_t>(deflateBound(z, static_cast<uLong>(z->avail_in)) + 64, 4096);
    out->resize(used + room);
    z->next_out = out->data() + used;
    z->avail_out = static_cast<uInt>(room);
    const int rc = deflate(z, flush);
    out->resize(used + room - z->avail_out);
    if (rc == Z_STREAM_ERROR) return false;
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return true;
    } else if (z->avail_in == 0 && z->avail_out != 0) {
      return true;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
  }
}

StreamStatus DeflateSingle(FileReader& in, uint64_t size_hint, int level, const ByteSink& out,
                           StreamTotals* totals) {
  Deflater d(level);
  if (!d.ok()) return StreamStatus::kDeflateFailed;
  std::vector<uint8_t> input(BufferSize(size_hint));
  std::vector<uint8_t> output;
  for (;;) {
    size_t got = 0;
    if (!ReadFull(in, input.data(), input.size(), &got)) return StreamStatus::kReadFailed;
    totals->crc = Crc(totals->crc, input.data(), got);
    totals->in_size += got;
    const bool last = got < input.size();
    output.clear();
    if (!DeflateAll(d.z(), input.data(), got, last ? Z_FINISH : Z_NO_FLUSH, &output)) {
      return StreamStatus::kDeflateFailed;
    }
    if (!output.empty() && !out(output.data(), output.size())) return StreamStatus::kSinkFailed;
    totals->out_size += output.size();
    if (last) return StreamStatus::kOk;
    if (input.size() < kChunk) input.resize(kChunk);
  }
}

struct Block {
  std::vector<uint8_t> dictionary;  // the input just before this block
  std::vector<uint8_t> input;
  bool last = false;
  std::vector<uint8_t> output;
  uint32_t crc = 0;
  bool ok = false;
  bool done = false;
  std::exception_ptr error;  // what a worker could not get (memory), raised again by the collector
};

// Worker threads that compress blocks in any order; the caller collects them in order.
class BlockPool {
 public:
  // Throws std::system_error when a thread cannot start; the threads that did
  // start are stopped first, so no joinable thread is left to std::terminate.
  BlockPool(unsigned threads, int level) : level_(level) {
    try {
      workers_.reserve(threads);
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Run(); });
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~BlockPool() { Stop(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  void Submit(std::shared_ptr<Block> block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(block));
    }
    queued_.notify_one();
  }
  void Wait(const Block& block) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return block.done; });
  }

 private:
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.clear();  // blocks not yet started are no longer wanted
      stop_ = true;
    }
    queued_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }
  void Run() {
    Deflater d(level_);
    for (;;) {
      std::shared_ptr<Block> block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      bool ok = false;
      std::exception_ptr error;
      try {
        ok = d.ok() && Compress(d.z(), block.get());
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        block->ok = ok;
        block->error = error;
        block->done = true;
      }
      finished_.notify_all();
    }
  }
  static bool Compress(z_stream* z, Block* b) {
    b->crc = Crc(crc32(0, nullptr, 0), b->input.data(), b->input.size());
    if (deflateReset(z) != Z_OK) return false;
    if (!b->dictionary.empty() &&
        deflateSetDictionary(z, b->dictionary.data(), static_cast<uInt>(b->dictionary.size())) != Z_OK) {
      return false;
    }
    // A sync flush ends the block on a byte boundary with an empty stored
    // block, so the next block's output can follow it directly.
    return DeflateAll(z, b->input.data(), b->input.size(), b->last ? Z_FINISH : Z_SYNC_FLUSH, &b->output);
  }

  const int level_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<std::shared_ptr<Block>> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

StreamStatus DeflateParallel(FileReader& in, const DeflateSettings& s, const ByteSink& out, StreamTotals* totals) {
  const unsigned threads = std::min(s.threads, kMaxThreads);
  const size_t window = threads * kBlocksPerThread;
  BlockPool pool(threads, s.level);
  std::deque<std::shared_ptr<Block>> in_flight;
  std::vector<uint8_t> tail;  // last bytes of the previous block's input

  auto read_block = [&](std::shared_ptr<Block>* block) {
    *block = std::make_shared<Block>();
    (*block)->input.resize(s.block_size);
    size_t got = 0;
    if (!ReadFull(in, (*block)->input.data(), s.block_size, &got)) return false;
    (*block)->input.resize(got);
    return true;
  };

  // One block of look-ahead tells whether the current block is the last one.
  std::shared_ptr<Block> current;
  StreamStatus status = read_block(&current) ? StreamStatus::kOk : StreamStatus::kReadFailed;
  while (status == StreamStatus::kOk) {
    while (current && in_flight.size() < window) {
      std::shared_ptr<Block> next;
      if (!read_block(&next)) {
        status = StreamStatus::kReadFailed;
        break;
      }
      current->last = next->input.empty();
      current->dictionary = std::move(tail);
      const size_t keep = std::min(kWindow, current->input.size());
      tail.assign(current->input.end() - static_cast<std::ptrdiff_t>(keep), current->input.end());
      totals->in_size += current->input.size();
      in_flight.push_back(current);
      pool.Submit(current);
      current = current->last ? nullptr : std::move(next);
    }
    if (status != StreamStatus::kOk || in_flight.empty()) break;
    std::shared_ptr<Block> front = std::move(in_flight.front());
    in_flight.pop_front();
    pool.Wait(*front);
    if (front->error) std::rethrow_exception(front->error);
    if (!front->ok) {
      status = StreamStatus::kDeflateFailed;
      break;
    }
    if (!front->output.empty() && !out(front->output.data(), front->output.size())) {
      status = StreamStatus::kSinkFailed;
      break;
    }
    totals->out_size += front->output.size();
    totals->crc = static_cast<uint32_t>(
        crc32_combine(totals->crc, front->crc, static_cast<z_off_t>(front->input.size())));
  }
  return status;
}

}  // namespace

StreamStatus StoreStream(FileReader& in, uint64_t size_hint, const ByteSink& out, StreamTotals* totals) {
  std::vector<uint8_t> buffer(BufferSize(size_hint));
  for (;;) {
    size_t got = 0;
    if (!ReadFull(in, buffer.data(), buffer.size(), &got)) return StreamStatus::kReadFailed;
    if (got == 0) return StreamStatus::kOk;
    // A file that outgrows its expected size gets the full buffer.
    if (got == buffer.size() && buffer.size() < kChunk) buffer.resize(kChunk);
    totals->crc = Crc(totals->crc, buffer.data(), got);
    if (!out(buffer.data(), got)) return StreamStatus::kSinkFailed;
    totals->in_size += got;
    totals->out_size += got;
  }
}

StreamStatus DeflateStream(FileReader& in, uint64_t size_hint, const DeflateSettings& settings, const ByteSink& out,
                           StreamTotals* totals) {
  if (settings.threads > 1 && settings.block_size > 0 && size_hint > settings.block_size) {
    return DeflateParallel(in, settings, out, totals);
  }
  return DeflateSingle(in, size_hint, settings.level, out, totals);
}

}  // namespace vx
