// Paths and contents of the recognition test data.
#pragma once

#include <boost/json.hpp>

#include <string>

#include "support/test_files.hpp"

namespace corvane::testing {

inline std::string recognition_data(const std::string& relative) { return std::string(CORVANE_TEST_DATA) + "/recognition/" + relative; }

inline boost::json::object read_json(const std::string& path) { return boost::json::parse(read_bytes(path)).as_object(); }

}  // namespace corvane::testing
