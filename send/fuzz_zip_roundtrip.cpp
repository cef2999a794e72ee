// Fuzz target: whatever files and names go into an archive, the test reader
// (written apart from the writer) reads every entry back byte for byte, on one
// thread and with small parallel deflate blocks.
//   cmake -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DVX_FUZZ=ON
//   cmake --build build/fuzz --target fuzz_zip_roundtrip && build/fuzz/bin/fuzz_zip_roundtrip -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "send/zip_code_page.h"
#include "send/zip_test_reader.h"
#include "send/zip_writer.h"
#include "tests/util/memory_fs.h"

namespace {

// Input layout, repeated: [name length][name units...][data length (2 bytes)][data...].
struct FuzzFile {
  std::u16string name;
  std::vector<uint8_t> data;
};

std::vector<FuzzFile> Split(const uint8_t* p, size_t n) {
  std::vector<FuzzFile> files;
  size_t i = 0;
  while (i < n && files.size() < 8) {
    FuzzFile f;
    const size_t name_units = p[i++] % 12;
    for (size_t k = 0; k < name_units && i + 1 < n; ++k, i += 2) f.name += static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (i + 1 >= n) break;
    const size_t length = (p[i] | (p[i + 1] << 8)) % 20000;
    i += 2;
    // Short inputs are stretched by repetition, so large and compressible files occur.
    for (size_t k = 0; k < length && n > 0; ++k) f.data.push_back(p[(i + k) % n]);
    i += std::min(length, n - i);
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<FuzzFile> files = Split(data, size);
  for (unsigned threads : {1u, 2u}) {
    vx::test::MemoryFileSystem fs;
    vx::Windows1252CodePage code_page;
    vx::ZipOptions options;
    options.threads = threads;
    options.block_size = 1024;
    vx::ZipWriter zip(fs, code_page, options);
    if (!zip.Create(u"out.vxc")) std::abort();
    std::vector<const FuzzFile*> added;
    for (size_t k = 0; k < files.size(); ++k) {
      const std::u16string source = u"src" + std::u16string(1, static_cast<char16_t>(u'0' + k));
      fs.Put(source, files[k].data);
      if (zip.Add(files[k].name, source) == vx::kZipOk) added.push_back(&files[k]);
    }
    if (!zip.Close()) std::abort();
    vx::test::ZipArchiveInfo info;
    std::string error;
    if (!vx::test::ReadZipArchive(*fs.Get(u"out.vxc"), &info, &error)) std::abort();
    if (info.entries.size() != added.size()) std::abort();
    const auto bytes = vx::test::MemoryBytes(*fs.Get(u"out.vxc"));
    for (size_t k = 0; k < added.size(); ++k) {
      std::vector<uint8_t> read;
      if (!vx::test::ReadZipEntryData(bytes, info.entries[k], &read, &error)) std::abort();
      if (read != added[k]->data) std::abort();
    }
  }
  return 0;
}
