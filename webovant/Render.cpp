/*
 * Expands a template into a page file: literal text is copied, and each tag met on the way is
 * replaced by a data value, an included file or the menus of installed components. Render drives
 * the work, TemplateFile copies the text before a tag and then hands the tag over, and HTMLFile
 * gathers the output under a temporary name until Close. The script flag and the next refresh time
 * are process-wide, so they carry over from one template or page to the next.
 */
#include "webovant/Render.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/root.h"
#include "webovant/Agent.h"
#include "webovant/DataGroup.h"
#include "webovant/Errors.h"
#include "webovant/Tags.h"
#include "webovant/UnixDef.h"

namespace webovant {
namespace {

bool g_inScript = false;
long long g_nextRefresh = static_cast<long long>(time(nullptr));

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}
bool TagStart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '#'; }

}  // namespace

// Process 42 writes disk.htm as disk.htm.42.tmp, so two processes rendering one page do not mix
// their output. Within one process the name is the same each time, so renderings of one page must
// take turns.
HTMLFile::HTMLFile(const std::string& name) : Name(name) {
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%d.tmp", static_cast<int>(getpid()));
  temp_ = name + suffix;
  unlink(temp_.c_str());
  out_.open(temp_, std::ios::binary | std::ios::trunc);
  if (!out_) RaiseFileError(MessageText(IDS_HTML_CREATE_ERR) + name, __LINE__, "HTMLFile");
  SetReportPage(nullptr);
}

// Reached without Close when a rendering throws; the half-written temporary file is then removed
// and the previous page stays.
HTMLFile::~HTMLFile() {
  SetReportPage(nullptr);
  if (!closed_) {
    out_.close();
    unlink(temp_.c_str());
  }
}

void HTMLFile::Close() {
  out_.close();
  closed_ = true;
  // The stream is tested after close, so a write that fails in the last flush also stops the
  // rename. closed_ is already set by then, which is why the failure path removes the temporary
  // file itself.
  if (!out_ || rename(temp_.c_str(), Name.c_str()) != 0) {
    unlink(temp_.c_str());
    RaiseFileError(MessageText(IDS_HTML_CREATE_ERR) + Name, __LINE__, "HTMLFile");
  }
}

void HTMLFile::Include(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) RaiseFileError(MessageText(IDS_INCLUDE_OPEN_ERR) + file, __LINE__, "HTMLFile");
  std::string line;
  while (in.good()) {
    std::getline(in, line);
    // What a line holds beyond 2047 bytes is dropped.
    if (line.size() > 2047) line.resize(2047);
    out_ << line << "\n";
  }
}

std::string PageFileName(const std::string& templ) {
  std::string name;
  size_t dot = templ.rfind('.');
  if (dot != std::string::npos)
    name = templ.substr(0, dot) + (templ.substr(dot) == ResourceText(IDS_TPF_EXTENSION)
                                       ? ResourceText(IDS_FORM_EXTENSION)
                                       : ResourceText(IDS_HTML_EXTENSION));
  const std::string sub = ResourceText(IDS_ISAPI_SUBDIR);
  size_t at = name.empty() ? std::string::npos : FindBelowSystemRoot(name, sub, 1);
  size_t slash = name.rfind('/');
  if (at == std::string::npos || slash == std::string::npos || slash == 0 || slash < at + sub.size())
    RaiseFileError(MessageText(IDS_HTML_CREATE_ERR) + name, __LINE__, "HTMLFile");
  // The directories between the agent's own and the file name are left out:
  // .../webovant/eng/disk.tpl becomes .../webovant/html_data/disk.htm.
  size_t end = at + sub.size();
  return name.substr(0, end) + "/" + ResourceText(IDS_TEMP_SUBDIR) + name.substr(slash);
}

void SetNextRefresh(long long when) { g_nextRefresh = when; }

// Without a cache timeout the period is half the refresh timeout, but at least 30 seconds, and 60
// when the half is zero: 90 gives 45, 40 gives 30 and 1 gives 60. A cache timeout of 1 or more is
// taken as it is.
void RefreshDataCache() {
  int period = RefreshTimeoutSeconds() / 2;
  if (CacheTimeout < 1) {
    if (period == 0) period = 60;
    else if (period < 30) period = 30;
  } else {
    period = CacheTimeout;
  }
  long long now = static_cast<long long>(time(nullptr));
  if (g_nextRefresh < now) {
    g_nextRefresh = now + period;
    InvalidateAllTags();
  }
}

void ResetScriptState() { g_inScript = false; }

