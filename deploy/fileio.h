// File helpers of the deployment agent. Paths here are real paths (callers
// place system paths under the root with torvex::root_path first).
#pragma once

#include <string>
#include <vector>

namespace torvex::deploy {

enum class ReadStatus { kOk, kAbsent, kUnreadable };

// The whole file. kAbsent when it does not exist, kUnreadable when it exists
// but cannot be opened or read (text is then empty).
ReadStatus read_file(const std::string& path, std::string& text);

// The file's lines, whole, without their line ends ("\n"; a last line without
// one counts too).
ReadStatus read_lines(const std::string& path, std::vector<std::string>& lines);

// Replaces the file atomically: a temporary file in the same directory is
// written, flushed and renamed over it. An existing file's mode and owner are
// kept; a new file gets new_mode; a path that is a link or not a regular file
// is refused. False (the file unchanged) on any failure.
bool replace_file(const std::string& path, const std::string& content, unsigned new_mode = 0644);

// Takes a file the deployment server left for the agent (vclient.cfg at a
// file system's root) into `to`: only a file the trust rule accepts
// (torvex::open_trusted: not a link, a regular file of root's that group and
// others cannot write), read once from the descriptor checked; its text
// replaces `to` (new_mode for a new file) and `from` is removed. kAbsent when
// there is no such file, kUnreadable when it is refused or cannot be read
// (why says why), kOk when it was read (and moved, when `to` could be
// written).
ReadStatus take_trusted_file(const std::string& from, const std::string& to, unsigned new_mode, std::string* why);

}  // namespace torvex::deploy
