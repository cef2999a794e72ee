// libFuzzer target: a registry tree built from the fuzzer's bytes is exported and read
// back with the tests' own reader; any difference, or a failed export, aborts.
//   cmake -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DVX_FUZZ=ON
//   cmake --build build/fuzz --target fuzz_export_roundtrip
//   build/fuzz/bin/fuzz_export_roundtrip -max_total_time=60
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "registry/export_writer.h"
#include "registry/random_tree.h"
#include "registry/regedit4_test_reader.h"
#include "tests/util/memory_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  // Each choice takes one byte (two for wide bounds); an exhausted input chooses 0.
  vx::test::Chooser choose = [&](uint32_t bound) -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < (bound > 256 ? 2 : 1) && pos < size; ++i) v = (v << 8) | data[pos++];
    return v % bound;
  };
  vx::MemoryRegistry registry;
  auto& top = registry.CreateKey(vx::RegistryRoot::kLocalMachine, u"Software\\Fuzz");
  vx::test::FillRandomTree(choose, top, 4, 5);
  vx::test::MemoryFileSystem fs;
  if (!vx::ExportRegistryKeyPath(registry, fs, u"HKLM\\Software\\Fuzz", u"f.txt", 1 + size % 97)) {
    std::fprintf(stderr, "export failed\n");
    std::abort();
  }
  std::vector<vx::test::ExportedKey> keys;
  std::string error;
  if (!vx::test::ReadRegedit4(fs.GetString(u"f.txt"), &keys, &error)) {
    std::fprintf(stderr, "unreadable export: %s\n", error.c_str());
    std::abort();
  }
  if (keys != vx::test::ExpectedExport(top, u"HKEY_LOCAL_MACHINE\\Software\\Fuzz") || registry.open_keys() != 0) {
    std::fprintf(stderr, "export reads back differently\n");
    std::abort();
  }
  return 0;
}
