/*
 * Simulates disks for file-writing code: one file system keeps its files in a map in memory, the
 * other wraps any file system and makes writes fail once a byte budget is spent. A writer made by
 * the in-memory one shares its entry with the map, so written bytes can be read back at once,
 * while a reader gets its own copy. Capacity is checked against the current sum of all file sizes,
 * whereas the budget only ever counts up, across all writers. Writers hold a reference to the file
 * system that made them, so it must outlive them.
 */
#include "tests/util/memory_fs.h"

#include <algorithm>
#include <cstring>

namespace vx::test {

// Stays outside the unnamed namespace because the friend declaration in the header names
// vx::test::MemoryWriter; a class inside it would be a different type without access to capacity_.
class MemoryWriter final : public FileWriter {
 public:
  MemoryWriter(MemoryFileSystem& fs, std::shared_ptr<MemoryFileSystem::Entry> entry)
      : fs_(fs), entry_(std::move(entry)) {}
  ~MemoryWriter() override { Close(); }
  bool Write(const void* data, size_t n) override {
    if (!entry_) return false;
    auto& d = entry_->data;
    // Only bytes past the current end need room; overwriting is free. With a capacity of 10 and a
    // single 6-byte file, writing 8 bytes at position 4 gives grow 6 against 4 free, so n drops by
    // 2 to 6, the file ends at 10 bytes and the call returns false.
    const uint64_t grow = position_ + n > d.size() ? position_ + n - d.size() : 0;
    const uint64_t used = fs_.UsedBytes();
    const bool fits = used + grow <= fs_.capacity_;
    if (!fits) n -= static_cast<size_t>(grow - (fs_.capacity_ > used ? fs_.capacity_ - used : 0));
    if (d.size() < position_ + n) d.resize(position_ + n);
    if (n) std::memcpy(d.data() + position_, data, n);
    position_ += n;
    return fits;
  }
  bool Truncate(uint64_t size) override {
    if (!entry_) return false;
    entry_->data.resize(size);
    position_ = size;
    return true;
  }
  bool Seek(uint64_t offset) override {
    if (!entry_) return false;
    position_ = offset;
    return true;
  }
  uint64_t Position() const override { return position_; }
  bool Close() override {
    // Dropping the entry makes later writes, seeks and cuts fail, and lets the destructor call
    // Close again without harm.
    if (entry_) entry_->open_exclusive = false;
    entry_.reset();
    return true;
  }

 private:
  MemoryFileSystem& fs_;
  std::shared_ptr<MemoryFileSystem::Entry> entry_;
  uint64_t position_ = 0;
};

namespace {
class MemoryReader final : public FileReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> data) : data_(std::move(data)) {}
  bool Read(void* buffer, size_t n, size_t* got) override {
    // Cannot wrap, since Read and Seek both keep offset_ within the data. At the end k is 0 and
    // the call still succeeds, so *got == 0 marks the end.
    const size_t k = std::min(n, data_.size() - offset_);
    if (k) std::memcpy(buffer, data_.data() + offset_, k);
    offset_ += k;
    *got = k;
    return true;
  }
  bool Size(uint64_t* size) override {
    *size = data_.size();
    return true;
  }
  bool Seek(uint64_t offset) override {
    offset_ = static_cast<size_t>(std::min<uint64_t>(offset, data_.size()));
    return true;
  }

 private:
  std::vector<uint8_t> data_;
  size_t offset_ = 0;
};
}  // namespace

std::unique_ptr<FileWriter> MemoryFileSystem::Create(const std::u16string& path, Share share) {
  if (locked_.count(path)) return nullptr;
  auto it = files_.find(path);
  if (it != files_.end() && it->second->open_exclusive) return nullptr;
  auto entry = std::make_shared<Entry>();
  entry->open_exclusive = share == Share::None;
  // Installs a new entry instead of emptying the old one: a writer still open on the old entry
  // keeps writing there, unseen under this path.
  files_[path] = entry;
  return std::make_unique<MemoryWriter>(*this, entry);
}

std::unique_ptr<FileReader> MemoryFileSystem::OpenRead(const std::u16string& path, Share) {
  auto it = files_.find(path);
  if (it == files_.end() || locked_.count(path) || it->second->open_exclusive) return nullptr;
  return std::make_unique<MemoryReader>(it->second->data);
}

