// Reading test data and files that the code under test wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace corvane::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file below tests/data, e.g. test_data("twitch/token.json").
inline std::string test_data(const std::string& relative) { return read_bytes(std::string(CORVANE_TEST_DATA) + "/" + relative); }

}  // namespace corvane::testing
