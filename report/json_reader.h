// A small JSON reader (RFC 8259) for files the desk keeps, such as an earlier
// triage's output. They are read as input all the same: the nesting depth and
// the number of values are bounded, and text after the value is refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::report {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;                                       // a string's value, UTF-8
  std::vector<JsonValue> items;                           // an array's values
  std::vector<std::pair<std::string, JsonValue>> members;  // an object's members, in file order

  // The first member of that name, or null when this is no object or has none.
  const JsonValue* Find(std::string_view name) const;
};

struct JsonLimits {
  size_t max_depth = 64;
  size_t max_values = 4u << 20;
};

// Parses the whole text as one JSON value. False with a reason that names the
// byte offset where the text stopped being JSON or passed a limit.
bool ParseJson(std::string_view text, JsonValue* value, std::string* error, const JsonLimits& limits = {});

}  // namespace vx::report
