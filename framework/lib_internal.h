// Framework internals shared between its source files (not for agents).
#pragma once

#include <string>

#include "framework/obj.h"

namespace torvex::fw {

// Parses the index part of name (first '.' of the last component followed by
// a digit or '-'): stores at most `max` numbers into out and the number of
// components found into *count (which may exceed max). -1 when none.
int parse_index(const char* name, int* out, int max, int* count);

// Start of the index part's dot within name, or null.
const char* index_dot(const char* name);

// Checks that path (relative paths from the working directory) lies strictly
// inside the package's registry root: no empty path, no "/", no ".."
// component, and after resolving the directories above it no escape from the
// root. *is_root is set when path names the registry root itself.
bool inside_registry(const char* path, bool* is_root);

// Runs command with /bin/sh -c; stdin_fd >= 0 becomes its standard input.
// Same contract as process_linux_cmd.
int run_shell(const char* command, int stdin_fd, char* out, int* len);

// The print_obj text of a record: the title line and, with items, one line
// per item (each ends with a newline).
std::string obj_title(const obj_t* obj);
std::string obj_item_line(const obj_t* obj, unsigned i);

// Bounded size checks shared by the writer and the reader.
bool record_sizes_fit(const obj_t* hdr, unsigned long long bytes_available);
bool record_items_fit(const obj_t* rec);

// Notes a file the registry writer writes (path as in obj_t::path) in every
// running RegistryRebuild of its directory (framework/registry_rebuild.h).
void rebuild_note(const std::string& path);

}  // namespace torvex::fw
