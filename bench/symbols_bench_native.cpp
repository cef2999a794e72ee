// Cost of the symbol files for the desk tool: parsing and indexing a large
// Breakpad text file once, then function/line lookups and STACK CFI unwinds.
// Peer measured in the same run: the same function lookups through a
// std::map keyed by address (the obvious ordered index).
// Usage: symbols_bench_native [functions, default 50000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "stackwalk/symbols.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Functions start 0x100 bytes apart from 0x1000 and hold 0xc0 bytes of code, so function 2 covers
// 0x1200 to 0x12bf and the next 0x40 bytes belong to none. The modulo 200 and 1000 keep references
// within the FILE and INLINE_ORIGIN numbers defined first.
std::string MakeFile(int functions) {
  std::string text = "MODULE windows x86_64 0123456789ABCDEF0123456789ABCDEF1 Bench.exe\n";
  char line[160];
  for (int f = 0; f < 200; ++f) {
    std::snprintf(line, sizeof line, "FILE %d C:\\src\\module%03d\\source_file_%d.cpp\n", f, f % 17, f);
    text += line;
  }
  for (int f = 0; f < 1000; ++f) {
    std::snprintf(line, sizeof line, "INLINE_ORIGIN %d inline_helper_%d<int>(int const&)\n", f, f);
    text += line;
  }
  for (int i = 0; i < functions; ++i) {
    const unsigned base = 0x1000 + i * 0x100u;
    std::snprintf(line, sizeof line, "FUNC %x c0 0 namespace_%d::Class_%d::Method_%d(int, char const*)\n", base,
                  i % 31, i % 97, i);
    text += line;
    std::snprintf(line, sizeof line, "INLINE 0 %d %d %d %x 20\n", 10 + i % 50, i % 200, i % 1000, base + 0x20);
    text += line;
    // Twelve ranges of 0x10 bytes cover the 0xc0 bytes exactly, so no address inside a function
    // lacks a line.
    for (int l = 0; l < 12; ++l) {
      std::snprintf(line, sizeof line, "%x 10 %d %d\n", base + l * 0x10, 100 + l, i % 200);
      text += line;
    }
  }
  // Three unwind rules per function, each valid from its address on: at entry, after a one-byte
  // push of rbx, and after 48 more bytes of stack, which moves the CFA from rsp + 16 to rsp + 64.
  for (int i = 0; i < functions; ++i) {
    const unsigned base = 0x1000 + i * 0x100u;
    std::snprintf(line, sizeof line, "STACK CFI INIT %x c0 .cfa: $rsp 8 + .ra: $rsp ^\n", base);
    text += line;
    std::snprintf(line, sizeof line, "STACK CFI %x .cfa: $rsp 16 + .ra: $rsp 8 + ^ $rbx: $rsp ^\n", base + 1);
    text += line;
    std::snprintf(line, sizeof line, "STACK CFI %x .cfa: $rsp 64 + .ra: $rsp 56 + ^ $rbx: $rsp 48 + ^\n", base + 5);
    text += line;
  }
  return text;
}

// Every read succeeds and gives zeros, so the unwind timing holds no real stack access and no
// unwind stops on a failed read.
class ZeroMemory final : public vx::stackwalk::Memory {
 public:
  bool Read(uint64_t, void* out, size_t size) const override {
    std::memset(out, 0, size);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int functions = argc > 1 ? std::atoi(argv[1]) : 50000;
  const std::string text = MakeFile(functions);
  auto start = Clock::now();
  std::string error;
  auto file = vx::stackwalk::SymbolFile::Parse(text, &error);
  const double parse = Seconds(start);
  if (!file) {
    std::fprintf(stderr, "parse failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("symbol file: %d functions, %.1f MB; parse and index %.1f ms (%.0f MB/s)\n", functions,
              text.size() / 1e6, parse * 1e3, text.size() / 1e6 / parse);

  std::mt19937_64 random(7);
  std::vector<uint64_t> rvas(1 << 20);
  // About a quarter of the addresses fall in the gaps between functions, so both indexes are timed
  // on misses too; the fixed seed repeats the sequence in each run.
  for (auto& r : rvas) r = 0x1000 + random() % (functions * 0x100ull);
  vx::stackwalk::SymbolInfo info;
  size_t found = 0;
  start = Clock::now();
  // Adds frames, not hits: an address inside an inlined range can add more than one, so this total
  // is not comparable with peer_found.
  for (uint64_t rva : rvas) found += file->Lookup(rva, &info) ? info.frames.size() : 0;
  const double lookup = Seconds(start) / rvas.size();

  std::map<uint64_t, std::pair<uint64_t, std::string>> peer;
  for (int i = 0; i < functions; ++i) peer[0x1000 + i * 0x100u] = {0xc0, "f" + std::to_string(i)};
  size_t peer_found = 0;
  start = Clock::now();
  for (uint64_t rva : rvas) {
    auto it = peer.upper_bound(rva);
    if (it != peer.begin() && rva - (--it)->first < it->second.first) ++peer_found;
  }
  const double peer_lookup = Seconds(start) / rvas.size();

  vx::stackwalk::Registers regs;
  // The generated rules use no register but rsp. From the third rule's address on, the CFA is
  // 0x10000 + 64 = 0x10040 and the return address is read from 0x10038.
  regs.Set(vx::stackwalk::kRsp, 0x10000);
  ZeroMemory memory;
  size_t unwound = 0;
  start = Clock::now();
  for (uint64_t rva : rvas) {
    vx::stackwalk::Registers caller;
    unwound += file->UnwindCfi(rva, regs, memory, &caller);
  }
  const double cfi = Seconds(start) / rvas.size();
  std::printf("lookup (function, line, inlined calls): %.0f ns each (%zu frames found)\n", lookup * 1e9, found);
  std::printf("peer std::map function-only lookup: %.0f ns each (%zu found); ratio ours/peer %.2f\n",
              peer_lookup * 1e9, peer_found, lookup / peer_lookup);
  std::printf("STACK CFI unwind: %.0f ns each (%zu unwound)\n", cfi * 1e9, unwound);

  // The store's answer for a module it has already looked up (every report after the first).
  const auto root = std::filesystem::temp_directory_path() / "vx_symbols_bench_store";
  // The folder name is the identity's two numbers below in hex, one after the other: 0x5F00AA00
  // and 0x43000 give 5F00AA0043000. Change them together.
  std::filesystem::create_directories(root / "Bench.exe" / "5F00AA0043000");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // store looks for it.
  std::ofstream(root / "Bench.exe" / "5F00AA0043000" / "Bench.exe.sym", std::ios::binary)
      << "MODULE windows x86_64 ID Bench.exe\nFUNC 1000 10 0 f\n";
  vx::stackwalk::SymbolStore store({root.u16string()});
  const vx::stackwalk::ModuleIdentity id{u"C:\\Program Files\\Corvane\\Bench.exe", 0x5F00AA00, 0x43000, "", ""};
  size_t hits = 0;
  constexpr int kFinds = 200000;
  start = Clock::now();
  // The first find is inside the timer too; spread over 200,000 calls, a first call of 1 ms would
  // add 5 ns to the figure.
  for (int i = 0; i < kFinds; ++i) hits += store.Find(id) != nullptr;
  const double find = Seconds(start) / kFinds;
  std::filesystem::remove_all(root);
  std::printf("store find of a cached module: %.0f ns each (%zu hits)\n", find * 1e9, hits);
  return 0;
}
