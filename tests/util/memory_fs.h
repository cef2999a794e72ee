// In-memory and fault-injecting file systems behind the core's file layer, so
// tests of the writers need no disk and can fail any write at any byte.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file_io.h"

namespace vx::test {

class MemoryFileSystem : public FileSystem {
 public:
  struct Entry {
    std::vector<uint8_t> data;
    FileTimes times;
    bool open_exclusive = false;  // held without sharing by a writer
  };

  std::unique_ptr<FileWriter> Create(const std::u16string& path, Share share) override;
  std::unique_ptr<FileReader> OpenRead(const std::u16string& path, Share share) override;
  bool Exists(const std::u16string& path) override { return files_.count(path) != 0; }
  bool Remove(const std::u16string& path) override { return files_.erase(path) != 0; }
  bool CopyNoOverwrite(const std::u16string& src, const std::u16string& dst) override;
  bool Move(const std::u16string& src, const std::u16string& dst, bool replace) override;
  bool GetTimes(const std::u16string& path, FileTimes* times) override;

  // Test access.
  void Put(const std::u16string& path, std::vector<uint8_t> data, FileTimes times = {});
  void Put(const std::u16string& path, const std::string& data, FileTimes times = {});
  const std::vector<uint8_t>* Get(const std::u16string& path) const;
  std::string GetString(const std::u16string& path) const;
  size_t Count() const { return files_.size(); }
  // Makes OpenRead, Create and a Move onto this path fail, as a file held
  // without sharing or a folder of that name would.
  void Lock(const std::u16string& path) { locked_[path] = true; }
  // A disk of this many bytes: writes and copies that would make all files
  // together larger fail after writing the part that fits; cutting a file frees room.
  void SetCapacity(uint64_t bytes) { capacity_ = bytes; }
  uint64_t UsedBytes() const;

 private:
  friend class MemoryWriter;
  std::map<std::u16string, std::shared_ptr<Entry>> files_;
  std::map<std::u16string, bool> locked_;
  uint64_t capacity_ = UINT64_MAX;
};

// Wraps another file system; every writer it creates fails its write once the
// total number of bytes handed to Write across all writers would pass the budget.
class FaultyFileSystem : public FileSystem {
 public:
  FaultyFileSystem(FileSystem& inner, uint64_t byte_budget) : inner_(inner), budget_(byte_budget) {}

  std::unique_ptr<FileWriter> Create(const std::u16string& path, Share share) override;
  std::unique_ptr<FileReader> OpenRead(const std::u16string& path, Share share) override {
    return inner_.OpenRead(path, share);
  }
  bool Exists(const std::u16string& path) override { return inner_.Exists(path); }
  bool Remove(const std::u16string& path) override { return inner_.Remove(path); }
  bool CopyNoOverwrite(const std::u16string& src, const std::u16string& dst) override {
    return inner_.CopyNoOverwrite(src, dst);
  }
  bool Move(const std::u16string& src, const std::u16string& dst, bool replace) override {
    return inner_.Move(src, dst, replace);
  }
  bool GetTimes(const std::u16string& path, FileTimes* times) override { return inner_.GetTimes(path, times); }

  bool tripped() const { return tripped_; }

 private:
  friend class FaultyWriter;
  FileSystem& inner_;
  uint64_t budget_;
  uint64_t used_ = 0;
  bool tripped_ = false;
};

}  // namespace vx::test
