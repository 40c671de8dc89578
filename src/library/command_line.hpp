// `corvane-live library …`: indexing and identifying from a terminal or a script.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::library {

// args: what follows "library" on the command line. Returns the exit status: 0 done, 1 a
// failure (message on stderr), 2 a usage error; identify also exits 0 on "no match".
int run_library_command(const std::vector<std::string>& args, const std::filesystem::path& data_folder);

}  // namespace corvane::library