TemplateFile::TemplateFile(const std::string& path) : in_(path, std::ios::binary) {
  if (!in_) RaiseFileError(MessageText(IDS_TMPL_OPEN_ERR) + path, __LINE__, "TemplateFile");
}

// Reads up to a '<', then from there up to a '>', and decides what that piece is. Both delimiters
// are put back: the '<' so that it begins the piece, the '>' so that it is copied with the text
// that follows. When the piece yields a tag, get() swallows the '>' instead, so none of the tag
// reaches the page.
std::string TemplateFile::NextTag(std::ostream& page) {
  std::string tag;
  for (;;) {
    if (!in_.good()) break;
    std::string text;
    std::getline(in_, text, '<');
    const bool hitLt = !in_.eof();
    if (hitLt) in_.putback('<');
    bool lineComment = false;
    if (!text.empty()) {
      if (g_inScript) {
        // When the first "//" of this text has no line end after it, the coming '<' is still
        // inside a script's line comment, and the piece after it is copied without a search for
        // tags.
        size_t c = text.find("//");
        if (c != std::string::npos && text.find('\n', c) == std::string::npos) lineComment = true;
      }
      page << text;
    } else if (!hitLt) {
      break;
    }
    if (!hitLt || in_.peek() != '<') continue;
    std::string buf;
    std::getline(in_, buf, '>');
    const bool closed = !in_.eof();
    if (closed) in_.putback('>');
    if (lineComment) {
      page << buf;
      continue;
    }
    // Has to come before the tag test, because the D of "<!DOCTYPE" passes TagStart and would turn
    // the declaration into a tag.
    if (strncasecmp(buf.c_str(), "<!DOCTYPE", 9) == 0) {
      page << buf;
      continue;
    }
    if (buf.size() >= 3 && buf[1] == '!' && TagStart(buf[2])) {
      in_.get();
      tag = buf.substr(2);
      break;
    }
    if (buf.find("<!--") != std::string::npos) {
      if (g_inScript) {
        // Inside a script "<!--" does not hide its content from the reader, so a tag later in the
        // same piece still counts, unless "//" stands before it.
        size_t lt = buf.find("<!", 4);
        size_t slashes = buf.find("//");
        if (lt != std::string::npos && (slashes == std::string::npos || slashes > lt) && lt + 2 < buf.size() &&
            TagStart(buf[lt + 2])) {
          in_.get();
          tag = buf.substr(lt + 2);
          page << buf.substr(0, lt);
          break;
        }
        page << buf;
        continue;
      }
      // An HTML comment is copied unchanged, tags in it included.
      bool done = false;
      // A comment may hold '>' characters of its own, so it is copied piece by piece until one
      // ends in "-->". The two dashes are always in the same piece as their '>', since pieces are
      // split at '>' alone.
      while (in_.good()) {
        if (in_.peek() == '>') {
          buf += static_cast<char>(in_.get());
          if (buf.find("-->") != std::string::npos) {
            page << buf;
            done = true;
            break;
          }
        }
        page << buf;
        buf.clear();
        std::getline(in_, buf, '>');
        if (!in_.eof()) in_.putback('>');
      }
      if (!done) page << buf;
      continue;
    }
    // A tag may sit within an element: of <a href="<!abc>"> the piece read is <a href="<!abc,
    // which copies <a href=" to the page and returns abc. The closing "> is then read as plain
    // text.
    size_t second = buf.find('<', 1);
    if (second != std::string::npos) {
      size_t last = buf.rfind('<');
      if (last + 2 < buf.size() && buf[last + 1] == '!' && TagStart(buf[last + 2])) {
        in_.get();
        tag = buf.substr(last + 2);
        page << buf.substr(0, last);
        break;
      }
      page << buf;
      continue;
    }
    if (strncasecmp(buf.c_str(), "<SCRIP", 6) == 0) g_inScript = true;
    else if (strncasecmp(buf.c_str(), "</SCRIP", 7) == 0) g_inScript = false;
    page << buf;
  }
  // A suffix that names neither mode stays part of the tag, which is how "#foot.tpl" keeps its
  // extension.
  size_t dot = tag.find('.');
  if (dot == std::string::npos) {
    mode_ = 0;
  } else {
    std::string suffix = tag.substr(dot + 1);
    if (strcasecmp(suffix.c_str(), ResourceText(IDS_TAGMODE_RAW).c_str()) == 0) {
      mode_ = kModeRaw;
      tag.erase(dot);
    } else if (strcasecmp(suffix.c_str(), ResourceText(IDS_TAGMODE_ACCESS).c_str()) == 0) {
      mode_ = kModeAccess;
      tag.erase(dot);
    }
  }
  return tag;
}

