// System root: every absolute path the suite uses (/opt/torvex, /var/spool/torvex,
// /dev, /proc, /etc, /tmp files of the system ...) goes through root_path(), which
// places it under the directory named by the environment variable TORVEX_ROOT.
// Unset or empty, the real root is used. Tests and the demo set TORVEX_ROOT to a
// temporary directory, so nothing they do touches the machine's own files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvex {

// The current system root without a trailing slash; "" means the real root.
std::string system_root();

// An absolute path placed under the system root; a relative path is returned
// unchanged (it is relative to the working directory, which is already inside).
std::string root_path(std::string_view path);

// Looks a system tool up under the system root first (<root>/usr/bin/lspci,
// <root>/sbin/reboot ...), then, only when no system root is set, on the real
// machine. Returns "" when the tool is not found.
std::string find_tool(std::string_view name);

// At most max bytes of the file at root_path(path) (driver /proc files and
// the like); nullopt when it cannot be opened.
std::optional<std::string> read_system_file(std::string_view path, std::size_t max);

// Standard output of a system tool found by find_tool, run through /bin/sh
// with the given argument words (quoted) and standard error discarded; empty
// when the tool is missing or prints nothing.
std::string tool_output(std::string_view name, const std::vector<std::string>& args);

}  // namespace torvex
