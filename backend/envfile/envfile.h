#pragma once

// The process settings: environment variables, completed at start-up from an environment
// file.

#include <string>

namespace envfile {

/// Reads and parses the environment file `name` (relative to the working directory) and
/// sets each of its assignments whose name is not yet in the process environment; a name
/// already present wins even when its value is empty. Assignments the environment cannot
/// hold (empty name, NUL byte in the value) are skipped. Returns false, with a description
/// in `error` when given, if the file cannot be opened or read or has a syntax error; then
/// nothing from it has been set. Call it before any other thread starts.
bool LoadEnvFile(const std::string& name, std::string* error = nullptr);

/// The value of the environment variable `key`, or "" when it is unset.
std::string Setting(const char* key);

} // namespace envfile