// The cache is flushed, if due, before rendering starts and not between tags.
Render::Render(const std::string& path) : Name(path) { RefreshDataCache(); }

std::string Render::op() {
  try {
    std::string name = PageFileName(Name);
    HTMLFile page(name);
    ProcessTemplate(Name, page);
    page.Close();
    return name;
  } catch (const file_error& e) {
    // Unwinding has destroyed the page by now, so its temporary file is gone before the error is
    // passed on.
    throw ExceptionTrace(e, "Render::op() ", __FILE__, __LINE__);
  }
}

void Render::ProcessTemplate(const std::string& templ, HTMLFile& page) {
  TemplateFile file(templ);
  Included.insert(templ);
  size_t slash = templ.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : templ.substr(0, slash);
  std::string image = Slashes(Lower(ResourceText(IDS_IMAGE_PATH)));
  if (image.empty()) RaiseDirectoryError(IDS_SYS_DIR_NOT_FOUND, __LINE__, __FILE__);
  size_t cut = image.rfind('/');
  const std::string root =
      torvex::root_path(image.substr(0, cut == std::string::npos ? 0 : cut) + "/" + ResourceText(IDS_ISAPI_SUBDIR));
  for (;;) {
    std::string tag = file.NextTag(page.Stream());
    if (tag.empty()) return;
    if (tag[0] != '#') {
      FindTag(tag)->WriteJavaScript(page.Stream(), file.Mode());
      continue;
    }
    std::string keyword = tag.substr(1);
    if (strcasecmp(keyword.c_str(), ResourceText(IDS_MENU_EXTENSIONS).c_str()) == 0) {
      Extensions(directory, page);
      continue;
    }
    // In /a/eng/x.tpl, "#foot.tpl" means /a/eng/foot.tpl, while a keyword beginning with "/" is
    // looked up under root.
    std::string name = keyword[0] == '/' ? root + keyword : directory + "/" + keyword;
    name = LowerSystemPath(Slashes(name));
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    if (ext == ResourceText(IDS_TEMPLATE_EXTENSION) || ext == ResourceText(IDS_TPF_EXTENSION)) {
      // Names stay in Included for the whole rendering, so a template already in it gets the
      // message in place of its content, which also ends include loops.
      if (Included.count(name)) {
        page.Write(MessageText(IDS_CIRCULAR_INCLUDE_FILE) + name);
      } else {
        Included.insert(name);
        ProcessTemplate(name, page);
      }
    } else {
      page.Include(name);
    }
  }
}

void Render::Extensions(const std::string& directory, HTMLFile& page) {
  size_t slash = directory.rfind('/');
  const std::string base = slash == std::string::npos ? "" : directory.substr(0, slash + 1);
  const std::string language = slash == std::string::npos ? "" : directory.substr(slash + 1);
  _finddata_t f{};
  auto found = [&](const std::string& path) {
    intptr_t h = _findfirst(path.c_str(), &f);
    _findclose(h);
    return h != -1;
  };
  for (const InstalledComponent* c = FirstComponent(); c != nullptr; c = NextComponent()) {
    if (c->NavigationFile.empty()) continue;
    std::string full = ComponentsDirectory() + c->NavigationFile;
    // The language goes in as a directory before the file name: for "nav/menu.tpl" and "fre" the
    // search is nav/fre/menu.tpl, then nav/ENG/menu.tpl. A component with neither is skipped.
    size_t sep = full.find_last_of("/\\");
    std::string dir = sep == std::string::npos ? "" : full.substr(0, sep + 1);
    std::string file = sep == std::string::npos ? full : full.substr(sep + 1);
    if (found(dir + language + "/" + file)) ProcessTemplate(dir + language + "/" + file, page);
    else if (strcasecmp(language.c_str(), "ENG") != 0 && found(dir + "ENG/" + file))
      ProcessTemplate(dir + "ENG/" + file, page);
  }
  const std::string ext = base + ResourceText(IDS_EXTENSIONS_DIR) + language + "/";
  for (const std::string& pattern : {ResourceText(IDS_TEMPLATE_EXTENSION), ResourceText(IDS_TPF_EXTENSION)}) {
    intptr_t h = _findfirst((ext + "*" + pattern).c_str(), &f);
    // The names are gathered and the search closed before rendering, so a template that throws
    // leaves no search handle open.
    std::vector<std::string> names;
    for (int rc = h == -1 ? -1 : 0; rc == 0; rc = _findnext(h, &f)) names.push_back(ext + f.name);
    _findclose(h);
    for (const std::string& n : names) ProcessTemplate(n, page);
  }
}

}  // namespace webovant
