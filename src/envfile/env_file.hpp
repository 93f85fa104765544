#pragma once
// The .env reader: parse the file's grammar into a table, then apply the table to the process
// environment without changing any variable the process was started with.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pingbot::envfile {

// Names and values are byte strings; a later definition of a name replaces the earlier one.
using EnvironmentTable = std::map<std::string, std::string>;

// Parses the bytes of a whole file. No side effects; never consults the process environment.
// Errors, all ErrorKind::parse:
//   "unexpected character %q in variable name near %q"  a byte before the separator is no name byte
//   "zero length string"                                 the file ends in "export" and blanks
//   "unterminated quoted value %s"                       a quote is never closed
//   "expanded values exceed the limit of %d bytes"       references copied in more than the limit
[[nodiscard]] Result<EnvironmentTable> parseEnvironmentText(std::string_view text);

// References may copy in this much over one file, or as much as the file holds when that is more.
inline constexpr size_t minimumExpansionLimit = size_t{64} << 20;

// The same parse with another expansion limit in place of minimumExpansionLimit: the fuzz target
// sets a small one, since a few lines like A=$A$A copy in the whole limit on every run.
[[nodiscard]] Result<EnvironmentTable> parseEnvironmentText(std::string_view text,
                                                            size_t expansionLimit);

// Reads and parses the file whole, then sets each pair whose name the environment does not hold
// yet; pairs it cannot hold (an empty name, a NUL in the value) are skipped. Nothing is applied
// unless the whole file was read and parsed. Only a regular file (or a symlink to one) of at most
// 1 MiB is read. Errors: ErrorKind::io "open PATH: reason" or "read PATH: reason" ("Is a
// directory", "not a regular file" for a device, FIFO or socket, "larger than 1048576 bytes"),
// or one of parseEnvironmentText's.
[[nodiscard]] Result<> loadEnvironmentFile(const std::string& path);

}  // namespace pingbot::envfile
