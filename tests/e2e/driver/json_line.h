// A one-line JSON object writer for the driver's results: UTF-8, keys in the order added.
#pragma once

#include <string>
#include <vector>

namespace vxdriver {

// Builds one JSON value; objects and arrays are written as they are filled.
class Json {
 public:
  // An empty object ({}); Array() gives an empty array.
  Json() : text_("{"), closer_('}') {}
  static Json Array() { return Json('[', ']'); }

  // Object members; the value is written at once.
  Json& Add(const char* key, const std::wstring& value);
  Json& Add(const char* key, const char* value);
  Json& Add(const char* key, long long value);
  Json& Add(const char* key, bool value);
  Json& Add(const char* key, const Json& value);
  Json& AddRect(const char* key, long left, long top, long right, long bottom);

  // Array elements.
  Json& Push(const std::wstring& value);
  Json& Push(long long value);
  Json& Push(const Json& value);

  // The finished text.
  std::string Text() const { return text_ + closer_; }

 private:
  Json(char opener, char closer) : text_(1, opener), closer_(closer) {}
  void Key(const char* key);
  void Separator();

  std::string text_;
  char closer_;
  bool empty_ = true;
};

// UTF-16 (as wchar_t on Windows) to UTF-8, with lone surrogates replaced by U+FFFD.
std::string ToUtf8(const std::wstring& text);
// A JSON string literal of a UTF-8 text, quotes included.
std::string Quote(const std::string& utf8);

}  // namespace vxdriver
