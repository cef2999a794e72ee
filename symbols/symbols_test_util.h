// Helpers of vxsym's tests over binaries built at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vx::symbols::test {

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The line of source that carries "line:<marker>", so that edits of a test
// program cannot silently shift what a test checks.
inline uint32_t MarkerLine(const std::string& source, const std::string& marker) {
  std::istringstream text(ReadAll(source));
  std::string line;
  for (uint32_t n = 1; std::getline(text, line); ++n) {
    if (line.find("line:" + marker) != std::string::npos) return n;
  }
  ADD_FAILURE() << "no marker " << marker << " in " << source;
  return 0;
}

// The lines of text that start with prefix.
inline std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace vx::symbols::test
