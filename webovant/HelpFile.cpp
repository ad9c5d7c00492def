// Component help pages and the merged help of the installed components.
#include "webovant/HelpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "webovant/Agent.h"
#include "webovant/DataGroup.h"
#include "webovant/UnixDef.h"

namespace webovant {
namespace {

std::string Text(int id) { return ResourceText(id); }

// npos is the largest size_t, so std::max would choose it over a real position; both
// single-separator cases are therefore answered before the comparison. A path with "/" at 1 and
// "\" at 3 gives 3, and a path with neither gives npos.
size_t LastSeparator(const std::string& s) {
  size_t a = s.rfind('/'), b = s.rfind('\\');
  if (a == std::string::npos) return b;
  if (b == std::string::npos) return a;
  return std::max(a, b);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path, struct stat* st) {
  return stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// Creates or truncates a file (0664 when new).
std::unique_ptr<std::ofstream> OpenOutput(const std::string& file) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and the umask
  // still applies to 0664. An ofstream can ask for neither, hence the plain descriptor first.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) {
    writeLogFile(MessageText(IDS_LOGMSG_FILEOPENERR) + file);
    return nullptr;
  }
  close(fd);
  auto out = std::make_unique<std::ofstream>(file, std::ios::binary | std::ios::trunc);
  if (!*out) {
    writeLogFile(MessageText(IDS_LOGMSG_FILEOPENERR) + file);
    return nullptr;
  }
  return out;
}

// Reads one line of at most 1023 characters (a longer one continues as the
// next line).
bool ReadLine(std::istream& in, std::string& line) {
  line.clear();
  char buffer[1024];
  in.getline(buffer, sizeof buffer);
  // A blank line extracts its newline, so gcount() is 1 and it counts as a line. Only a read that
  // extracts nothing and fails ends the input.
  if (in.gcount() == 0 && !in) return false;
  line = buffer;
  // A full buffer sets failbit without eofbit. Left set, it would make the next getline extract
  // nothing; cleared, a line of 1500 characters arrives as 1023 and then 477.
  if (in.fail() && !in.eof()) in.clear();   // a long line: the rest follows
  return true;
}

}  // namespace

