// Trust in what another local user could have made first: the one rule every
// program applies to a System V queue, shared segment or semaphore set found
// under a well-known key, and to a file a root daemon reads for trust (a key,
// a plug-in, a configuration) or appends to (a log, a trace).
//
// Objects: used only when their creator and owner are root or this process's
// user and neither group nor others may write them; a segment or set must
// also have the size or count its maker gives it. A server that finds another
// one removes it and makes its own (sysv_claim); a client does not use it and
// behaves as when the server is absent (sysv_find). Either logs it once.
//
// Files: opened once, without following a link, and judged on the open
// descriptor: a regular file owned by root or this process's user that
// neither group nor others may write (a file written to: with one name only,
// and reached without following, in any directory of its name, a link that
// another user could have made: only a link of root's or this user's in a
// directory of theirs that neither group nor others may write, or that is
// sticky, is followed, as the kernel's protected-links rule has it).
// A file made here is made exclusively, mode 0600 (0644 where others read
// it). The caller reads or writes that descriptor and never opens the name
// again.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace torvex {

// ---------------------------------------------------------------- System V

enum class SysvKind { queue, segment, semaphores };

// What the kernel tells of one object.
struct SysvFacts {
  uid_t cuid = 0, uid = 0;  // creator, owner
  gid_t cgid = 0, gid = 0;
  unsigned mode = 0;        // permission bits
  unsigned long size = 0;   // segment: bytes; semaphore set: semaphores; queue: 0
};

// The id of the object under `key` (no object made), or -1 with errno set.
int sysv_lookup(SysvKind kind, key_t key);

// False when the object cannot be examined (gone, or not readable by us).
bool sysv_facts(SysvKind kind, int id, SysvFacts* out);

// The rule for the object `id`; `expected` (segment bytes, set count; 0: any)
// is checked too. why: what is wrong with it ("" when trusted).
bool sysv_trusted(SysvKind kind, int id, unsigned long expected = 0, std::string* why = nullptr);

// Receives one complete log line (newline included).
using TrustLog = std::function<void(const std::string& line)>;

// Client side: the object under key when it exists and is trusted, else -1.
// An untrusted one is logged once (who made it, owner, mode, size) and then
// passed over quietly for as long as it stays the same.
int sysv_find(SysvKind kind, key_t key, unsigned long expected, const TrustLog& log);

// Server side: an object under key that is this process's to use. A trusted
// one is kept (unless `fresh`: then any is removed); an untrusted one is
// removed (logged once) and a new one made with IPC_CREAT | IPC_EXCL and
// `mode`, `expected` bytes or semaphores. created tells whether this call made
// it. -1 (errno set) when none could be made, for instance an untrusted object
// this process may not remove (logged).
struct SysvClaim {
  int id = -1;
  bool created = false;
};
SysvClaim sysv_claim(SysvKind kind, key_t key, unsigned long expected, int mode, bool fresh,
                     const TrustLog& log);

// ------------------------------------------------------------------- files

// The rule on an open descriptor; `written` adds the one-name test (no hard
// link made elsewhere). why: what is wrong ("" when trusted).
bool file_trusted(int fd, bool written, std::string* why);

enum class FileUse {
  read,        // O_RDONLY
  append,      // O_WRONLY | O_APPEND; made when missing
  read_write,  // O_RDWR; made when missing
};

// Opens path once (O_NOFOLLOW, O_CLOEXEC) and checks the descriptor. A file
// to be written is reached one directory at a time; a link on the way is
// followed only when root or this process's user made it in a directory of
// theirs that neither group nor others may write or that is sticky
// (/var/run -> /run, a checkout reached through root's link in /tmp), any
// other is refused (why names the directory, errno EPERM); one that is missing is
// made exclusively with create_mode; made tells whether it was (may be null).
// -1 when it cannot be opened (why says why, errno kept: ENOENT for a missing
// file that is only read, or a missing directory) or fails the rule (why says
// what is wrong, errno EPERM).
int open_trusted(const std::string& path, FileUse use, std::string* why, unsigned create_mode = 0600,
                 bool* made = nullptr);

// The directory of a file that only root or this process's user may make or
// replace (a lock): reached as a written file's directory is, and itself
// theirs and writable by neither group nor others, sticky or not (where others
// may add a name, they could make the file first). Its descriptor (O_PATH,
// for the *at calls) and the file's name in it in `last`; -1 with why and
// errno as open_trusted.
int open_trusted_directory(const std::string& path, std::string* why, std::string& last);

// The file `name` in the directory dir (open_trusted_directory) opened or
// made as open_trusted opens or makes it.
int open_trusted_at(int dir, const std::string& name, FileUse use, std::string* why, unsigned create_mode = 0600,
                    bool* made = nullptr);

// Reading only, with every directory on the way checked as well: path must be
// absolute, without "..". It is walked from "/" down as a written file's
// directories are (a link followed only when root or this process's user made
// it where nobody else could make or replace it: a checkout reached through
// root's link in /tmp), and each directory entered, those a link leads to
// included, must belong to root or this process's user and be writable by
// neither group nor others unless it is sticky (/tmp: nobody may replace
// another's entry there). The file is opened in the last directory checked.
int open_trusted_path(const std::string& path, std::string* why);

// All of a descriptor's contents from its current offset, at most max bytes
// (more: false). False on a read error.
bool read_all(int fd, std::string& out, std::size_t max = 16u << 20);

// Tests only: called with the path once a file's descriptor passed the rule
// and before the caller uses it (a test swaps the file there).
void set_trust_checked_hook(std::function<void(const std::string& path)> hook);

}  // namespace torvex
