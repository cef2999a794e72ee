// Export throughput of the registry writer over a large in-memory tree (20,000 keys,
// 100,000 values of mixed types plus some long binaries), written to a real file.
// Peer measured in the same run: writing the very same bytes with one fwrite, the
// floor any writer pays for the disk. Target: at least 100 MB/s of output.
// Usage: registry_bench_native [output folder, default /tmp]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/u16.h"
#include "registry/export_writer.h"
#include "registry/memory_registry.h"

namespace {

// Lays text out as the registry stores it: UTF-16, low byte first, with a two-byte terminator. The
// letter é (U+00E9) becomes E9 00, and an empty text is just 00 00.
std::vector<uint8_t> Text(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.insert(out.end(), {0, 0});
  return out;
}

// 200 groups of 100 items with five values each make 20,000 item keys and 100,000 values; the
// group keys are not in that count. For i = 12 and j = 7 the key is Group012\Item007, its number
// is 01207 and Count holds 0x0C07, which is 3079.
void BuildTree(vx::MemoryRegistry::Key& top) {
  for (int i = 0; i < 200; ++i) {
    auto& group = top.Subkey(u"Group" + vx::ZeroPadded(static_cast<unsigned>(i), 3));
    for (int j = 0; j < 100; ++j) {
      auto& key = group.Subkey(u"Item" + vx::ZeroPadded(static_cast<unsigned>(j), 3));
      const std::u16string n = vx::ZeroPadded(static_cast<unsigned>(i * 100 + j), 5);
      key.Add(u"Path", vx::kRegSz, Text(u"C:\\Program Files\\Corvane\\\"Item " + n + u"\"\tend"));
      key.Add(u"Count", vx::kRegDword, {static_cast<uint8_t>(j), static_cast<uint8_t>(i), 0, 0});
      // The first item of each group gets the long binary, so there are 200 of them.
      std::vector<uint8_t> blob(j == 0 ? 4096 : 40);
      for (size_t b = 0; b < blob.size(); ++b) blob[b] = static_cast<uint8_t>(b * 7 + j);
      key.Add(u"Blob", vx::kRegBinary, blob);
      key.Add(u"List", vx::kRegMultiSz, Text(u"one\u00e9" + n));
      key.Add(u"Stamp", vx::kRegQword, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(j)});
    }
  }
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string ours = folder + "/vx-registry-bench.txt";
  const std::string peer = folder + "/vx-registry-bench-fwrite.txt";
  vx::MemoryRegistry registry;
  BuildTree(registry.CreateKey(vx::RegistryRoot::kCurrentUser, u"Software\\Bench"));

  // The lowest of five runs counts, which keeps a busy moment of the machine out of the result.
  double best_ours = 1e9, best_peer = 1e9;
  std::string bytes;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!vx::ExportRegistryKeyPath(registry, vx::NativeFileSystem(), u"HKCU\\Software\\Bench", vx::FromUtf8(ours))) {
      std::fprintf(stderr, "export failed\n");
      return 1;
    }
    best_ours = std::min(best_ours, Seconds(std::chrono::steady_clock::now() - t0));
    // Read back once, outside both timings, so the peer writes exactly the bytes the export
    // produced.
    if (bytes.empty()) {
      std::FILE* f = std::fopen(ours.c_str(), "rb");
      char buffer[1 << 16];
      size_t n;
      while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
      if (f) std::fclose(f);
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::FILE* f = std::fopen(peer.c_str(), "wb");
    // Closing belongs to the timed work and to the check: buffered bytes may reach the system only
    // then, and a full disk can show up that late.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) return 1;
    best_peer = std::min(best_peer, Seconds(std::chrono::steady_clock::now() - t1));
  }
  std::remove(ours.c_str());
  std::remove(peer.c_str());
  // Megabytes of 1,000,000 bytes, the unit the target is given in.
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("tree: 20000 keys, 100000 values; export file %.1f MB\n", mb);
  std::printf("ours:                 %.3f s  %.0f MB/s (target >= 100 MB/s)\n", best_ours, mb / best_ours);
  std::printf("peer (one fwrite):    %.3f s  %.0f MB/s\n", best_peer, mb / best_peer);
  // Below 1 the export was faster than the plain write, above 1 slower.
  std::printf("ratio ours/peer time: %.2f\n", best_ours / best_peer);
  return 0;
}
