#pragma once
// The whole run of sign-worker, apart from the process entry.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ravlek::signworker {

// args are the command-line arguments without the program name; returns the
// exit code. in is read only after the protocol line was written to out.
int run(const std::vector<std::string>& args, const std::optional<std::string>& expect_token,
        std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace ravlek::signworker
