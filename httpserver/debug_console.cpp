// Debug module, the interactive parts: category names and their toggles, the
// category form of the debug pages, the hex dump, the console on the
// process's terminal, the process's debug file and debug.ini, and the sweep
// of old debug files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "httpserver/debug_internal.h"
#include "httpserver/pagefile.h"

namespace vezo {

namespace {
constexpr char kModule[] = "debug";

struct Category {
  const char* name;
  uint32_t bit;
};
// Order matters, because Named returns the first entry that starts with the given text: "http"
// finds http before httpsummary, and "m" finds memory. The list and the form show the entries in
// this order too.
constexpr Category kCategories[] = {
    {"memory", 0x1},           {"http", 0x2},           {"isapi", 0x4},           {"threads", 0x8},
    {"socket", 0x10},          {"httpsummary", 0x20},   {"client", 0x40},         {"startup", 0x80},
    {"information", 0x100},    {"basic", 0x200},        {"port", 0x400},          {"memorysummary", 0x800},
    {"configuration", 0x1000}, {"isapicalls", 0x2000},  {"memorytrace", 0x8000},  {"security", 0x10000},
    {"clientcookie", 0x20000}, {"applet", 0x40000},     {"extensioncall", 0x80000}, {"timing", 0x100000},
    {"shutdown", 0x200000},    {"homepage", 0x400000},  {"filesearch", 0x800000}, {"searchsummary", 0x1000000},
    {"trace", 0x2000000},      {"form", 0x4000000},     {"formsummary", 0x8000000}, {"discovery", 0x4000},
};

// Streams set by DebugSetConsoleStreams; while one is null, In and Out fall back to stdin and
// stdout.
FILE* g_in = nullptr;
FILE* g_out = nullptr;

FILE* In() { return g_in ? g_in : stdin; }
FILE* Out() { return g_out ? g_out : stdout; }

void Say(const std::string& text) {
  fputs(text.c_str(), Out());
  fflush(Out());
}

// End of input comes back as the single character 0x04, which callers test for or which matches no
// category. A normal line keeps its line feed, and one longer than 255 characters is spread over
// several calls.
std::string ReadLine() {
  char line[256];
  if (fgets(line, sizeof line, In()) == nullptr) return std::string("\x04");
  return line;
}

const char* State(uint32_t bit) { return (Debug().mask.load() & bit) ? "ENABLED" : "disabled"; }

// The category a line names (its text less the line feed, as a beginning).
const Category* Named(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Without this check a blank line would be a beginning of every name and would select the first
  // category.
  if (line.empty()) return nullptr;
  for (const Category& c : kCategories)
    if (line.size() <= strlen(c.name) && strncasecmp(c.name, line.data(), line.size()) == 0) return &c;
  return nullptr;
}

std::string Line(const char* format, const char* name, const char* state) {
  char out[96];
  snprintf(out, sizeof out, format, name, state);
  return out;
}
}  // namespace

void DebugSetConsoleStreams(FILE* in, FILE* out) {
  g_in = in;
  g_out = out;
}

// Flips the bit instead of setting it. With the default mask, a line "basic" turns that category
// off, and naming a category twice leaves it as it was. Text that matches no name is ignored.
void DebugToggleCategory(const char* text) {
  const Category* c = Named(text ? text : "");
  if (c == nullptr) return;
  Debug().mask.fetch_xor(c->bit);
  VqxVEZOTrace("debug.ini: %-13s is %s\n", c->name, State(c->bit));
}

std::string DebugCategoryList() {
  std::string out = "DebugShowCategories\n";
  for (const Category& c : kCategories) out += Line("%-13s is %s\n", c.name, State(c.bit));
  return out;
}

// With data null the dump still prints size bytes, each as FF. A byteLimit other than 0 shortens
// the middle of long dumps.
void DebugHexDump(std::string* out, const char* title, const void* data, size_t size) {
  static const uint8_t kNone[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  char line[160];
  if (title != nullptr) {
    snprintf(line, sizeof line, "%s (%d bytes)\n", title, static_cast<int>(size));
    *out += line;
  }
  size_t limit = Debug().byteLimit.load();
  bool elided = false;
  for (size_t at = 0; at < size; at += 16) {
    size_t end = at + 16 < size ? at + 16 : size;
    bool last = end == size;
    // Skips a row once the limit is reached at its end and at least limit bytes still follow it.
    // With a limit of 32 and 128 bytes, the rows at 0, 96 and 112 are printed and those from 16 to
    // 80 become a single "..." line.
    if (limit != 0 && !last && end >= limit && end + limit <= size) {
      if (!elided) *out += "...\n";
      elided = true;
      continue;
    }
    std::string hex, chars;
    for (size_t i = at; i < end; i++) {
      uint8_t b = data ? static_cast<const uint8_t*>(data)[i] : kNone[i % 16];
      char h[4];
      snprintf(h, sizeof h, "%02X ", b);
      hex += h;
      chars += isprint(b) ? static_cast<char>(b) : '.';
    }
    // Sixteen bytes of three characters fill the 48 columns, so padding keeps the text column
    // aligned when the last row is short.
    snprintf(line, sizeof line, "%08X: %-48s- %-16s\n", static_cast<unsigned>(at), hex.c_str(), chars.c_str());
    *out += line;
  }
}

std::string DebugCategoryForm() {
  std::string out = "<p>\r\n";
  char line[160];
  for (const Category& c : kCategories) {
    // The value is the bit in decimal, as DebugCategoryFormInput reads it back; basic, 0x200, is
    // sent as 512.
    snprintf(line, sizeof line, "<input type=checkbox name=category value=%u%s>%s\r\n", c.bit,
             (Debug().mask.load() & c.bit) ? " checked" : "", c.name);
    out += line;
  }
  snprintf(line, sizeof line,
           "<p>The socket byte limit bounds the bytes of each message written to the debug file (0: no limit).\r\n"
           "<input type=text name=DebugByteLimit value=%u>\r\n",
           Debug().byteLimit.load());
  return out + line;
}

// Takes the items between ampersands and ignores unknown ones. "category=512&category=2" gives the
// mask 0x202, which replaces the old one as a whole. Without any category item the mask stays as
// it is, so text with only a limit or a reset does not clear it. The reset item is compared with a
// plain space, so the text must already be decoded.
void DebugCategoryFormInput(const char* text) {
  std::string_view all(text ? text : "");
  uint32_t mask = 0;
  bool any = false;
  while (!all.empty()) {
    size_t amp = all.find('&');
    std::string item(all.substr(0, amp));
    all = amp == std::string_view::npos ? std::string_view() : all.substr(amp + 1);
    unsigned value = 0;
    if (sscanf(item.c_str(), "category=%u", &value) == 1) {
      mask |= value;
      any = true;
    } else if (sscanf(item.c_str(), "DebugByteLimit=%u", &value) == 1) {
      Debug().byteLimit.store(value);
    } else if (item == "DebugInput=reset file") {
      std::string path = DebugFileName();
      // Removing the file is enough, since DebugFileWrite opens it by path for each write and
      // creates it again with a new header.
      if (!path.empty()) unlink(path.c_str());
    }
  }
  if (any) Debug().mask.store(mask);
}

// A null console together with mode -1 leaves the console off; any other combination turns it on.
// The path is taken only while output is off, so a later call cannot redirect a debug file already
// in use.
void DebugOpen(const char* console, const char* path, int mode) {
  DebugState& d = Debug();
  DebugFiles& f = DebugFileState();
  bool switched = false;
  if (!d.console.load() && !(console == nullptr && mode == -1)) {
    d.console.store(true);
    switched = true;
  }
  if (!d.output.load()) {
    // Traces read the path inside section 1, so it is replaced under the same section.
    CriticalSection cs(1, kModule, __LINE__);
    if (path != nullptr && *path != '\0') {
      f.path = path;
    } else {
      f.path.clear();
    }
  }
  if (path == nullptr || *path == '\0') Say("Warning: no output file\n");
  // Must come before the trace below, which would return -1 without writing while output is off.
  d.output.store(true);
  if (switched) {
    f.consoleOut = Out();
    f.consoleIn = In();
  }
  VqxVEZOTrace("\nDebug Started %s\n", TimeText().c_str());
  // Runs on the calling thread, so DebugOpen does not return until the user leaves the console.
  if (d.console.load()) DebugConsole();
}

// Reads commands until one of them leaves. A blank line, end of input and s leave the console flag
// on, whereas g clears it; z stops the output itself but keeps the path.
void DebugConsole() {
  DebugState& d = Debug();
  for (;;) {
    if (!d.console.load()) {
      Say("input disabled\n");
      return;
    }
    Say("\nEnter a command character and <ENTER>\n        c       category filter selection\n        h       hex dump "
        "limit\n        l       enable/disable printer\n        p       dump memory pools\n        r       reset the "
        "debug file\n        s       step to next label\n        z       disable output\n\nDebug: ");
    std::string line = ReadLine();
    if (line == "\x04" || line.empty() || line[0] == '\n' || line[0] == '\r') return;
    char c = line[0];
    switch (c) {
      case 'c': {
        Say("category selection\n\n" + DebugCategoryList() + "select category = ");
        std::string name = ReadLine();
        if (const Category* k = Named(name)) {
          d.mask.fetch_xor(k->bit);
          Say(Line("\n%-13s is %s\n\n", k->name, State(k->bit)));
        }
        break;
      }
      case 'g':
        Say("go, input/output disabled\n");
        d.step.store(true);
        d.console.store(false);
        return;
      case 'h': {
        Say("hex dump limit was " + std::to_string(d.byteLimit.load()) + "\nhex dump limit = ");
        std::string n = ReadLine();
        // Input that does not start with a digit keeps the current limit; entering 0 removes it.
        if (!n.empty() && isdigit(static_cast<unsigned char>(n[0]))) d.byteLimit.store(static_cast<uint32_t>(strtoul(n.c_str(), nullptr, 10)));
        Say("hex dump limit is " + std::to_string(d.byteLimit.load()) + "\n");
        break;
      }
      case 'l': {
        DebugFiles& f = DebugFileState();
        Say("printer = " + f.printer + "\n\nselect printer = ");
        std::string name = ReadLine();
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // An empty answer keeps the current printer. Passing it on would select the LPT1 file
        // instead.
        if (!name.empty() && name != "\x04") DebugSetPrinter(name.c_str());
        Say(d.printer.load() ? "printer = enabled\n\n" : "printer = disabled\n\n");
        break;
      }
      case 'p':
        for (uint32_t root : PoolRootsInUse()) {
          char text[96];
          snprintf(text, sizeof text, "root %u: %u pools, %u in use\n", root, PoolCount(root), PoolsInUse(root));
          Say(text);
        }
        break;
      case 'r': {
        Say("debug file reset\n");
        std::string path = DebugFileName();
        if (!path.empty()) unlink(path.c_str());
        break;
      }
      case 's':
        Say("step to next label\n");
        d.step.store(true);
        return;
      case 'z':
        Say("output disabled\n");
        d.output.store(false);
        return;
      default: {
        char echo[16];
        if (isprint(static_cast<unsigned char>(c))) snprintf(echo, sizeof echo, "%c\n", c);
        else snprintf(echo, sizeof echo, "<%04X>\n", static_cast<unsigned char>(c));
        Say(echo);
      }
    }
  }
}

// The printer is a file that DebugEmit appends to. A name without a slash is placed in the data
// directory, and one with a slash is used as given. The flag is stored after the path, so printing
// is not switched on before its target is known.
void DebugSetPrinter(const char* name) {
  DebugFiles& f = DebugFileState();
  std::string n = name ? name : "";
  {
    CriticalSection cs(1, kModule, __LINE__);
    // "LPT1:" names a file in the data directory; "none" turns printing off.
    if (n == "LPT1:" || n.empty()) f.printer = OSGetWBEMDirectory() + "/LPT1.bug";
    else if (n.find('/') == std::string::npos) f.printer = OSGetWBEMDirectory() + "/" + n;
    else f.printer = n;
  }
  Debug().printer.store(n != "none");
}

// Opens one debug file for the process, if the options or the installed form ask for it, and then
// applies debug.ini. Failures end it silently and leave output off.
void VqxVEZOOpenDebugFile(const VEZOConfiguration* cfg) {
  std::string fixed = OSGetWBEMDirectory();
  bool form = DebugFormInstalled();
  std::string options = cfg != nullptr ? cfg->DebugOptions : "";
  // An installed form stands in for missing options and asks for the interactive console.
  if (form && options.empty()) options = "<i>";
  if (cfg != nullptr ? options.empty() : !form) return;
  // When output is already on, for example from an earlier instance, that file remains in use.
  if (Debug().output.load()) return;
  std::string path;
  int fd = -1;
  BuildDirectory(fixed + "/cache/");
  for (int tries = 0; tries < 64 && fd < 0; tries++) {
    path = fixed + "/cache/" + UniqueName() + ".bug";
    fd = OSCreateExclusive(path.c_str());
    // Only a name that already exists is worth another try; for any other error a new name would
    // not help.
    if (fd < 0 && errno != EEXIST) return;
  }
  if (fd < 0) return;
  std::string head = "00000009\nVqxVEZOOpenDebugFile opened " + path + " at " + TimeText();
  char stamp[16];
  // The placeholder and the stamp are both nine characters long, so replacing one with the other
  // leaves the length valid. A head of 100 bytes gets 00000064, and the first trace continues
  // right behind it.
  snprintf(stamp, sizeof stamp, "%08lX\n", static_cast<unsigned long>(head.size()));
  head.replace(0, 9, stamp);
  if (write(fd, head.data(), head.size()) < 0) { /* the file stays empty; traces still go there */ }
  close(fd);
  size_t lt = options.find('<'), gt = options.find('>');
  // The options must begin with "<" and have an i before the first ">". "<i>" qualifies; "<x>i"
  // does not, since its i comes after the bracket.
  bool interactive = lt == 0 && gt != std::string::npos && options.find('i') < gt;
  // In interactive mode the user's console session ends before debug.ini is read, so the toggles
  // in the file act on whatever mask the session left.
  DebugOpen(nullptr, path.c_str(), interactive ? 0 : -1);
  // debug.ini: one category (or the printer keyword) a line.
  std::string text = ReadIniText(fixed + "/homepage/debug.ini");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind("EnablePrinterOutput", 0) == 0) {
      // DebugSetPrinter also turns printing on; the store below is needed for a printer that was
      // chosen earlier and is now disabled.
      if (DebugFileState().printer.empty()) DebugSetPrinter("LPT1:");
      Debug().printer.store(true);
    } else {
      DebugToggleCategory(line.c_str());
    }
  }
}