HelpFile::HelpFile(const std::string& file) {
  const std::string sub = Text(IDS_ISAPI_SUBDIR);
  // The help directory of the component, relative to the agent's directory.
  size_t at = FindBelowSystemRoot(file, sub + "/");
  if (at != std::string::npos) {
    std::string rest = file.substr(at + sub.size() + 1);
    // Two cuts take off the file name and the directory that holds it. "x/en/contents.tpl" leaves
    // "x"; "en/contents.tpl" has no separator left for the second cut, ends empty and is logged
    // below. Parsing goes on in either case.
    for (int i = 0; i < 2 && !rest.empty(); i++) {
      size_t cut = LastSeparator(rest);
      rest = cut == std::string::npos ? "" : rest.substr(0, cut);
    }
    SubPath = rest;
  }
  if (SubPath.empty()) writeLogFile(MessageText(IDS_LOGMSG_BADHELPPATH) + file);

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    writeLogFile(MessageText(IDS_LOGMSG_FILEOPENERR) + file);
    return;
  }
  std::string prefix;
  at = FindBelowSystemRoot(file, sub);
  if (at != std::string::npos) {
    prefix = "/" + file.substr(at);
    // The leading "/" added above guarantees that rfind finds a separator. A file part
    // "s/x/en/contents.tpl" becomes the prefix "/s/x/en/"; a part without any further "/" leaves
    // the prefix empty, and AddEntry then keeps the values as they are.
    prefix.erase(prefix.rfind('/'));
    if (!prefix.empty()) prefix += "/";
  }
  const std::string listStart = Text(IDS_WEBHELP_LIST_START), listEnd = Text(IDS_WEBHELP_LIST_END),
                    itemStart = Text(IDS_WEBHELP_ITEM_START);
  std::string line, item;
  bool inList = false;
  while (ReadLine(in, line)) {
    size_t ul = line.find(listStart);
    if (ul == std::string::npos) {
      Head += line + "\n";
      continue;
    }
    Head += line.substr(0, ul);
    item = line.substr(ul) + "\n";
    inList = true;
    break;
  }
  // Without a list start the whole page is already in Head, while Entries and Tail stay empty.
  if (!inList) return;
  // The list start stays with the head: it is no item of its own, and each
  // merged file's start would otherwise open a nested list.
  auto close = [&](const std::string& text) {
    // Text before the first item marker is not an item, so it joins Head, but only while there are
    // no entries. Later text reaches AddEntry even without a marker of its own.
    if (text.find(itemStart) == std::string::npos && Entries.empty()) {
      Head += text;
      return;
    }
    if (!text.empty()) AddEntry(text, prefix);
  };
  // Counts the nested lists open inside the current item. An item marker at depth 1 or more is
  // added to the enclosing item, so a sublist travels with its parent when entries are merged, and
  // a list end closes the top-level list only at depth 0.
  int depth = 0;
  while (ReadLine(in, line)) {
    line += "\n";
    size_t ul = line.find(listStart), li = line.find(itemStart), end = line.find(listEnd);
    // The branches below handle one kind of marker per line. A line with two kinds stops the
    // parse: entries closed so far remain, but the item being gathered is not added and Tail stays
    // empty.
    if ((ul != std::string::npos) + (li != std::string::npos) + (end != std::string::npos) > 1) {
      writeLogFile(MessageText(IDS_LOGMSG_BADHELPFILE) + file);
      return;
    }
    if (li != std::string::npos && depth == 0) {
      // Whatever precedes the marker on this line still belongs to the previous item; the new item
      // begins at the marker itself.
      close(item + line.substr(0, li));
      item = line.substr(li);
    } else if (ul != std::string::npos) {
      depth++;
      item += line;
    } else if (end != std::string::npos && depth > 0) {
      depth--;
      item += line;
    } else if (end != std::string::npos) {
      close(item + line.substr(0, end));
      item.clear();
      // The list end opens the tail, so Write puts merged entries in front of it and inside the
      // list.
      Tail = line.substr(end);
      while (ReadLine(in, line)) Tail += line + "\n";
      return;
    } else {
      item += line;
    }
  }
}

// Fills the key from the unchanged text, then inserts the prefix into the copy in e.Text, so the
// key never contains the prefix. An item without a usable name parameter is still stored, with an
// empty key.
void HelpFile::AddEntry(const std::string& text, const std::string& prefix) {
  HelpEntry e;
  e.Text = text;
  const std::string paramStart = Text(IDS_WEBHELP_PARAM_START), paramEnd = Text(IDS_WEBHELP_PARAM_END),
                    nameEq = Text(IDS_WEBHELP_NAME_EQ_NAME), valueStart = Text(IDS_WEBHELP_VALUE_START),
                    valueEnd = Text(IDS_WEBHELP_VALUE_END), local = Text(IDS_WEBHELP_LOCAL);
  for (size_t at = text.find(paramStart); at != std::string::npos; at = text.find(paramStart, at + 1)) {
    size_t end = text.find(paramEnd, at + paramStart.size());
    if (end == std::string::npos) break;
    std::string element = text.substr(at, end - at);
    size_t v = element.find(valueStart);
    // A parameter lacking the name text or a value is passed over, and the first one with both
    // supplies the key. If the closing value text is absent, the rest of the element is the key.
    if (element.find(nameEq) == std::string::npos || v == std::string::npos) continue;
    v += valueStart.size();
    size_t close = element.find(valueEnd, v);
    e.Key = element.substr(v, close == std::string::npos ? std::string::npos : close - v);
    break;
  }
  if (!prefix.empty()) {
    for (size_t at = e.Text.find(local); at != std::string::npos; at = e.Text.find(local, at + 1)) {
      size_t v = e.Text.find(valueStart, at + local.size());
      if (v == std::string::npos) break;
      e.Text.insert(v + valueStart.size(), prefix);
      // Continues behind the inserted prefix. With a value start of 7 characters found at v and a
      // prefix of 6, the insertion is at v + 7 and the search goes on past v + 13, so the prefix
      // is not searched itself.
      at = v + valueStart.size() + prefix.size();
    }
  }
  Entries.push_back(std::move(e));
}

