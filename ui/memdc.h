// Off-screen drawing for flicker-free painting: draw into the memory DC, and
// the finished picture is copied onto the target in one blit when it goes.
#pragma once

#include <windows.h>

class CMemDC {
 public:
  // An off-screen bitmap compatible with `target`, covering `rect` in the
  // target's logical coordinates (drawing uses the same coordinates). When
  // it cannot be made, drawing goes straight to the target.
  CMemDC(HDC target, const RECT& rect);
  // Copies the picture onto the target and frees the bitmap.
  ~CMemDC();
  CMemDC(const CMemDC&) = delete;
  CMemDC& operator=(const CMemDC&) = delete;

  // The DC to draw into.
  HDC GetSafeHdc() const { return memory_ ? memory_ : target_; }
  operator HDC() const { return GetSafeHdc(); }
  // Whether drawing goes off-screen (false when the bitmap could not be made).
  bool IsOffScreen() const { return memory_ != nullptr; }

 private:
  HDC target_;
  RECT rect_;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_bitmap_ = nullptr;
};
