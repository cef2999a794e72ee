/*
 * Builds JSON text by appending to one string: a member or element first writes the comma it
 * needs, then its own text, while the closing bracket is added only when Text() is read. A nested
 * value is copied in as it stands at that moment, so it must be filled before it is added.
 */
#include "tests/e2e/driver/json_line.h"

#include <cstdio>

#include "common/u16.h"

namespace vxdriver {

std::string ToUtf8(const std::wstring& text) { return vx::ToUtf8(vx::as_u16(text)); }

std::string Quote(const std::string& utf8) {
  std::string out = "\"";
  // Unsigned, so that the bytes of multi-byte UTF-8 sequences (0x80 and up) do not compare as
  // negative and fall under the 0x20 test.
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The comma goes before an element, so none has to be removed at the end: pushing 1 and 2 gives
// "[1", then "[1,2".
void Json::Separator() {
  if (!empty_) text_ += ',';
  empty_ = false;
}

void Json::Key(const char* key) {
  Separator();
  text_ += Quote(key);
  text_ += ':';
}

Json& Json::Add(const char* key, const std::wstring& value) {
  Key(key);
  text_ += Quote(ToUtf8(value));
  return *this;
}

Json& Json::Add(const char* key, const char* value) {
  Key(key);
  text_ += Quote(value);
  return *this;
}

Json& Json::Add(const char* key, long long value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

Json& Json::Add(const char* key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

Json& Json::Add(const char* key, const Json& value) {
  Key(key);
  text_ += value.Text();
  return *this;
}

Json& Json::AddRect(const char* key, long left, long top, long right, long bottom) {
  Json rect = Array();
  rect.Push(left).Push(top).Push(right).Push(bottom);
  return Add(key, rect);
}

Json& Json::Push(const std::wstring& value) {
  Separator();
  text_ += Quote(ToUtf8(value));
  return *this;
}

Json& Json::Push(long long value) {
  Separator();
  text_ += std::to_string(value);
  return *this;
}

Json& Json::Push(const Json& value) {
  Separator();
  text_ += value.Text();
  return *this;
}

}  // namespace vxdriver
