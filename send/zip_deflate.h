// Entry data streams of the ZIP writer: stored copies and raw Deflate streams
// (RFC 1951), the latter on several threads for large files. Every stream reads
// its source once, in order, in bounded memory, and computes CRC-32 on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/file_io.h"

namespace vx {

// Receives the entry's output bytes in order; false stops the stream.
using ByteSink = std::function<bool(const uint8_t* data, size_t n)>;

enum class StreamStatus { kOk, kReadFailed, kSinkFailed, kDeflateFailed };

struct StreamTotals {
  uint32_t crc = 0;       // CRC-32 of the input
  uint64_t in_size = 0;   // bytes read
  uint64_t out_size = 0;  // bytes handed to the sink
};

struct DeflateSettings {
  int level = 8;                 // zlib level, 1..9
  unsigned threads = 1;          // worker threads; 1 keeps one plain stream
  size_t block_size = 1u << 20;  // input bytes per block when threads > 1
};

// Copies the source unchanged; size_hint (the expected size) only sizes the buffer.
StreamStatus StoreStream(FileReader& in, uint64_t size_hint, const ByteSink& out, StreamTotals* totals);

// Compresses the source into one raw Deflate stream. With threads > 1 and more
// than one block of input (judged by size_hint), blocks are compressed in
// parallel, each primed with the 32 KiB before it, and concatenated. Throws
// std::bad_alloc or std::system_error when memory or a thread cannot be had;
// the output handed to the sink so far is then incomplete.
StreamStatus DeflateStream(FileReader& in, uint64_t size_hint, const DeflateSettings& settings, const ByteSink& out,
                           StreamTotals* totals);

}  // namespace vx
