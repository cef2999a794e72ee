// Builds small x64 PE images in memory for the unwinder's tests: headers, an
// exception directory (.pdata), UNWIND_INFO records (.xdata) and code bytes,
// laid out as mapped at a base, or as a file with its sections elsewhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vx::stackwalk::test {

// Unwind code slot: prolog offset, operation, operation info.
inline uint16_t Op(uint8_t offset, uint8_t op, uint8_t info) {
  return static_cast<uint16_t>(offset | op << 8 | info << 12);
}

struct UnwindSpec {
  uint8_t version = 1;
  uint8_t flags = 0;
  uint8_t prolog_size = 0;
  uint8_t frame_register = 0;
  uint8_t frame_offset = 0;      // scaled by 16
  std::vector<uint16_t> codes;   // slots, in array order (descending prolog offset)
  int chained_to = -1;           // index of a function whose entry follows the codes
};

class TestImage {
 public:
  static constexpr uint32_t kPdata = 0x1000, kXdata = 0x2000, kText = 0x3000, kSize = 0x8000;

  // A function at rva with its code bytes (the rest of its range stays int3).
  int AddFunction(uint32_t rva, uint32_t size, const UnwindSpec& unwind, std::vector<uint8_t> code = {}) {
    functions_.push_back({rva, size, unwind, std::move(code)});
    return static_cast<int>(functions_.size() - 1);
  }
  void SetCode(uint32_t rva, std::vector<uint8_t> code) { extra_code_.push_back({rva, std::move(code)}); }

  // The image as mapped.
  std::string Mapped() const {
    std::string m(kSize, '\0');
    std::fill(m.begin() + kText, m.end(), '\xCC');
    Put16(&m, 0, 0x5A4D);
    Put32(&m, 0x3C, 0x80);
    Put32(&m, 0x80, 0x00004550);
    Put16(&m, 0x84, 0x8664);
    Put16(&m, 0x86, 3);      // sections
    Put16(&m, 0x94, 0xF0);   // size of optional header
    const uint32_t opt = 0x98;
    Put16(&m, opt, 0x20B);
    Put32(&m, opt + 56, kSize);
    Put32(&m, opt + 60, 0x400);
    Put32(&m, opt + 108, 16);
    // Sections: .pdata, .xdata, .text with their virtual and file places.
    const uint32_t table = opt + 0xF0;
    const uint32_t rvas[3] = {kPdata, kXdata, kText};
    const uint32_t sizes[3] = {kXdata - kPdata, kText - kXdata, kSize - kText};
    for (int i = 0; i < 3; ++i) {
      Put32(&m, table + i * 40 + 8, sizes[i]);
      Put32(&m, table + i * 40 + 12, rvas[i]);
      Put32(&m, table + i * 40 + 16, sizes[i]);
      Put32(&m, table + i * 40 + 20, FileOffset(rvas[i]));
    }
    // Unwind infos, then the sorted entries.
    std::vector<uint32_t> info_rva(functions_.size());
    uint32_t x = kXdata;
    for (size_t i = 0; i < functions_.size(); ++i) {
      const UnwindSpec& u = functions_[i].unwind;
      info_rva[i] = x;
      m[x] = static_cast<char>(u.version | u.flags << 3);
      m[x + 1] = static_cast<char>(u.prolog_size);
      m[x + 2] = static_cast<char>(u.codes.size());
      m[x + 3] = static_cast<char>(u.frame_register | u.frame_offset << 4);
      for (size_t k = 0; k < u.codes.size(); ++k) Put16(&m, x + 4 + 2 * k, u.codes[k]);
      x += 4 + 2 * static_cast<uint32_t>((u.codes.size() + 1) & ~size_t{1});
      if (u.chained_to >= 0) x += 12;
    }
    for (size_t i = 0; i < functions_.size(); ++i) {
      const UnwindSpec& u = functions_[i].unwind;
      if (u.chained_to < 0) continue;
      const uint32_t at = info_rva[i] + 4 + 2 * static_cast<uint32_t>((u.codes.size() + 1) & ~size_t{1});
      const Function& parent = functions_[u.chained_to];
      Put32(&m, at, parent.rva);
      Put32(&m, at + 4, parent.rva + parent.size);
      Put32(&m, at + 8, info_rva[u.chained_to]);
    }
    std::vector<size_t> order(functions_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return functions_[a].rva < functions_[b].rva; });
    for (size_t k = 0; k < order.size(); ++k) {
      const Function& f = functions_[order[k]];
      Put32(&m, kPdata + 12 * k, f.rva);
      Put32(&m, kPdata + 12 * k + 4, f.rva + f.size);
      Put32(&m, kPdata + 12 * k + 8, info_rva[order[k]]);
      if (!f.code.empty()) std::memcpy(&m[f.rva], f.code.data(), f.code.size());
    }
    for (const auto& c : extra_code_) std::memcpy(&m[c.first], c.second.data(), c.second.size());
    Put32(&m, opt + 112 + 3 * 8, kPdata);
    Put32(&m, opt + 112 + 3 * 8 + 4, static_cast<uint32_t>(12 * functions_.size()));
    return m;
  }

  // The same image as a PE file: headers, then the sections packed at other offsets.
  std::string File() const {
    const std::string m = Mapped();
    std::string f(FileOffset(kText) + (kSize - kText), '\0');
    std::memcpy(&f[0], m.data(), 0x400);
    for (uint32_t rva : {kPdata, kXdata, kText}) {
      const uint32_t size = rva == kText ? kSize - kText : 0x1000;
      std::memcpy(&f[FileOffset(rva)], m.data() + rva, size);
    }
    return f;
  }

 private:
  struct Function {
    uint32_t rva, size;
    UnwindSpec unwind;
    std::vector<uint8_t> code;
  };
  static uint32_t FileOffset(uint32_t rva) { return rva - 0xC00; }  // sections start at 0x400 in the file
  static void Put16(std::string* m, size_t at, uint32_t v) {
    (*m)[at] = static_cast<char>(v & 0xFF);
    (*m)[at + 1] = static_cast<char>(v >> 8 & 0xFF);
  }
  static void Put32(std::string* m, size_t at, uint32_t v) {
    Put16(m, at, v & 0xFFFF);
    Put16(m, at + 2, v >> 16);
  }
  std::vector<Function> functions_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> extra_code_;
};

}  // namespace vx::stackwalk::test