bool MemoryFileSystem::CopyNoOverwrite(const std::u16string& src, const std::u16string& dst) {
  auto it = files_.find(src);
  if (it == files_.end() || files_.count(dst) || locked_.count(dst)) return false;
  const std::vector<uint8_t>& data = it->second->data;
  const uint64_t used = UsedBytes();
  if (used + data.size() > capacity_) {
    // A full disk stops the copy part way; the partial copy stays, as with a plain file copy.
    const size_t fit = static_cast<size_t>(capacity_ > used ? capacity_ - used : 0);
    files_[dst] = std::make_shared<Entry>(Entry{std::vector<uint8_t>(data.begin(), data.begin() + fit), {}, false});
    return false;
  }
  files_[dst] = std::make_shared<Entry>(Entry{data, it->second->times, false});
  return true;
}

bool MemoryFileSystem::Move(const std::u16string& src, const std::u16string& dst, bool replace) {
  auto it = files_.find(src);
  if (it == files_.end() || it->second->open_exclusive || locked_.count(src) || locked_.count(dst)) return false;
  auto target = files_.find(dst);
  if (target != files_.end() && (!replace || target->second->open_exclusive)) return false;
  // Keeps the entry alive across the erase. An open shared writer follows the file to its new
  // name, because the entry itself moves.
  std::shared_ptr<Entry> entry = it->second;
  files_.erase(it);
  files_[dst] = std::move(entry);
  return true;
}

uint64_t MemoryFileSystem::UsedBytes() const {
  uint64_t used = 0;
  for (const auto& [path, entry] : files_) used += entry->data.size();
  return used;
}

bool MemoryFileSystem::GetTimes(const std::u16string& path, FileTimes* times) {
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  *times = it->second->times;
  return true;
}

void MemoryFileSystem::Put(const std::u16string& path, std::vector<uint8_t> data, FileTimes times) {
  // Bypasses locks, exclusive holds and capacity, so a test can set up any state.
  files_[path] = std::make_shared<Entry>(Entry{std::move(data), times, false});
}

void MemoryFileSystem::Put(const std::u16string& path, const std::string& data, FileTimes times) {
  Put(path, std::vector<uint8_t>(data.begin(), data.end()), times);
}

const std::vector<uint8_t>* MemoryFileSystem::Get(const std::u16string& path) const {
  auto it = files_.find(path);
  // The pointer refers to the live entry, so it must not be kept once the file is replaced or
  // removed.
  return it == files_.end() ? nullptr : &it->second->data;
}

std::string MemoryFileSystem::GetString(const std::u16string& path) const {
  const auto* d = Get(path);
  return d ? std::string(d->begin(), d->end()) : std::string();
}

class FaultyWriter final : public FileWriter {
 public:
  FaultyWriter(FaultyFileSystem& fs, std::unique_ptr<FileWriter> inner) : fs_(fs), inner_(std::move(inner)) {}
  bool Write(const void* data, size_t n) override {
    // Filling the budget exactly still succeeds. With a budget of 10 and 8 used, a 5-byte write
    // passes on 2 bytes, sets used_ to 10 and fails; from then on any non-empty write fails with
    // nothing passed on.
    if (fs_.used_ + n > fs_.budget_) {
      // Write the part that fits, as a full disk would, then fail.
      const size_t fit = static_cast<size_t>(fs_.budget_ - fs_.used_);
      if (fit) inner_->Write(data, fit);
      fs_.used_ = fs_.budget_;
      fs_.tripped_ = true;
      return false;
    }
    fs_.used_ += n;
    return inner_->Write(data, n);
  }
  bool Seek(uint64_t offset) override { return inner_->Seek(offset); }
  uint64_t Position() const override { return inner_->Position(); }
  bool Truncate(uint64_t size) override { return inner_->Truncate(size); }
  bool Close() override { return inner_->Close(); }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<FileWriter> inner_;
};

std::unique_ptr<FileWriter> FaultyFileSystem::Create(const std::u16string& path, Share share) {
  auto inner = inner_.Create(path, share);
  if (!inner) return nullptr;
  return std::make_unique<FaultyWriter>(*this, std::move(inner));
}

}  // namespace vx::test
