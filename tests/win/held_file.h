// A file held open by another process (holdfile.exe beside the test), for the
// sharing rules that only a second process shows.
#pragma once

#include <windows.h>

#include <string>

namespace vx::test {

class HeldFile {
 public:
  // Starts holdfile.exe on path (exclusive: no sharing at all) and waits until it holds it.
  HeldFile(const std::wstring& path, bool exclusive);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // True once the other process holds the file.
  bool held() const { return held_; }

 private:
  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  HANDLE to_child_ = nullptr;
  HANDLE from_child_ = nullptr;
  bool held_ = false;
};

}  // namespace vx::test
