// Framework library: registry navigation, files and directories, the shell
// command runner and mailer, logging, the package MIB table look-ups and small
// text, buffer and time helpers.
//
// Paths given to these functions are used as they are (callers pass system
// paths through torvex::root_path); the package's registry root, which the
// functions know themselves, is root_path(current_package().registry_root).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "framework/package.h"
#include "framework/vqxoid.h"

// ---------------------------------------------------------------- logging

// "host program[pid]: " built by agentlog_init (empty until then).
extern char agentlog_prefix[100];

// Builds agentlog_prefix as "%s %s[%d]: " from the node name up to its first
// '.', the base name of argv0 and the process id. 0 / -1.
int agentlog_init(const char* argv0);
// One log line: "%b %d %H:%M:%S", a blank, the prefix, the caller's text
// (which carries its own newline); flushes. Characters written or -1.
int agentlog_fprintf(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The same, always to standard error.
int agentlog_fprintf_webd(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------- registry navigation

inline constexpr int NO_INDEX = 268435455;    // unused places of a get_next_index result
inline constexpr int MAX_NEXT_INDEX = 5;      // index numbers get_next_index handles

// GETNEXT over the row files of a table object. name is the object name
// without index (such as "ide/disk"), relative to the registry root or
// absolute; index holds *index_len (0 .. 5) numbers of the current row.
// Returns the smallest row index greater than the current one (index
// numbers ordered as unsigned 32-bit OID sub-ids, so -1 sorts last; a shorter
// index sorts before its extensions) in a thread-local array of 5 (unused
// places NO_INDEX) and sets *index_len to its count; null when there is none.
int* get_next_index(const char* name, const int* index, int* index_len);

// Directory iterator: opens dir when *slot is null; puts the next entry name
// (other than "." and "..") into name_out (at least 256 bytes) and returns 0;
// at the end closes the directory, clears *slot and returns -1.
int list_dir(const char* dir, char* name_out, DIR** slot);
// 0 when dir holds an entry of exactly that name, else -1.
int rfind_file(const char* dir, const char* name);
int find_file(const char* dir, const char* name);
// 1 when the directory holds no entry but "." and "..", or cannot be opened.
int is_empty_dir(const char* dir);
// Parses the index part of name (see get_index_num) into out (at most
// MAX_TABLE_INDEX = 15 numbers are stored) and its count into *count;
// -1 when name has no index part. name is not changed.
int cvt_str_to_int_array(int* out, const char* name, int* count);
// Writes ".%d" for each of the first count values (at most 80) into out.
int cvt_int_array_to_str(char* out, const int* values, int count);

// ----------------------------------------------------- files, directories

// mkdir (0700 under the umask) of every part of path before a '/' after the
// first character; with flag 1 also the whole path. Failures are ignored. 0.
int create_dir(const char* path, int flag);
// create_dir(path, 0), then fopen(path, mode) and fclose. 0 / -1.
int create_file(const char* path, const char* mode);
// create_file of "dir/name"; -1 when that is 80 characters or longer.
int create_dir_file(const char* dir, const char* name, const char* mode);
int remove_file(const char* path);  // unlink; always 0
int remove_dir(const char* path);   // rmdir's result
// Removes a file or directory tree (symbolic links are removed, not
// followed). The package's registry root itself is left alone (0). Refused
// with -1 and a log line: an empty path, "/", a path with a ".." component
// and anything outside the registry root. Relative paths are taken from the
// working directory. 0 when removed (or already missing), -1 on failure.
int remove_all_dir(const char* path);
// Copies the regular files of `from` whose names do not begin with '.' into
// the directory `to`. Both must lie inside the registry root (as above).
int copy_dir(const char* from, const char* to);
// Copies the file `from` to `to` (a file or an existing directory), both
// inside the registry root.
int copy_files(const char* from, const char* to);
// 0 when path can be opened read-only.
int get_dir(const char* path);
// The working directory in a new 64-byte buffer (free it); null when longer.
char* get_cwd();
// stat of path in a thread-local record; null for an empty path or a failure.
struct stat* get_file_stat(const char* path);
// A name starting with '/' when it exists, else the first existing
// PATH entry + "/" + name; null when none. Thread-local result.
char* which(const char* name);

// ------------------------------------------------- shell commands, mail

// Runs a (configured) command line with /bin/sh -c, standard output and
// error joined into one pipe. Reads once at most *len - 1 bytes into out
// (NUL-terminated), discards the rest, waits for the child and sets *len to
// the count of that first read (0 nothing, -1 read error). 0, or -1 when the
// command could not be started. The exit status is not looked at.
int process_linux_cmd(const char* command, char* out, int* len);

// Mails text by running mail_command with the text on its standard input
// (no temporary file). A command naming "mail" or "mailx" (bare or with a
// directory) uses the program torvex::find_tool finds, so a stand-in under
// the system root is used. -1 when the text cannot be prepared (PEER3020);
// a command that cannot be started is logged (PEER3021) and 0 returned.
int send_mail(const char* mail_command, const char* text);
// New buffer (strlen + 81 bytes) holding "%s\n" of text; free it.
char* format_unix_mail(const char* text);

// n < 0: cuts the last component off path in place and returns path;
// n = 0: the last component; n = 1: the last two components.
char* path_end(char* path, int n);
// The same for n >= 0 on a constant text (null for n < 0).
const char* path_end(const char* path, int n);
// The first difference a[i] - b[i] over the first n numbers (at least one).
int intcmp(const int* a, const int* b, int n);

// ------------------------------------------------------ package tables
// Without a package argument: current_package().

int get_mib_major_revision(int branch);
int get_mib_minor_revision(int branch);
int get_mib_condition(int branch);
int get_smallest_mib_branch();
int get_largest_mib_branch();
int get_next_mib_branch(int branch);
int is_oid_in_current_package(const vqxoid* oid);
int is_dot_in_current_package(const char* dotted);
// Server build: branch when listed, else -1 (always -1 for other packages).
int get_mib_branch(int branch);

int get_mib_major_revision(const package_t& pkg, int branch);
int get_mib_minor_revision(const package_t& pkg, int branch);
int get_mib_condition(const package_t& pkg, int branch);
int get_smallest_mib_branch(const package_t& pkg);
int get_largest_mib_branch(const package_t& pkg);
int get_next_mib_branch(const package_t& pkg, int branch);
int is_oid_in_package(const package_t& pkg, const vqxoid* oid);
int is_dot_in_package(const package_t& pkg, const char* dotted);
int get_mib_branch(const package_t& pkg, int branch);

// The package's registry root under the system root.
const char* registry_root_path();  // thread-local buffer

// ----------------------------------------------------------- helpers

// Locates a program: torvex::find_tool first, then (without a system root)
// the PATH entries. A new text (free it): the path, "" when not found; null
// when out of memory.
char* find_command_path(const char* name);

// Logs the formatted text on standard error, a newline, exits with status 1.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A trap text as the agents build it: formatted into 256 bytes (longer texts cut).
std::string format_trap_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void* newspace(int size);       // calloc
char* newstr(const char* text);  // zeroed copy; null when out of memory
unsigned int bufcpy(char* to, const char* from, unsigned short count);
unsigned int zero_it(char* buffer, unsigned short count);
// Binary to packed BCD in place: b -> (b / 10) * 16 + b % 10. Returns count.
int ctobcd(unsigned char* bytes, int count);
// Local time as month, day, year - 1900 (low byte), hour, minute, second;
// mode 1 then converts the first count bytes to BCD.
void unix_time_date(unsigned char* out, char mode, int count);
// Local time in asctime form without its newline (thread-local text).
char* asciitime();
// text null: remembers buffer as the write position (0). Otherwise appends
// text there and advances, unless text is empty or the text already at the
// position plus the new one would reach limit characters (-1). Per thread.
int append_buf(char* buffer, const char* text, unsigned int limit);
// Shell-style match of the whole text ('*' any run, '?' any one character).
// 0 match / -1.
int match_pattern(const char* text, const char* pattern);
// byte_count / 4 ints as "%d" joined by "."; a leading "1.3.6.1.4.1." becomes
// "enterprises.". -1 when the text and its NUL do not fit out_size.
int convert_intoid_to_str(char* out, unsigned int out_size, const int* ids,
                          unsigned int byte_count);
