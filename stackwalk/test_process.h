// A small fake process for the walker's tests: images and a stack as byte
// buffers at chosen addresses, read through the production RangeMemory.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "stackwalk/stackwalk.h"

namespace vx::stackwalk::test {

struct Block {
  uint64_t address;
  std::string bytes;

  void Put(uint64_t at, const void* data, size_t n) {
    std::memcpy(&bytes[at - address], data, n);
  }
  void Put64(uint64_t at, uint64_t v) { Put(at, &v, 8); }
  void Put32(uint64_t at, uint32_t v) { Put(at, &v, 4); }
  void PutBytes(uint64_t at, std::initializer_list<uint8_t> code) {
    std::vector<uint8_t> v(code);
    Put(at, v.data(), v.size());
  }
};

class FakeProcess {
 public:
  // Adds a zeroed block.
  Block& Add(uint64_t address, size_t size) {
    blocks_.push_back({address, std::string(size, '\0')});
    return blocks_.back();
  }
  RangeMemory Memory() const {
    std::vector<RangeMemory::Range> ranges;
    for (const Block& b : blocks_) ranges.push_back({b.address, b.bytes});
    return RangeMemory(std::move(ranges));
  }

 private:
  std::deque<Block> blocks_;  // references stay valid as blocks are added
};

inline Registers Context(uint64_t rip, uint64_t rsp) {
  Registers r;
  r.Set(kRip, rip);
  r.Set(kRsp, rsp);
  return r;
}

}  // namespace vx::stackwalk::test