void DeleteOldDebugFiles(WorkingSet* ws) {
  std::string pattern = ws->Wbem() + "/cache/*.bug";
  OSFindRecord r{};
  intptr_t h = OSFindFirstFile(pattern.c_str(), &r);
  if (h == -1) return;
  uint32_t now = NowSeconds();
  std::string dir = ws->Wbem() + "/cache/";
  std::string own = DebugFileName();
  do {
    std::string path = dir + r.name;
    // Files untouched for more than 28800 seconds, eight hours, are removed. At time 100000 a file
    // from 71199 goes and one from 71200 stays. The process's own file is kept whatever its age,
    // because it may be quiet yet still in use.
    if (r.mtime + 28800u < now && path != own) unlink(path.c_str());
  } while (OSFindNextFile(h, &r) == 0);
  OSFindClose(h);
}

// Returns the ring's text from oldest to newest. A file that cannot be opened, is shorter than its
// header or has 16 MiB or more gives an empty string.
std::string DebugFileText(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  struct stat st {};
  fstat(fd, &st);
  std::string all(static_cast<size_t>(st.st_size > 0 && st.st_size < 16 * 1024 * 1024 ? st.st_size : 0), '\0');
  ssize_t n = all.empty() ? 0 : pread(fd, all.data(), all.size(), 0);
  close(fd);
  if (n < 9) return out;
  all.resize(static_cast<size_t>(n));
  long offset = strtol(all.substr(0, 8).c_str(), nullptr, 16);
  // A position outside the file counts as 9, so the text is returned in the order it is stored.
  if (offset < 9 || offset > static_cast<long>(all.size())) offset = 9;
  // From the write position to the end, then from 9 back to it.
  std::string ring = all.substr(static_cast<size_t>(offset)) + all.substr(9, static_cast<size_t>(offset) - 9);
  // After a wrap the oldest line has usually been partly overwritten, so everything up to the
  // first line feed is dropped. Before a wrap this removes the "opened" line that starts the file.
  size_t feed = ring.find('\n');
  return feed == std::string::npos ? std::string() : ring.substr(feed + 1);
}

}  // namespace vezo
