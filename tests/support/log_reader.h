// Reads back what a program under test logged into the "Log" folder below its program folder.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::testing {

// The files in <program_folder>/Log whose names start with `prefix`, joined in name order, which
// for the dated files is the order of their days: "Log-" the daily log (every line once),
// "Fatal-" the error lines, "iplog-" the web access log. Empty when the folder is missing.
std::string ReadLogFiles(const std::filesystem::path& program_folder,
                         const std::string& prefix = "Log-");

}  // namespace corvane::testing
