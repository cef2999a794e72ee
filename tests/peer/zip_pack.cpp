// Packs files into a ZIP archive with the report archive's writer, for the peer
// test (outside tools check the result) and the benchmark.
//   zip_pack [--threads N] [--repeat N] archive source[=entry-name]...
// The entry name defaults to the source's file name. --repeat adds every
// source N times (many-entry archives). Exits 1 when any file is left out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/file_io.h"
#include "common/u16.h"
#include "send/zip_code_page.h"
#include "send/zip_writer.h"

int main(int argc, char** argv) {
  vx::ZipOptions options;
  unsigned long repeat = 1;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) {
      options.threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (std::strcmp(argv[i], "--repeat") == 0) {
      repeat = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: zip_pack [--threads N] [--repeat N] archive source[=entry-name]...\n");
    return 2;
  }
  vx::Windows1252CodePage code_page;
  vx::ZipWriter zip(vx::NativeFileSystem(), code_page, options);
  if (!zip.Create(vx::FromUtf8(argv[i]))) {
    std::fprintf(stderr, "cannot create %s\n", argv[i]);
    return 1;
  }
  int status = 0;
  for (unsigned long r = 0; r < repeat; ++r) {
    for (int k = i + 1; k < argc; ++k) {
      const std::string arg = argv[k];
      const size_t eq = arg.find('=');
      const std::u16string source = vx::FromUtf8(arg.substr(0, eq));
      std::u16string name = eq == std::string::npos ? source : vx::FromUtf8(arg.substr(eq + 1));
      if (eq == std::string::npos) {
        const size_t slash = name.rfind(u'/');
        if (slash != std::u16string::npos) name = name.substr(slash + 1);
      }
      const int result = zip.Add(name, source);
      if (result != vx::kZipOk) {
        std::fprintf(stderr, "%s left out: %d\n", arg.c_str(), result);
        status = 1;
      }
    }
  }
  if (!zip.Close()) {
    std::fprintf(stderr, "writing %s failed\n", argv[i]);
    return 1;
  }
  return status;
}
