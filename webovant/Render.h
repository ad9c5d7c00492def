// Templates and rendering: the template reader (tags between "<!" and ">"),
// the renderer with its includes, and the page files it writes.
#pragma once

#include <fstream>
#include <set>
#include <string>

namespace webovant {

// A rendered page being written; the page is written to a temporary file and
// renamed into place when complete, so a failed rendering leaves the previous
// page, never a torn one.
class HTMLFile {
 public:
  explicit HTMLFile(const std::string& name);
  ~HTMLFile();
  HTMLFile(const HTMLFile&) = delete;
  HTMLFile& operator=(const HTMLFile&) = delete;
  void Write(const std::string& text) { out_ << text; }
  void Include(const std::string& file);
  // Completes the page: renames it into place.
  void Close();
  std::ostream& Stream() { return out_; }
  std::string Name;

 private:
  std::string temp_;
  std::ofstream out_;
  bool closed_ = false;
};

// html_data page of a template: disk.tpl -> .../webovant/html_data/disk.htm,
// set.tpf -> set.frm. Raises file_error without a "webovant" directory.
std::string PageFileName(const std::string& templ);
// Flushes the data cache when its period is over.
void RefreshDataCache();
// Test seam: the schedule's next refresh time.
void SetNextRefresh(long long when);

class TemplateFile {
 public:
  explicit TemplateFile(const std::string& path);
  // Copies text to the page up to the next tag and returns it ("" at the end).
  std::string NextTag(std::ostream& page);
  int Mode() const { return mode_; }

 private:
  std::ifstream in_;
  int mode_ = 0;
};
// The process-wide inside-a-script flag (tests).
void ResetScriptState();

class Render {
 public:
  explicit Render(const std::string& path);
  virtual ~Render() = default;
  std::string op();
  void ProcessTemplate(const std::string& templ, HTMLFile& page);
  std::string Name;
  std::set<std::string> Included;

 private:
  void Extensions(const std::string& directory, HTMLFile& page);
};

}  // namespace webovant
