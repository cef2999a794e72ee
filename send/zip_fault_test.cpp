// The ZIP writer in a process short of memory or threads, as one that has just
// crashed may be: allocations above a size and thread starts fail on request
// (this test program replaces operator new and interposes pthread_create).
// Sources and archive are real files, so that only the writer's own buffers
// meet the injected failures.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/u16.h"
#include "send/zip_test_reader.h"
#include "send/zip_writer.h"

namespace {

// Allocations of at least this many bytes fail (SIZE_MAX: none).
std::atomic<size_t> g_fail_from_bytes{SIZE_MAX};
// Thread starts still allowed (-1: any number).
std::atomic<int> g_thread_starts_left{-1};
// How often an injection struck, so a test knows its failure really happened.
std::atomic<int> g_refused{0};

}  // namespace

void* operator new(size_t n) {
  if (n >= g_fail_from_bytes.load()) {
    ++g_refused;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = g_thread_starts_left.load();
  while (left >= 0) {
    if (left == 0) {
      ++g_refused;
      return EAGAIN;
    }
    if (g_thread_starts_left.compare_exchange_weak(left, left - 1)) break;
  }
  return real(thread, attr, start, arg);
}

namespace vx {
namespace {

// Injections last for one scope.
struct Injected {
  Injected(size_t fail_from_bytes, int thread_starts) {
    g_refused = 0;
    g_fail_from_bytes = fail_from_bytes;
    g_thread_starts_left = thread_starts;
  }
  ~Injected() {
    g_fail_from_bytes = SIZE_MAX;
    g_thread_starts_left = -1;
    EXPECT_GT(g_refused.load(), 0) << "the injected failure never struck";
  }
};

class ZipFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/vxzipfaultXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    std::mt19937 rng(3);
    big_.resize(3 << 20);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i % 97 < 60 ? 'a' + i % 23 : rng());
    WriteFile("dump.dmp", big_);
    WriteFile("small.txt", "small file");
  }
  void TearDown() override {
    for (const char* name : {"dump.dmp", "small.txt", "Main.vxc"}) std::remove((folder_ + "/" + name).c_str());
    rmdir(folder_.c_str());
  }
  void WriteFile(const std::string& name, const std::string& data) {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << data;
  }
  std::u16string Path(const char* name) const { return FromUtf8(folder_ + "/" + name); }
  // Entry names and contents of the archive, read back without injections.
  std::vector<std::pair<std::string, std::string>> Contents() {
    std::ifstream in(folder_ + "/Main.vxc", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    test::ZipArchiveInfo info;
    std::string error;
    EXPECT_TRUE(test::ReadZipArchive(bytes, &info, &error)) << error;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : info.entries) {
      std::vector<uint8_t> data;
      EXPECT_TRUE(test::ReadZipEntryData(test::MemoryBytes(bytes), e, &data, &error)) << error;
      out.push_back({e.central.name, std::string(data.begin(), data.end())});
    }
    return out;
  }

  std::string folder_;
  std::string big_;
  Windows1252CodePage cp_;
};

// Threads that cannot start (the first, or one after others have started):
// the entry is packed on one thread instead.
TEST_F(ZipFaultTest, ThreadStartFailureFallsBackToOneThread) {
  for (const int starts : {0, 1, 2}) {
    SCOPED_TRACE(starts);
    ZipOptions options;
    options.threads = 4;
    options.block_size = 256 * 1024;
    ZipWriter zip(NativeFileSystem(), cp_, options);
    ASSERT_TRUE(zip.Create(Path("Main.vxc")));
    {
      Injected injected(SIZE_MAX, starts);
      EXPECT_EQ(zip.Add(u"VXCrash.dmp", Path("dump.dmp")), kZipOk);
    }
    ASSERT_TRUE(zip.Close());
    const std::vector<std::pair<std::string, std::string>> expected = {{"VXCrash.dmp", big_}};
    EXPECT_EQ(Contents(), expected);
  }
}

// No memory for the parallel pipeline's blocks: one thread with small buffers
// packs the entry. No memory even for those: the entry is left out and the
// archive holds the others.
TEST_F(ZipFaultTest, AllocationFailureFallsBackToSmallBuffersOrLeavesTheEntryOut) {
  {
    ZipOptions options;
    options.threads = 2;  // blocks of 1 MiB
    ZipWriter zip(NativeFileSystem(), cp_, options);
    ASSERT_TRUE(zip.Create(Path("Main.vxc")));
    {
      Injected injected(512 * 1024, -1);
      EXPECT_EQ(zip.Add(u"VXCrash.dmp", Path("dump.dmp")), kZipOk);
    }
    ASSERT_TRUE(zip.Close());
    const std::vector<std::pair<std::string, std::string>> expected = {{"VXCrash.dmp", big_}};
    EXPECT_EQ(Contents(), expected);
  }
  {
    ZipOptions options;
    options.threads = 2;
    ZipWriter zip(NativeFileSystem(), cp_, options);
    ASSERT_TRUE(zip.Create(Path("Main.vxc")));
    {
      Injected injected(64 * 1024, -1);
      EXPECT_EQ(zip.Add(u"VXCrash.dmp", Path("dump.dmp")), kZipNoMemory);
      EXPECT_EQ(zip.Add(u"small.txt", Path("small.txt")), kZipOk);
    }
    ASSERT_TRUE(zip.Close());
    const std::vector<std::pair<std::string, std::string>> expected = {{"small.txt", "small file"}};
    EXPECT_EQ(Contents(), expected);
  }
}

}  // namespace
}  // namespace vx
