#include "ui/memdc.h"

CMemDC::CMemDC(HDC target, const RECT& rect) : target_(target), rect_(rect) {
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (!target || width <= 0 || height <= 0) return;
  memory_ = ::CreateCompatibleDC(target);
  if (!memory_) return;
  bitmap_ = ::CreateCompatibleBitmap(target, width, height);
  if (!bitmap_) {
    ::DeleteDC(memory_);
    memory_ = nullptr;
    return;
  }
  old_bitmap_ = ::SelectObject(memory_, bitmap_);
  // Same logical coordinates as the target: the bitmap's origin is the rectangle's corner.
  ::SetWindowOrgEx(memory_, rect.left, rect.top, nullptr);
  // Text drawn without choosing a font should look as it would on the target.
  ::SelectObject(memory_, ::GetCurrentObject(target, OBJ_FONT));
}

CMemDC::~CMemDC() {
  if (!memory_) return;
  ::BitBlt(target_, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top, memory_, rect_.left,
           rect_.top, SRCCOPY);
  ::SelectObject(memory_, old_bitmap_);
  ::DeleteObject(bitmap_);
  ::DeleteDC(memory_);
}