void HelpFile::Write(const std::string& file) const {
  size_t cut = LastSeparator(file);
  if (cut != std::string::npos) {
    std::string dir = file.substr(0, cut);
    // mkdir makes one level only, so the parent directory must exist. A failure is logged and the
    // open below is still tried.
    if (!dir.empty() && !IsDirectory(dir) && mkdir(dir.c_str(), 0700) != 0)
      writeLogFile(MessageText(IDS_LOGMSG_DIRCREATEERR) + dir);
  }
  auto out = OpenOutput(file);
  if (out == nullptr) return;
  *out << Head << "\n";
  for (const HelpEntry& e : Entries) *out << e.Text << "\n";
  *out << Tail << "\n";
}

// Merges in one forward pass, which is why both lists must already be in key order: the search
// never goes back before the last insertion. Own entries come first among equal keys, so a, c
// merged with b, c gives a, b, c, c. The iterator is taken from insert each time because insertion
// invalidates the old one.
void HelpFile::MergeEntries(HelpFile& other) {
  auto at = Entries.begin();
  for (HelpEntry& e : other.Entries) {
    at = std::find_if(at, Entries.end(), [&](const HelpEntry& mine) { return e < mine; });
    at = Entries.insert(at, std::move(e)) + 1;
  }
  other.Entries.clear();
}

void HelpFile::AppendEntries(const HelpFile& other) {
  Entries.insert(Entries.end(), other.Entries.begin(), other.Entries.end());
}

HelpRecordList::HelpRecordList(const std::string& file) : FileName(file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    writeLogFile(MessageText(IDS_LOGMSG_FILEOPENERR) + file);
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    HelpRecord r;
    std::string* fields[] = {&r.a, &r.b, &r.c};
    int n = 0;
    size_t from = 0;
    while (n < 3 && from <= line.size()) {
      size_t tab = line.find('\t', from);
      std::string piece = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
      // Empty pieces take no field, so "x", two tabs and "y" give a = "x" and b = "y". The tab
      // that Save writes after the third field is never reached, as three pieces end the loop.
      if (!piece.empty()) *fields[n++] = piece;
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    Stored.push_back(r);
  }
}

// Consumes what it compares: each match moves from Stored to Confirmed, so a duplicate needs a
// second stored copy, and records left in Stored mean a file has gone. Meant for one call per
// loaded list, since a second call would search a reduced one.
bool HelpRecordList::Matches(const std::vector<HelpRecord>& records) {
  for (const HelpRecord& r : records) {
    auto at = std::find(Stored.begin(), Stored.end(), r);
    if (at == Stored.end()) return false;
    Confirmed.push_back(*at);
    Stored.erase(at);
  }
  return Stored.empty();
}

void HelpRecordList::Replace(const std::vector<HelpRecord>& records) {
  // Save writes both lists, so records confirmed by Matches would otherwise be written beside
  // their replacements.
  Confirmed.clear();
  Stored = records;
  Save();
}

void HelpRecordList::Save() const {
  auto out = OpenOutput(FileName);
  if (out == nullptr) return;
  for (const auto* list : {&Confirmed, &Stored})
    for (const HelpRecord& r : *list) *out << r.a << '\t' << r.b << '\t' << r.c << '\t' << '\n';
}

