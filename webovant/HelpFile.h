// Component help pages: a help page split into its head, its top-level list
// items and its tail (merged into the agent's own contents and index pages),
// and the record file that remembers which help files were merged last.
#pragma once

#include <string>
#include <vector>

namespace webovant {

struct HelpEntry {
  std::string Key;    // the value of the item's name parameter
  std::string Text;   // the item's whole HTML
  bool operator==(const HelpEntry& o) const { return Key == o.Key; }
  bool operator<(const HelpEntry& o) const { return Key < o.Key; }
};

class HelpFile {
 public:
  HelpFile() = default;
  explicit HelpFile(const std::string& file);
  // Writes head, entries and tail; makes the file's directory (0700) first.
  void Write(const std::string& file) const;
  // Moves the other file's entries into this list, both in key order.
  void MergeEntries(HelpFile& other);
  // Copies the other file's entries to the end of this list.
  void AppendEntries(const HelpFile& other);

  std::string Head, Tail, SubPath;
  std::vector<HelpEntry> Entries;

 private:
  void AddEntry(const std::string& text, const std::string& prefix);
};

struct HelpRecord {
  std::string a, b, c;
  bool operator==(const HelpRecord& o) const { return a == o.a && b == o.b && c == o.c; }
};

class HelpRecordList {
 public:
  explicit HelpRecordList(const std::string& file);
  // True when the records are exactly the stored ones (in any order).
  bool Matches(const std::vector<HelpRecord>& records);
  void Add(const std::string& a, const std::string& b, const std::string& c) { Stored.push_back({a, b, c}); }
  void Replace(const std::vector<HelpRecord>& records);
  void Save() const;

  std::string FileName;
  std::vector<HelpRecord> Confirmed, Stored;
};

// Builds the merged help pages of the installed components in the sysgen
// directory (contents.tpl and index.tpl per language, helpmap.js) unless the
// help files are those of the last build and its outputs are all there.
void BuildMergedHelp();

}  // namespace webovant
