// Page files: any number of logically open files over as many descriptors as
// the system grants (a file closed behind its owner's back reopens where it
// stopped); the request's file-name stacks; the URL search over the home page
// and extension directories, their language directories and stored ZIP
// archives; the search-path display.
#include "httpserver/pagefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/root.h"

namespace vezo {

namespace {
constexpr char kModule[] = "pagefile";
constexpr int kReadBuffer = 8192;
// On a line of its own: request threads on other processors take numbers too.
struct alignas(64) {
  // Atomic because OpenPageFile takes its number before it enters critical section 7. The
  // increment comes first, so the first file gets id 1.
  std::atomic<uint32_t> value{0};
} g_pageFileId;

// Tests the first letter only, so both 'w' and the later 'a' count as writing.
bool Reading(const PageFile* f) { return f->mode[0] == 'r'; }

// Closes a stream of another entry to free a descriptor: the read entry with
// the lowest id first, else the write entry with the lowest id (it appends
// when it reopens). False when no stream is open.
bool CloseOldestStream(WorkingSet* ws) {
  // Pass 0 looks at readers alone, and pass 1 at writers only if pass 0 found none. Entries
  // without a stream are skipped, so the entry the caller is trying to open cannot be picked. New
  // entries are linked at the head, so age has to come from comparing ids, not from list position.
  PageFile* victim = nullptr;
  for (int pass = 0; pass < 2 && victim == nullptr; pass++) {
    for (PageFile* f = ws->PageFiles; f != nullptr; f = f->next) {
      if (f->stream == nullptr || Reading(f) != (pass == 0)) continue;
      if (victim == nullptr || f->id < victim->id) victim = f;
    }
  }
  if (victim == nullptr) return false;
  // A reader loses nothing here: its buffer and its offset live in the PageFile, not in the
  // stream. For a writer, fclose first flushes what stdio still holds, so a reopened stream
  // appends after it.
  fclose(victim->stream);
  victim->stream = nullptr;
  // Without this change OpenStream would use O_TRUNC again and wipe everything written so far.
  if (victim->mode[0] == 'w') victim->mode[0] = 'a';
  VEZO_TRACE(kDbgForm, "%s: closed '%s' (id %u)\n", "EnsurePageFileOpen", victim->name, victim->id);
  return true;
}

FILE* OpenStream(PageFile* f) {
  if (Reading(f)) {
    int fd = open(f->name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* s = fdopen(fd, "rb");
    // fdopen leaves the descriptor open when it fails, so it has to be closed here.
    if (s == nullptr) close(fd);
    return s;
  }
  // Pages and tag files are created new (no link followed); a reopened
  // writer appends to what it wrote.
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (f->mode[0] == 'a' ? O_APPEND : O_CREAT | O_TRUNC);
  // The 0600 counts only together with O_CREAT. Append mode has no O_CREAT, so if the file was
  // removed in the meantime, reopening fails instead of starting an empty file in the middle of
  // the output.
  int fd = open(f->name, flags, 0600);
  if (fd < 0) return nullptr;
  FILE* s = fdopen(fd, f->mode[0] == 'a' ? "ab" : "wb");
  if (s == nullptr) close(fd);
  return s;
}

// Opens the entry when needed and fills the read buffer; the bytes held in
// read mode, else the error. Caller holds critical section 7.
int EnsurePageFileOpen(WorkingSet* ws, PageFile* f) {
  // An entry with error -1 was read to its end and stays closed. After a failed open the error is
  // an errno, so the next call tries the open again.
  if (f->stream == nullptr && f->error != -1) {
    f->error = 0;
    for (;;) {
      f->stream = OpenStream(f);
      if (f->stream != nullptr) {
        f->error = 0;
        break;
      }
      f->error = errno;
      // Only a shortage of descriptors can be cured by closing another stream; other errors end
      // the loop with the errno kept. Each retry has closed one listed stream under section 7, so
      // the loop ends at the latest when none is left to close.
      if (f->error != EMFILE && f->error != ENFILE) break;
      OSSleep(0);
      if (!CloseOldestStream(ws)) break;
    }
  }
  if (Reading(f)) {
    // With unread bytes left, or the end already reached, nothing is read. At the end this still
    // returns the old, possibly positive, held count, so a caller must compare position with held
    // as well.
    if (f->position < f->held || f->error == -1) return f->held;
    if (f->stream == nullptr) {
      f->held = f->position = 0;
      return 0;
    }
    // One read at the place it stopped; fewer bytes than asked for is the end.
    ssize_t got;
    do {
      // pread takes its offset from f->consumed, not from the stream, which is why a stream closed
      // and reopened between two refills carries on at the right byte.
      got = pread(fileno(f->stream), f->buffer, static_cast<size_t>(f->capacity), f->consumed);
    } while (got < 0 && errno == EINTR);
    size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    f->held = static_cast<int>(n);
    f->position = 0;
    f->consumed += static_cast<long>(n);
    // A file of 10000 bytes gives 8192, then 1808, and the short second read closes the stream at
    // once, freeing the descriptor before the owner closes the file. A file of exactly 8192 bytes
    // needs a second read that returns 0.
    if (n < static_cast<size_t>(f->capacity)) {
      fclose(f->stream);
      f->stream = nullptr;
      f->error = -1;
    }
    return f->held;
  }
  // The counter advances per call that finds a stream, not per byte, and the call made by
  // OpenPageFile counts too.
  if (f->stream != nullptr && ++f->writes % 2500 == 0) OSSleep(0);
  return f->error;
}
}  // namespace

MemoryFile* FindMemoryFile(RequestBlock* block, std::string_view name) {
  // The comparison is exact, including case, unlike the one for the file-name stacks. New files
  // are linked at the head, so of two files with the same name the later one is found.
  for (MemoryFile* m = block->MemoryFiles; m != nullptr; m = m->next)
    if (name == m->name) return m;
  return nullptr;
}

void DropMemoryFile(RequestBlock* block, std::string_view name) {
  // Walking the links instead of the nodes lets the head be removed like any other entry.
  // PageFiles opened on the file keep pointers to it and its bytes, so they must not be used after
  // this.
  for (MemoryFile** link = &block->MemoryFiles; *link != nullptr; link = &(*link)->next) {
    MemoryFile* m = *link;
    if (name != m->name) continue;
    *link = m->next;
    block->arena.Free(m->bytes, __LINE__);
    block->arena.Free(m, __LINE__);
    // Leaving at once matters: CloseRequestPageFiles passes the entry's own name field, which lies
    // in the block just freed, so no further comparison may happen.
    return;
  }
}

namespace {
PageFile* NewPageFile(RequestBlock* block, const char* name, const char* mode) {
  // Only owner, name and mode are set here. EnsurePageFileOpen reads stream, error and position
  // before anything assigns them, so the new object has to start out zeroed.
  auto* f = block->arena.New<PageFile>(__LINE__);
  if (f == nullptr) return nullptr;
  f->owner = block;
  CopyText(f->name, sizeof f->name, name);
  CopyText(f->mode, sizeof f->mode, mode);
  return f;
}

// Appends to a tag file in memory, growing its block.
int AppendMemory(PageFile* f, const char* text, size_t length) {
  MemoryFile* m = f->memory;
  // Checked by subtraction so that the sum in the next line cannot wrap around 32 bits.
  if (length > UINT32_MAX - m->length) return -1;
  uint32_t need = m->length + static_cast<uint32_t>(length);
  if (need > m->capacity) {
    // Starts at 256 and doubles, unless more is needed at once: 10 bytes into an empty file give
    // 256, a need of 300 then gives 512, and a need of 2000 gives 2000. Should the doubling wrap,
    // need still wins as the larger value.
    uint32_t capacity = std::max<uint32_t>(need, std::max<uint32_t>(256, m->capacity * 2));
    RequestBlock* block = f->owner;
    auto* bytes = static_cast<char*>(block->arena.Allocate(capacity, __LINE__));
    // Nothing in m has changed yet, so after a failed allocation the earlier text is still intact.
    if (bytes == nullptr) return -1;
    if (m->bytes != nullptr) {
      memcpy(bytes, m->bytes, m->length);
      block->arena.Free(m->bytes, __LINE__);
    }
    m->bytes = bytes;
    m->capacity = capacity;
  }
  memcpy(m->bytes + m->length, text, length);
  m->length = need;
  return static_cast<int>(length);
}
}  // namespace

PageFile* OpenMemoryPageFile(RequestBlock* block, const char* name) {
  // Both objects are obtained before anything is linked, so a failure leaves the request's list as
  // it was. The byte block itself comes with the first AppendMemory.
  auto* m = block->arena.New<MemoryFile>(__LINE__);
  if (m == nullptr) return nullptr;
  PageFile* f = NewPageFile(block, name, "wb");
  if (f == nullptr) {
    block->arena.Free(m, __LINE__);
    return nullptr;
  }
  CopyText(m->name, sizeof m->name, name);
  m->next = block->MemoryFiles;
  block->MemoryFiles = m;
  f->memory = m;
  return f;
}

PageFile* OpenPageFile(RequestBlock* block, const char* name, const char* mode) {
  WorkingSet* ws = block->Ws;
  MemoryFile* m = mode != nullptr && mode[0] == 'r' && name != nullptr ? FindMemoryFile(block, name) : nullptr;
  PageFile* f = NewPageFile(block, name, mode);
  if (f == nullptr) return nullptr;
  if (m != nullptr) {
    // Read from the tag file's bytes, all of them held from the start.
    f->memory = m;
    // The reader takes the block and its length as they are now. AppendMemory replaces and frees
    // the block when it grows, so writing must be finished before the file is opened for reading.
    f->buffer = m->bytes;
    f->capacity = f->held = static_cast<int>(m->length);
    f->consumed = m->length;
    // The same mark a disk file gets at its end: there is nothing to refill from.
    f->error = -1;
    return f;
  }
  if (Reading(f)) {
    // Only readers get a buffer; writers rely on the buffering of their stdio stream.
    f->buffer = static_cast<char*>(block->arena.Allocate(kReadBuffer, __LINE__));
    if (f->buffer == nullptr) {
      block->arena.Free(f, __LINE__);
      return nullptr;
    }
    f->capacity = kReadBuffer;
  }
  // Only files with a descriptor take a number: it orders them for closing.
  f->id = ++g_pageFileId.value;
  // Section 7 guards the list and the streams in it. Once linked, this entry can have its stream
  // closed by another request whenever the section is free, so f->stream may be relied on only
  // while holding it.
  CriticalSection cs(7, kModule, __LINE__);
  f->next = ws->PageFiles;
  ws->PageFiles = f;
  // The result is not passed on: a failed open still returns an entry, with the errno in f->error.
  // For a reader this call also fills the first buffer.
  EnsurePageFileOpen(ws, f);
  return f;
}

void ClosePageFile(PageFile** pointer) {
  PageFile* f = pointer ? *pointer : nullptr;
  if (f == nullptr) return;
  if (f->memory != nullptr) {
    // The bytes stay with the file.
    if (!Reading(f)) f->memory->written = time(nullptr);
    // A reader's buffer here is the memory file's own block, so only the PageFile is freed.
    f->owner->arena.Free(f, __LINE__);
    *pointer = nullptr;
    return;
  }
  WorkingSet* ws = f->owner->Ws;
  {
    CriticalSection cs(7, kModule, __LINE__);
    // Closing and unlinking share one section, so CloseOldestStream of another request never meets
    // an entry whose stream is already closed but not yet cleared.
    if (f->stream != nullptr) fclose(f->stream);
    for (PageFile** p = &ws->PageFiles; *p != nullptr; p = &(*p)->next) {
      if (*p == f) {
        *p = f->next;
        break;
      }
    }
  }
  // Once unlinked, the entry is out of reach for other requests, so the memory can be freed
  // outside the section.
  f->owner->arena.Free(f->buffer, __LINE__);
  f->owner->arena.Free(f, __LINE__);
  *pointer = nullptr;
}

void CloseRequestPageFiles(RequestBlock* block) {
  // ClosePageFile enters section 7 itself and changes the list, so each round finds one entry,
  // leaves the section, closes it and starts again from the head.
  for (;;) {
    PageFile* mine = nullptr;
    {
      CriticalSection cs(7, kModule, __LINE__);
      for (PageFile* f = block->Ws->PageFiles; f != nullptr && mine == nullptr; f = f->next)
        if (f->owner == block) mine = f;
    }
    if (mine == nullptr) break;
    ClosePageFile(&mine);
  }
  // The tag file may be an entry just freed, or one that writes to a memory file dropped next.
  block->TagFile = nullptr;
  while (block->MemoryFiles != nullptr) DropMemoryFile(block, block->MemoryFiles->name);
}

int ReadPageByte(PageFile* f) {
  if (f == nullptr) return -1;
  // The buffer is the reading request's own: only a refill touches what the
  // page-file layer shares.
  if (f->position < f->held) return static_cast<unsigned char>(f->buffer[f->position++]);
  if (f->memory != nullptr) return -1;
  CriticalSection cs(7, kModule, __LINE__);
  if (f->position >= f->held && EnsurePageFileOpen(f->owner->Ws, f) <= 0) return -1;
  // Needed at the end of a file: after 100 of 100 bytes, EnsurePageFileOpen returns the held count
  // of 100 although position is also 100, and without this test buffer[100] would be handed out.
  if (f->position >= f->held) return -1;
  // Every stored byte is a byte (0xFF included); -1 only at the end.
  return static_cast<unsigned char>(f->buffer[f->position++]);
}

void UnreadPageByte(PageFile* f, int byte) {
  if (f == nullptr || byte < 0) return;
  // Only steps back, never stores, so the bytes of a memory file stay unchanged. A refill is
  // followed by taking a byte, so position is at least 1 after a successful read and one byte can
  // always be put back.
  if (f->position > 0 && static_cast<unsigned char>(f->buffer[f->position - 1]) == byte) f->position--;
}

// The first byte decides the token: a run of spaces, a '<' up to its '>', a single backslash or
// control byte, or text up to one of these. "Hi  <b>x" followed by a newline gives "Hi", two
// spaces, "<b>", "x" and the newline.
int ReadPageToken(PageFile* f, char* buffer, int size) {
  // There must be room for one byte and the terminator; otherwise the buffer is left untouched and
  // the result looks like the end of the file.
  if (size < 2) return 0;
  // Bytes already in the buffer are taken here; ReadPageByte only refills.
  auto next = [f]() -> int {
    if (f != nullptr && f->position < f->held) return static_cast<unsigned char>(f->buffer[f->position++]);
    return ReadPageByte(f);
  };
  int n = 0;
  int c = next();
  if (c < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // Bytes arrive as 0 to 255, so those from 0x80 up count as text and multi-byte characters are
  // not split here. Tab and line ends are control bytes and come alone.
  auto control = [](int b) { return b < 0x20 || b == 0x7F; };
  buffer[n++] = static_cast<char>(c);
  if (c == '\\' || control(c)) {
    buffer[n] = '\0';
    return n;
  }
  for (;;) {
    int b = next();
    if (b < 0) break;
    bool ends;
    if (c == ' ') {
      ends = b != ' ';
    } else if (c == '<') {
      if (b == '>') {
        // With size 4, "<ab>" gives "<ab" first, and the '>' put back opens the next token as
        // ordinary text.
        if (n >= size - 1) {
          UnreadPageByte(f, b);
          break;
        }
        buffer[n++] = '>';
        break;
      }
      // A '<' that is never closed ends at the next '<' or line end, so it cannot swallow the
      // following lines. Spaces do not end it, which keeps a tag with arguments in one token.
      ends = b == '<' || b == '\r' || b == '\n';
    } else {
      ends = b == ' ' || b == '<' || b == '\\' || control(b);
    }
    if (ends || n >= size - 1) {
      UnreadPageByte(f, b);
      break;
    }
    buffer[n++] = static_cast<char>(b);
  }
  buffer[n] = '\0';
  return n;
}

int WritePageText(PageFile* f, const char* text, size_t length) {
  if (f == nullptr || text == nullptr || length == 0) return 0;
  if (f->memory != nullptr) return Reading(f) ? -1 : AppendMemory(f, text, length);
  // The section is held over both the open and the write; otherwise another request could close
  // the stream between the two.
  CriticalSection cs(7, kModule, __LINE__);
  EnsurePageFileOpen(f->owner->Ws, f);
  if (f->stream == nullptr) return -1;
  return fwrite(text, 1, length, f->stream) == length ? static_cast<int>(length) : -1;
}

int WritePageText(PageFile* f, const char* text) { return text ? WritePageText(f, text, strlen(text)) : 0; }

// ------------------------------------------------------------ file names

bool StripSuffix(std::string& text, std::string_view suffix) {
  // The size test comes first because the pointer arithmetic would otherwise start before the
  // text. Case is ignored: "Page.HTM" without ".htm" is "Page".
  if (text.size() < suffix.size() ||
      strncasecmp(text.c_str() + text.size() - suffix.size(), suffix.data(), suffix.size()) != 0)
    return false;
  text.resize(text.size() - suffix.size());
  return true;
}

int VqxVEZOPushFileName(RequestBlock* block, pvector<pstring>& stack, const std::string& name, bool keepMissing) {
  std::string fixed = name;
  // Slashes are unified before the comparison, so both spellings of a path count as the same
  // entry.
  for (size_t i = fixed.find('\\'); i != std::string::npos; i = fixed.find('\\', i + 1)) fixed[i] = '/';
  for (const pstring& e : stack)
    if (e.size() == fixed.size() && strncasecmp(e.c_str(), fixed.c_str(), fixed.size()) == 0) return 0;
  struct stat st {};
  // A memory file has no path on disk, so it is looked up before stat is asked.
  bool exists = FindMemoryFile(block, fixed) != nullptr || stat(fixed.c_str(), &st) == 0;
  if (!exists && !keepMissing) return 0;
  try {
    stack.emplace_back(fixed);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return exists ? 1 : -1;
}

void VqxVEZOPopFileName(pvector<pstring>& stack) {
  // A push that returned 0 added nothing, so callers should pop only after a nonzero result, or
  // they remove someone else's name.
  if (!stack.empty()) stack.pop_back();
}

void AddFormTag(RequestBlock* block, const char* name, const char* value) {
  if (name == nullptr) return;
  size_t n = strlen(name);
  // The first value for a name stays; later ones are ignored, whatever their case.
  for (const HeaderEntry& t : block->FormTags)
    if (t.name.size() == n && strncasecmp(t.name.c_str(), name, n) == 0) return;
  block->FormTags.emplace_back(name, value ? value : "", &block->resource);
}

// ---------------------------------------------------------------- archives

namespace {
// The top byte is widened before the shift so that its high bit does not land in the sign of an
// int. The bytes 50 4B 03 04 give 0x04034B50.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool ReadFull(int fd, void* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // read may deliver less than asked for, so it is repeated until n bytes are there; an end or
    // error before that is a failure.
    ssize_t r = read(fd, static_cast<char*>(out) + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

int FindArchiveMember(int fd, std::string_view member, std::string* entryName, uint32_t* size) {
  // Walks the local headers from the descriptor's current position, which must be the start of
  // one, and never consults the central directory. Entry names are compared without a leading
  // slash.
  if (!member.empty() && member.front() == '/') member.remove_prefix(1);
  std::string alternative;
  if (member.size() >= 4 && strncasecmp(member.data() + member.size() - 4, ".htm", 4) == 0)
    alternative = std::string(member.substr(0, member.size() - 4)) + ".frm";
  for (;;) {
    uint8_t header[30];
    if (!ReadFull(fd, header, sizeof header)) return 0;
    // Field 8 is the compression method, and 0 means stored. Another signature, such as that of
    // the central directory, or a compressed entry ends the search.
    if (Le32(header) != 0x04034B50u || Le16(header + 8) != 0) return 0;
    // For a stored entry the uncompressed size is also the number of bytes in the archive, so it
    // serves both for copying and for skipping.
    uint32_t length = Le32(header + 22);
    uint16_t nameLength = Le16(header + 26), extra = Le16(header + 28);
    if (nameLength >= 260) return 0;
    char name[260];
    if (!ReadFull(fd, name, nameLength)) return 0;
    std::string_view n(name, nameLength);
    if (lseek(fd, extra, SEEK_CUR) < 0) return 0;
    // The test for an empty name matters because alternative stays empty unless a ".htm" member
    // was asked for.
    auto same = [&](std::string_view m) { return !m.empty() && m.size() == n.size() && strncasecmp(m.data(), n.data(), n.size()) == 0; };
    // Whichever of the two names comes first in the archive is taken. The extra field is already
    // skipped, so the descriptor stands at the data.
    if (same(member) || same(alternative)) {
      entryName->assign(n);
      *size = length;
      return 1;
    }
    if (lseek(fd, length, SEEK_CUR) < 0) return 0;
  }
}

int ExtractArchiveMember(RequestBlock* block, const std::string& archive, std::string_view member,
                         const std::string& alias, std::string* out) {
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string entry;
  uint32_t length = 0;
  int found = FindArchiveMember(fd, member, &entry, &length);
  if (found) {
    std::string target = UserCacheDirectory(block, true);
    if (alias != "/") target += (alias.front() == '/' ? alias.substr(1) : alias) + "/";
    target += entry;
    BuildDirectory(target);
    int w = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (w >= 0) {
      char piece[4096];
      while (length > 0) {
        // Never asks for more than the rest of the member, so the next header is not copied: 10000
        // bytes go as 4096, 4096 and 1808.
        size_t want = length < sizeof piece ? length : sizeof piece;
        ssize_t r = read(fd, piece, want);
        if (r <= 0 || write(w, piece, static_cast<size_t>(r)) != r) break;
        length -= static_cast<uint32_t>(r);
      }
      close(w);
      VqxVEZOPushFileName(block, block->FileStack, target, true);
    }
    *out = target;
  }
  close(fd);
  return found;
}

// ------------------------------------------------------------------ search

namespace {
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A language directory that cannot be looked at holds none of the names
// below it: one look at the directory stands for the look at each of them.
bool DirectoryThere(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Search {
  RequestBlock* block;
  SearchWriter* writer;
  int mode;
  void Row(const std::string& name, bool found) {
    if (writer == nullptr || mode == -1) return;
    if (found) {
      writer->Write("<tr> <td><b>" + Escaped(name) + "</b> </td>");
      writer->Write(" <td> <b><!=FileFound>Found<!/FileFound></b> </td> </tr>\r\n");
    } else {
      writer->Write("<tr> <td>" + Escaped(name) + " </td>");
      writer->Write(" <td> <!=FileNotFound>Not Found<!/FileNotFound> </td> </tr>\r\n");
    }
  }
  // Fills the slot when it is empty and the candidate exists (or, with a
  // member, when the archive holds it). A candidate in a directory known to
  // be missing (there == false) is not there either.
  void Check(const std::string& candidate, std::string& slot, std::string_view member, const std::string& alias,
             bool there = true) {
    // Once the slot is filled, later candidates are no longer looked at, but they still get a row,
    // shown as not found.
    bool found = false;
    if (slot.empty() && there) {
      if (member.empty()) {
        if (Exists(candidate)) {
          slot = candidate;
          found = true;
        }
      } else if (Exists(candidate)) {
        std::string out;
        if (ExtractArchiveMember(block, candidate, member, alias, &out)) {
          slot = out;
          found = true;
        }
      }
    }
    Row(member.empty() ? candidate : candidate + "(" + std::string(member) + ")", found);
  }
};

bool HtmToFrm(std::string& name) {
  if (name.size() < 4 || strncasecmp(name.c_str() + name.size() - 4, ".htm", 4) != 0) return false;
  // Both endings have four characters, so the length stays the same; VqxVEZOSearchHtmlForm relies
  // on that when it cuts relative from the chosen path.
  name.replace(name.size() - 4, 4, ".frm");
  return true;
}
}  // namespace

std::string Escaped(std::string_view text) {
  std::string out;
  // One pass over the input, so an inserted '&' is not escaped again, whereas "&lt;" in the input
  // becomes "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

int VqxVEZOSearchHtmlForm(RequestBlock* block, VEZOIsapiReference* ext, std::string* path, std::string* relative,
                          std::string* alias, bool* requestedHtm, bool* fromCache, SearchWriter* writer, int mode) {
  WorkingSet* ws = block->Ws;
  if (writer != nullptr && mode == -1) {
    writer->Write("</pre>Display the directory search paths for the target of a URL.<pre>");
    return 0;
  }
  if (writer != nullptr)
    writer->Write("<p>\r\n<table border=0 width=100%><tr> <td colspan=2 width=100% bgcolor=#006699>  <font "
                  "color=#FFFFFF size=4 face=Arial>   <b>    <!=MappedFile>Mapped File:<!/MappedFile> " +
                  Escaped(*path) + "\r\n   </b>  </font> </td></tr>");
  for (char& c : *path)
    if (c == '\\') c = '/';
  // Without any extension the alias is "/" and the base empty, which leaves the home page and the
  // cache as places to match.
  VEZOIsapiReference* e = ext != nullptr ? ext : block->Extension;
  *alias = e != nullptr ? e->Name : "/";
  std::string base = e != nullptr ? e->UrlBase : "";
  *fromCache = false;
  std::string wbem = ws->Wbem();
  std::string home = wbem + "/homepage";
  std::string cacheRoot = UserCacheRoot(block, false);
  // The path is matched against the extension's directory, then the home page, then the cache
  // root, and the first hit decides. What follows the matched part becomes relative.
  const char* hit = base.empty() ? nullptr : StrFind(path->c_str(), base.c_str(), true);
  size_t prefix = base.size();
  if (hit == nullptr) {
    hit = StrFind(path->c_str(), home.c_str(), true);
    prefix = home.size();
  }
  if (hit == nullptr) {
    hit = StrFind(path->c_str(), cacheRoot.c_str(), true);
    prefix = cacheRoot.size();
    if (hit != nullptr) {
      *alias = "/";
      *fromCache = true;
    }
  }
  if (hit == nullptr) {
    *relative = "";
    *requestedHtm = StrFind(path->c_str(), ".htm", true) != nullptr;
  } else {
    *relative = std::string(hit + prefix);
    *requestedHtm = StrFind(relative->c_str(), ".htm", true) != nullptr;
    // Ordered from most to least specific; "DEU" gives DEU, ENG and the directory without a
    // language. The empty entry always comes last.
    std::vector<std::string> languages;
    if (strncasecmp(block->Language.c_str(), "ENG", 3) == 0) {
      languages = {"ENG", ""};
    } else {
      languages = {std::string(block->Language), "ENG", ""};
    }
    std::string aliasPart = *alias == "/" ? "" : *alias;
    std::string homeSlot, extSlot;
    Search s{block, writer, mode};
    // A filled slot is kept, so the earlier language wins separately for the home page and the
    // extension directory.
    for (size_t step = 0; step < languages.size() && (homeSlot.empty() || extSlot.empty()); step++) {
      std::string l = languages[step].empty() ? "" : "/" + languages[step];
      bool last = step + 1 == languages.size();
      // For DEU, alias "/agent" and relative "/main.htm", h is home + "/DEU/agent/main.htm" and x
      // is base + "/DEU/main.htm".
      std::string h = home + l + aliasPart + *relative;
      std::string x = base + l + *relative;
      // Most language directories are absent: look at each once, and skip
      // the names that lie below a missing one.
      bool homeMissing = !l.empty() && homeSlot.empty() && !DirectoryThere(home + l);
      bool extMissing = !l.empty() && extSlot.empty() && !DirectoryThere(base + l);
      // The name lies below the language directory only if the rest starts with a slash. "/DEU"
      // followed by "x.htm" would be the file "/DEUx.htm" beside it, which still has to be looked
      // at.
      bool homeThere = !(homeMissing && (aliasPart + *relative).rfind('/', 0) == 0);
      bool extThere = !(extMissing && relative->rfind('/', 0) == 0);
      s.Check(h, homeSlot, {}, *alias, homeThere);
      s.Check(x, extSlot, {}, *alias, extThere);
      if (last && *fromCache) s.Check(cacheRoot + *relative, extSlot, {}, *alias);
      if (*requestedHtm) {
        std::string hf = h, xf = x, cf = cacheRoot + *relative;
        if (HtmToFrm(hf)) s.Check(hf, homeSlot, {}, *alias, homeThere);
        if (HtmToFrm(xf)) s.Check(xf, extSlot, {}, *alias, extThere);
        if (last && *fromCache && HtmToFrm(cf)) s.Check(cf, extSlot, {}, *alias);
      }
      std::vector<ArchiveEntry> archives;
      {
        // The matching entries are copied so that the section is not held during the file checks
        // and extractions.
        CriticalSection cs(2, kModule, __LINE__);
        for (const ArchiveEntry& a : ws->Archives)
          if (a.prefix.size() == alias->size() && strncasecmp(a.prefix.c_str(), alias->c_str(), alias->size()) == 0)
            archives.push_back(ArchiveEntry{pstring(a.prefix), pstring(a.archive)});
      }
      for (const ArchiveEntry& a : archives) {
        s.Check(home + l + aliasPart + "/" + std::string(a.archive), homeSlot, *relative, *alias, !homeMissing);
        s.Check(base + l + "/" + std::string(a.archive), extSlot, *relative, *alias, !extMissing);
      }
    }
    std::string chosen;
    if (!homeSlot.empty() && !extSlot.empty()) {
      // The home page normally takes precedence, but an extension's ".frm" is preferred to a plain
      // ".htm" there.
      if (StrFind(homeSlot.c_str(), ".htm", true) && StrFind(extSlot.c_str(), ".frm", true)) {
        chosen = extSlot;
      } else {
        bool copied = false;
        struct stat st {};
        // A recorded copy no older than the file means the home page file was not modified after
        // it, so the extension's own file is used. With a copy time of 1000, a file time of 900
        // selects the extension and 1100 the home page.
        if (stat(homeSlot.c_str(), &st) == 0) {
          CriticalSection cs(2, kModule, __LINE__);
          for (const HomePageCopy& c : ws->HomePageCopies)
            if (std::string_view(c.name) == homeSlot && c.time >= static_cast<uint32_t>(st.st_mtime)) copied = true;
        }
        chosen = copied ? extSlot : homeSlot;
      }
    } else if (!homeSlot.empty()) {
      chosen = homeSlot;
    } else if (!extSlot.empty()) {
      chosen = extSlot;
    }
    if (!chosen.empty()) {
      // Relative is taken again from the end of the chosen path by length: "/main.htm" has 9
      // characters, so a choice ending in "/main.frm" yields "/main.frm".
      size_t keep = relative->size();
      *path = chosen;
      *relative = keep <= chosen.size() ? chosen.substr(chosen.size() - keep) : chosen;
    }
  }
  if (writer != nullptr)
    writer->Write("<tr> <td colspan=2> <b><em><!=FileSelected>Selected File:<!/FileSelected></em></b> " + Escaped(*path) +
                  "\r\n </td></tr></table><form method=get><input type=text name=Url value='<!^Url>'><input "
                  "type=submit value='<!=CheckUrl>Check Url<!/CheckUrl>'>\r\n</form>");
  // The result is 0 whether or not a file was found. If none was, path keeps the requested name,
  // with its slashes unified.
  return 0;
}

}  // namespace vezo
