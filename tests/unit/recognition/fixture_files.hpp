// Paths and contents of the recognition test data.
#pragma once

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace corvane::testing {

inline std::string recognition_data(const std::string& relative) { return std::string(CORVANE_TEST_DATA) + "/recognition/" + relative; }

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline boost::json::object read_json(const std::string& path) { return boost::json::parse(read_bytes(path)).as_object(); }

}  // namespace corvane::testing
