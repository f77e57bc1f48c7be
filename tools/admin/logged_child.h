// Running a release step's child program (the gen action, the apply-side
// differ) with its standard output and standard error going to a log file of
// its own, so that several children can run at once without mixing their
// lines into the release command's progress display. Never through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace admin {

// Starts `args` (the program first, as an exact path; UTF-8), its standard
// input empty and both output streams written to `log_path` (created or
// truncated), waits for it without a time limit and gives its exit code
// (signed 32-bit, as base::Process gives it). Nothing when the program could
// not be started; the reason is then written into the log.
std::optional<int> RunLogged(const std::vector<std::string>& args, const std::string& log_path);

}  // namespace admin