// Takes path, modification time and size of each existing help file as its fingerprint and
// compares these with the log. On a difference or an absent output, every present language is
// rebuilt through HelpFile, then the help map, then the log.
void BuildMergedHelp() {
  const std::string dir = ComponentsDirectory();
  const std::string sysgen = dir + Text(IDS_WEBOV_SYS_DIR);
  const std::string notFound = MessageText(IDS_LOGMSG_NOHELPFOUND);
  auto inLanguage = [](const std::string& path, const std::string& language) {
    size_t cut = LastSeparator(path);
    std::string p = path;
    // The language goes in front of the last separator: with "/en", "x/contents.tpl" becomes
    // "x/en/contents.tpl".
    p.insert(cut == std::string::npos ? 0 : cut, language);
    return p;
  };
  std::vector<HelpRecord> records;
  auto record = [&](const std::string& path) {
    struct stat st {};
    if (!IsFile(path, &st)) return false;
    records.push_back({path, std::to_string(static_cast<long long>(st.st_mtime)), std::to_string(st.st_size)});
    return true;
  };
  std::vector<std::string> present;
  // The language ids must be consecutive, because every id between these two is taken as a
  // language directory.
  for (int id = IDS_ENGLISH_DIRECTORY; id <= IDS_ITALIAN_DIRECTORY; id++) {
    const std::string language = Text(id);
    bool found = false;
    for (const InstalledComponent& c : Components()) {
      if (!c.HelpContents.empty() && record(inLanguage(dir + c.HelpContents, language))) found = true;
      if (!c.HelpIndex.empty() && record(inLanguage(dir + c.HelpIndex, language))) found = true;
    }
    if (found) present.push_back(language);
  }
  bool anyContents = false, anyIndex = false;
  for (const InstalledComponent& c : Components()) {
    if (!c.HelpMap.empty()) record(dir + c.HelpMap);
    anyContents = anyContents || !c.HelpContents.empty();
    anyIndex = anyIndex || !c.HelpIndex.empty();
  }
  // The last build counts only while its outputs are all there: the sysgen
  // preparation removes the language directories at every start.
  const std::string contentsName = Text(IDS_HELP_CONTENTS_FILE), indexName = Text(IDS_HELP_INDEX_FILE);
  bool complete = access((sysgen + "/" + Text(IDS_HELP_MAP_FILE)).c_str(), F_OK) == 0;
  for (const std::string& language : present) {
    if (anyContents && access((sysgen + language + "/" + contentsName).c_str(), F_OK) != 0) complete = false;
    if (anyIndex && access((sysgen + language + "/" + indexName).c_str(), F_OK) != 0) complete = false;
  }
  HelpRecordList log(sysgen + "/" + Text(IDS_HELP_FILE_LOG));
  if (log.Matches(records) && complete) return;

  const std::string english = Text(IDS_ENGLISH_DIRECTORY);
  for (const std::string& language : present) {
    for (bool index : {false, true}) {
      HelpFile base;
      bool haveBase = false;
      for (const InstalledComponent& c : Components()) {
        const std::string& entry = index ? c.HelpIndex : c.HelpContents;
        if (entry.empty()) continue;
        std::string path = inLanguage(dir + entry, language);
        // A component without a page in this language contributes its English one. Languages in
        // which no component has a page are not in the list at all.
        if (access(path.c_str(), F_OK) != 0 && language != english) path = inLanguage(dir + entry, english);
        if (access(path.c_str(), F_OK) != 0) {
          writeLogFile(notFound + entry);
          continue;
        }
        HelpFile file(path);
        // The first readable path supplies the head and tail of the merged page; from later files
        // only the entries are used. Index entries are sorted in by key, contents entries keep
        // component order.
        if (!haveBase) {
          base = std::move(file);
          haveBase = true;
        } else if (index) {
          base.MergeEntries(file);
        } else {
          base.AppendEntries(file);
        }
      }
      if (haveBase) base.Write(sysgen + language + "/" + (index ? indexName : contentsName));
    }
  }
  const std::string map = sysgen + "/" + Text(IDS_HELP_MAP_FILE);
  if (auto out = OpenOutput(map)) {
    for (const InstalledComponent& c : Components()) {
      if (c.HelpMap.empty()) continue;
      const std::string path = dir + c.HelpMap;
      struct stat st {};
      if (!IsFile(path, &st)) {
        writeLogFile(notFound + path);
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        writeLogFile(MessageText(IDS_LOGMSG_FILEOPENERR) + path);
        continue;
      }
      // The last read is usually short and reports failure although it delivered bytes, hence the
      // gcount() test: a file of 700 bytes is written as 512 and 188.
      char piece[512];
      while (in.read(piece, sizeof piece) || in.gcount() > 0) out->write(piece, in.gcount());
    }
    }
  // Comes after the outputs, so a run broken off earlier leaves the old records in the log.
  log.Replace(records);
}

}  // namespace webovant
