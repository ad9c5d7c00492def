/*
 * String helpers for the agent's text handling: trimming, splitting, key/value maps, placeholder
 * substitution, and XML, URL, address and date conversion. Raw text goes through ExtractToken,
 * directly or through the file reader behind GetStrTok, and store_token turns the tokens into map
 * entries; StrProcessTemplates then uses such maps to fill placeholders through MultiSub. Most
 * helpers work on their arguments alone, but the file reader and GetParamS keep static state
 * between calls, so two inputs cannot be read in turns and nothing here locks that state. A file
 * read must start from GetParamReset, or the rest of an earlier line is served first.
 * GenerateFilename and ExecCmdIntoMap report failure by throwing a std::string, not a
 * std::exception.
 */
#include "deploy/mystring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "deploy/runner.h"

namespace torvex::deploy {
namespace {

// Narrower than white(): the char* trimmers use this one and so leave line ends in place, while
// the std::string trimmers remove them too.
bool blank_tab(char c) { return c == ' ' || c == '\t'; }
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
// The copy comes from new[], so whoever receives it must release it with delete[]. The extra byte
// carries the terminator.
char* dup(const std::string& s) {
  char* p = new char[s.size() + 1];
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

// ---- trimming, case, small conversions ----

char* TrimRight(char* text) {
  // Returns a pointer to the last character kept, not to the start of the text; for a text that
  // ends up empty it is the start, which then holds the terminator.
  std::size_t n = std::strlen(text);
  while (n > 0 && blank_tab(text[n - 1])) text[--n] = '\0';
  return n > 0 ? text + n - 1 : text;
}

char* TrimLeft(char* text) {
  std::size_t k = 0;
  while (blank_tab(text[k])) ++k;
  // The ranges overlap, hence memmove; the added 1 moves the terminator along with the text.
  if (k > 0) std::memmove(text, text + k, std::strlen(text + k) + 1);
  return text;
}

void TrimLeft(std::string& s) {
  std::size_t k = 0;
  while (k < s.size() && white(s[k])) ++k;
  s.erase(0, k);
}

void TrimRight(std::string& s) {
  while (!s.empty() && white(s.back())) s.pop_back();
}

void Trim(std::string& s) {
  TrimRight(s);
  TrimLeft(s);
}

// The unnamed int only selects this copying overload; without it the call would compete with the
// in-place Trim. Its value is ignored.
std::string Trim(const std::string& s, int) {
  std::string c = s;
  Trim(c);
  return c;
}

std::string TrimLeft(const std::string& s, char c) {
  std::size_t k = 0;
  while (k < s.size() && s[k] == c) ++k;
  return s.substr(k);
}

std::string TrimRight(const std::string& s, char c) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == c) --n;
  return s.substr(0, n);
}

void MakeLower(std::string& s) {
  // tolower is undefined for negative values other than EOF, so bytes above 127 must go through
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string StrToLower(const std::string& s) {
  std::string c = s;
  MakeLower(c);
  return c;
}

// Trailing white space goes first, so that "a/ " with '/' gives "a/" and not "a/ /". An empty text
// becomes the separator alone.
std::string PossAddSep(const std::string& text, char sep) {
  std::string t = text;
  TrimRight(t);
  if (t.empty() || t.back() != sep) t += sep;
  return t;
}

std::string itoStr(int v) { return std::to_string(v); }
std::string ltoStr(long v) { return std::to_string(v); }
// Reads the leading digits and ignores what follows: "12ab" gives 12, and a text with no number
// gives 0, which the caller cannot tell from a real 0.
long Strtol(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }
int Strtoi(const std::string& s) { return static_cast<int>(Strtol(s)); }
long StrHextol(const std::string& s) { return std::strtol(s.c_str(), nullptr, 16); }

// An empty text passes, so callers that need at least one digit test for empty themselves, as
// DecToHex64 does. A sign or a space fails.
bool StrIsNumeric(const std::string& s) {
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}

bool StrArgIs(const std::string& arg, const std::string& name, bool ignore_case) {
  std::string rest;
  // The double dash is tested first because it would also match the single one and leave a dash in
  // the name.
  if (arg.compare(0, 2, "--") == 0)
    rest = arg.substr(2);
  else if (arg.compare(0, 1, "-") == 0)
    rest = arg.substr(1);
  else
    return false;
  return ignore_case ? StrToLower(rest) == StrToLower(name) : rest == name;
}

char c2x(int v) { return "0123456789ABCDEF"[v & 15]; }

// ---- splitting ----

std::string BreakStrFirst(const std::string& text, char sep) { return text.substr(0, text.find(sep)); }
std::string BreakStrFirst(const std::string& text, const std::string& sep) { return text.substr(0, text.find(sep)); }

// An empty result means either that sep is missing or that nothing follows it. BreakStrFirst
// answers the whole text when sep is missing, so the two together still give back all the text.
std::string BreakStrSecond(const std::string& text, char sep) {
  const auto at = text.find(sep);
  return at == std::string::npos ? std::string() : text.substr(at + 1);
}

std::string BreakStrSecond(const std::string& text, const std::string& sep) {
  const auto at = text.find(sep);
  return at == std::string::npos ? std::string() : text.substr(at + 1);
}

// Only the first two separators split: "a,b,c,d" with ',' gives "a", "b" and "c,d". Parts that are
// not there come back empty.
void ParseSepString(const std::string& text, std::string& first, std::string& second, std::string& third, char sep) {
  first = second = third = "";
  const auto a = text.find(sep);
  first = text.substr(0, a);
  if (a == std::string::npos) return;
  const auto b = text.find(sep, a + 1);
  second = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos) third = text.substr(b + 1);
}

// The results are allocated by dup and belong to the caller. A null text leaves both null; an
// empty text gives an empty first part, not null; second stays null when there is no comma.
void ParseControlString(const char* text, char** first, char** second) {
  *first = *second = nullptr;
  if (text == nullptr) return;
  const std::string t = text;
  const auto a = t.find(',');
  *first = dup(t.substr(0, a));
  if (a != std::string::npos) *second = dup(t.substr(a + 1));
}

void ParseControlString(const char* text, char** first, char** second, char** third) {
  *first = *second = *third = nullptr;
  if (text == nullptr) return;
  const std::string t = text;
  const auto a = t.find(',');
  *first = dup(t.substr(0, a));
  if (a == std::string::npos) return;
  // The second comma ends the middle part; the third part takes all the rest, further commas
  // included. Unlike the four-part form, empty fields keep their place here: "a,,c" gives "a", ""
  // and "c".
  const auto b = t.find(',', a + 1);
  *second = dup(t.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
  if (b != std::string::npos) *third = dup(t.substr(b + 1));
}

// Parts are filled in order from the non-empty fields, so ",a,,b" gives "a" and "b" and leaves
// third and fourth null. The fourth takes the remainder unsplit: "a,b,c,d,e" ends with "d,e".
void ParseControlString(const char* text, char** first, char** second, char** third, char** fourth) {
  *first = *second = *third = *fourth = nullptr;
  if (text == nullptr) return;
  const std::string t = text;
  char** out[3] = {first, second, third};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    while (pos < t.size() && t[pos] == ',') ++pos;  // empty fields are skipped
    if (pos >= t.size()) return;
    const auto end = t.find(',', pos);
    *out[i] = dup(t.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return;
    pos = end + 1;
  }
  while (pos < t.size() && t[pos] == ',') ++pos;
  if (pos < t.size()) *fourth = dup(t.substr(pos));
}

void GetDirAndFileNameFromURL(const std::string& url, std::string& first, std::string& second) {
  std::string rest = url;
  const auto dslash = rest.find("//");
  if (dslash != std::string::npos) rest.erase(0, dslash + 2);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return;
  first = rest.substr(0, slash);
  second = rest.substr(slash);
}

// Takes the first token off line and also removes the delimiters behind it: " a  b" with " "
// leaves token "a" and line "b". So line is empty exactly when no token remains, which GetStrTok
// and ExtractDelimStringData rely on to stop.
void ExtractToken(std::string& line, std::string& token, const std::string& delimiters) {
  const auto start = line.find_first_not_of(delimiters);
  if (start == std::string::npos) {
    token.clear();
    line.clear();
    return;
  }
  const auto end = line.find_first_of(delimiters, start);
  if (end == std::string::npos) {
    token = line.substr(start);
    line.clear();
    return;
  }
  token = line.substr(start, end - start);
  const auto next = line.find_first_not_of(delimiters, end);
  line = next == std::string::npos ? std::string() : line.substr(next);
}

void ExtractHead(std::string& text, std::string& head, const std::string& delimiter, bool flag) {
  std::size_t at = std::string::npos;
  if (flag)
    at = text.find_first_of(delimiter);
  else if (delimiter.size() == 1)
    at = text.find(delimiter[0]);
  // The last piece has no delimiter behind it: it becomes the head and text ends up empty. Further
  // calls then give empty heads, which IPStringToLong uses for missing parts.
  if (at == std::string::npos) {
    head = Trim(text, 0);
    text.clear();
    return;
  }
  head = Trim(text.substr(0, at), 0);
  text = Trim(text.substr(at + 1), 0);
}

// Here the delimiter is matched as a whole string, not as a set of characters. "A = 1;b=2" with
// ";" and '=' gives key "a", value "1" and leaves "b=2" in text.
void ExtractHeadPair(std::string& text, std::string& key, std::string& value, const std::string& delimiter,
                     char assign) {
  std::string head;
  const auto at = delimiter.empty() ? std::string::npos : text.find(delimiter);
  if (at == std::string::npos) {
    head = text;
    text.clear();
  } else {
    head = text.substr(0, at);
    text = text.substr(at + delimiter.size());
  }
  const auto eq = head.find(assign);
  // A piece without the assign character is still delivered, as a value with an empty key.
  if (eq == std::string::npos) {
    key.clear();
    value = Trim(head, 0);
    return;
  }
  key = StrToLower(Trim(head.substr(0, eq), 0));
  value = Trim(head.substr(eq + 1), 0);
}

// Splits as CSV does: each character of delimiters separates, except inside double quotes, and a
// doubled quote inside quotes stands for one. The text "a,""b""",c with ',' gives a,"b" and then
// c. Empty fields are kept, so an empty text gives one empty field.
std::vector<std::string> LoadDelimVecFromString(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        // Steps over the second quote of the pair, which would otherwise end the quoted part.
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (!quoted && delimiters.find(c) != std::string::npos) {
      out.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // The last field has no delimiter behind it, so it is added here.
  out.push_back(field);
  return out;
}

// ---- files and parameters ----

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives the same empty result as an empty file.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long GetFileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

// The answer is a sum: 1 when the path exists, 2 for read, 4 for write, 8 for a directory; 0 means
// stat failed. Mode 0640 gives the owner 1+2+4 = 7 and a member of the group 1+2 = 3.
int GetFilePermissions(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  int shift = 0;  // others
  // Just one set of mode bits counts, as in the kernel's own check: an owner without the write bit
  // does not get it from the group or others.
  if (st.st_uid == geteuid())
    shift = 6;
  else if (st.st_gid == getegid())
    shift = 3;
  int r = 1;
  if ((st.st_mode >> shift) & 4) r += 2;
  if ((st.st_mode >> shift) & 2) r += 4;
  if (S_ISDIR(st.st_mode)) r += 8;
  return r;
}

std::string GenerateFilename(const std::string& dir, const std::string& base, const std::string& ext) {
  std::string d = dir;
  if (!d.empty() && d.back() != '/') d += '/';
  for (int n = 1; n <= 999; ++n) {
    const std::string p = d + base + std::to_string(n) + ext;
    struct stat st {};
    // The first number for which stat fails is taken, so numbering starts at 1 and fills gaps.
    if (stat(p.c_str(), &st) != 0) return p;
  }
  throw std::string("Unable to generate filename at:") + d + base;
}

namespace {
// The shared state of the file token reader.
struct Reader {
  // The part of the current line not yet handed out; iGotLine tells whether a line is loaded at
  // all. There is a single Reader whatever FILE is passed, so changing files in mid-line needs
  // GetParamReset.
  std::string line;
  bool iGotLine = false;
};
Reader& reader() {
  static Reader r;
  return r;
}

// False only at the end of the file with nothing read. A blank line answers true with an empty
// text, and a last line without a newline still counts. A carriage return stays in the line.
bool read_line(std::FILE* file, std::string& line) {
  line.clear();
  bool any = false;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  return any;
}
}  // namespace

void GetParamReset() {
  reader().line.clear();
  reader().iGotLine = false;
}

// Hands out tokens from the loaded line and reads on when it is used up, so a token never spans
// two lines. False means the end of the file, or a null file once the loaded line is spent.
bool GetStrTok(std::FILE* file, std::string& token, const std::string& delimiters, bool skip_comments) {
  Reader& r = reader();
  while (true) {
    token.clear();
    if (r.iGotLine && !r.line.empty()) ExtractToken(r.line, token, delimiters);
    if (r.iGotLine && r.line.empty() && token.empty()) r.iGotLine = false;
    // Line ends left as tokens, such as the "\r" of a blank line in a CRLF file, do not count as
    // tokens.
    if (!token.empty() && token != "\n" && token != "\r\n" && token != "\r") {
      // A comment that starts later in a line drops the rest of that line, and only when
      // skip_comments asks for it. Lines that begin with "//" are passed over below in either
      // case.
      if (skip_comments && token.compare(0, 2, "//") == 0) {
        r.line.clear();
        r.iGotLine = false;
        continue;
      }
      return true;
    }
    // The next line that is not a "//" comment line.
    std::string line;
    do {
      if (file == nullptr || !read_line(file, line)) return false;
    } while (line.compare(0, 2, "//") == 0);
    r.line = line;
    r.iGotLine = true;
  }
}

bool GetParam(std::FILE* file, std::string& out, const std::string& delimiters, bool skip_comments) {
  return GetStrTok(file, out, delimiters, skip_comments);
}

bool GetParam(std::FILE* file, long& out, const std::string& delimiters, bool skip_comments) {
  std::string t;
  if (!GetStrTok(file, t, delimiters, skip_comments)) return false;
  // A token that is not a number is stored as 0 and still answers true; false means only that no
  // token was left.
  out = Strtol(t);
  return true;
}

bool GetParam(std::FILE* file, double& out, const std::string& delimiters, bool skip_comments) {
  std::string t;
  if (!GetStrTok(file, t, delimiters, skip_comments)) return false;
  out = std::strtod(t.c_str(), nullptr);
  return true;
}

// Call once with first set, then without it until it answers false; the later calls ignore text
// and go on with the static copy. A new first call abandons the earlier text.
bool GetParamS(const std::string& text, std::string& out, const std::string& delimiters, bool first) {
  static char buffer[4096];
  static char* save = nullptr;
  char* tok;
  if (first) {
    // strtok_r writes into what it splits, so it needs a copy of its own. Text beyond 4095
    // characters is cut off.
    std::snprintf(buffer, sizeof buffer, "%s", text.substr(0, 4095).c_str());
    tok = strtok_r(buffer, delimiters.c_str(), &save);
  } else {
    tok = save != nullptr ? strtok_r(nullptr, delimiters.c_str(), &save) : nullptr;
  }
  out = tok != nullptr ? tok : "";
  return tok != nullptr;
}

// ---- maps and substitution ----

namespace {
void store_token(StringMap& map, int& n, const std::string& token, char assign, Transform transform) {
  // Each token is also kept whole under RawData0, RawData1 and so on. The capitals keep these
  // apart from the assigned keys, which are lower-cased: "Port = 80" as the first token gives
  // RawData0 "Port = 80" and port "80". A repeated key keeps its last value.
  map["RawData" + std::to_string(n++)] = token;
  if (assign == 0) return;
  const auto at = token.find(assign);
  if (at == std::string::npos) return;
  std::string value = Trim(token.substr(at + 1), 0);
  if (transform != nullptr) value = transform(value);
  map[StrToLower(Trim(token.substr(0, at), 0))] = value;
}
}  // namespace

void ExtractDelimFileData(std::FILE* file, StringMap& map, const std::string& delimiters, char assign,
                          Transform transform) {
  // Clears what another reader may have left of its line; the reset at the end does the same for
  // the next one.
  GetParamReset();
  int n = 0;
  std::string token;
  while (GetParam(file, token, delimiters, false)) store_token(map, n, token, assign, transform);
  GetParamReset();
}

void ExtractDelimStringData(const std::string& text, StringMap& map, const std::string& delimiters, char assign,
                            Transform transform) {
  std::string rest = text, token;
  int n = 0;
  while (!rest.empty()) {
    // A rest made up only of delimiters gives an empty token and an empty rest, which ends the
    // loop. Unlike the file form, "//" has no special meaning here.
    ExtractToken(rest, token, delimiters);
    if (!token.empty()) store_token(map, n, token, assign, transform);
  }
}

StringMap ExecCmdIntoMap(const std::vector<std::string>& argv, const std::string& delimiters, char assign,
                         bool accept_failure) {
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  const ToolOutput out = argv.empty() ? ToolOutput{} : run_program(argv[0], argv, true, 1 << 20);
  if (!out.started) throw std::string("Error: unable to execute command:") + command;
  if (out.exit_code() != 0 && !accept_failure) throw std::string("Error: executing command:") + command;
  std::string text;
  // The line ends are put back because the file reader splits on them.
  for (const auto& l : out.lines) text += l + "\n";
  StringMap map;
  // The stream reads straight from text, which must therefore outlive it. fmemopen may refuse a
  // size of 0, so a command without output can end with a null stream and gives an empty map.
  std::FILE* f = fmemopen(text.data(), text.size(), "r");
  if (f != nullptr) {
    ExtractDelimFileData(f, map, delimiters, assign, nullptr);
    std::fclose(f);
  }
  return map;
}

void MapSSCat(StringMap& map, const StringMap& other) {
  // On a key present in both, the value from other wins.
  for (const auto& [k, v] : other) map[k] = v;
}

std::string stringReplace(const std::string& text, const std::string& find, const std::string& replace) {
  // An empty find matches at every position, so the loop below would not end.
  if (find.empty()) return text;
  std::string s = text;
  // The search resumes behind the inserted text, so a replacement that contains find, such as "&"
  // to "&amp;", is not replaced again.
  for (std::size_t pos = 0; (pos = s.find(find, pos)) != std::string::npos; pos += replace.size())
    s.replace(pos, find.size(), replace);
  return s;
}

std::string MultiSub(const std::string& text, const std::string& find, const std::string& replace, bool digit_guard) {
  if (find.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(find, pos);
    if (at == std::string::npos) break;
    const std::size_t after = at + find.size();
    out.append(text, pos, at - pos);
    // With the guard on, a placeholder followed by a digit is taken for a longer one and left
    // alone: replacing "%1" by "X" in "%1 %10" gives "X %10".
    if (digit_guard && after < text.size() && digit(text[after]))
      out += find;
    else
      out += replace;
    pos = after;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Each form holds up to three comma-separated items, each a key of values or a literal after
// "text:"; unknown items add nothing. With host=web and port=80, "host,text::,port" gives "web:
// 80", since a later value gets a space before it and a literal does not. Placeholders are handled
// one after another on the growing result, so an inserted value that contains a later placeholder
// is expanded too.
std::string StrProcessTemplates(const std::string& text, const StringMap& values, const StringMap& templates,
                                Transform transform) {
  std::string out = text;
  for (const auto& [placeholder, form] : templates) {
    std::string parts[3];
    ParseSepString(form, parts[0], parts[1], parts[2], ',');
    std::string repl;
    auto v = values.find(parts[0]);
    if (v != values.end())
      repl = v->second;
    else if (parts[0].compare(0, 5, "text:") == 0)
      repl = parts[0].substr(5);
    for (int i = 1; i < 3; ++i) {
      if (parts[i].empty()) continue;
      auto w = values.find(parts[i]);
      if (w != values.end())
        repl += " " + w->second;
      else if (parts[i].compare(0, 5, "text:") == 0)
        repl += parts[i].substr(5);
    }
    if (transform != nullptr) repl = transform(repl);
    out = MultiSub(out, placeholder, repl, true);
  }
  return out;
}

bool ProcessTemplates(const std::string& path, const std::string& text, const StringMap& values,
                      const StringMap& templates, Transform transform) {
  // Opening already empties an existing file, before the new text is built.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << StrProcessTemplates(text, values, templates, transform);
  return static_cast<bool>(f);
}

// ---- escaping, addresses, numbers, dates ----

std::string escapeXmlText(const std::string& s) {
  // The ampersand must go first, or those of the entities added below would be escaped again.
  std::string r = stringReplace(s, "&", "&amp;");
  r = stringReplace(r, ">", "&gt;");
  r = stringReplace(r, "<", "&lt;");
  r = stringReplace(r, "\"", "&quot;");
  r = stringReplace(r, "'", "&apos;");
  // White space at both ends is not kept, so unescapeXmlText does not bring it back.
  Trim(r);
  return r;
}

std::string unescapeXmlText(const std::string& s) {
  std::string r = stringReplace(s, "&gt;", ">");
  r = stringReplace(r, "&lt;", "<");
  r = stringReplace(r, "&quot;", "\"");
  r = stringReplace(r, "&apos;", "'");
  // The ampersand comes last: "&amp;lt;" must become "&lt;" and not "<".
  return stringReplace(r, "&amp;", "&");
}

// Only what follows "]]" needs care. A literal "]]&gt;" in the input is first marked as
// "]]&amp;gt;", so it cannot be confused with the "]]&gt;" made from a real "]]>".
// unescapeXmlCDATA undoes the two steps in reverse order.
std::string escapeXmlCDATA(const std::string& s) {
  return stringReplace(stringReplace(s, "]]&", "]]&amp;"), "]]>", "]]&gt;");
}

std::string unescapeXmlCDATA(const std::string& s) {
  return stringReplace(stringReplace(s, "]]&gt;", "]]>"), "]]&amp;", "]]&");
}

std::string URLEscapeChar(unsigned char c) { return std::string{'%', c2x(c >> 4), c2x(c & 15)}; }

std::string URLEncode(const std::string& s) {
  // These stay as they are, so a complete URL keeps its structure. The percent sign is not among
  // them: text already encoded is encoded again, "%20" becoming "%2520".
  static const std::string safe = ";/?:@=+$,-_.!~*'()";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || safe.find(ch) != std::string::npos)
      out += ch;
    else
      out += URLEscapeChar(c);
  }
  return out;
}

std::string GenerateDottedAddress(unsigned long v) {
  char buf[32];
  // The highest byte comes first: 0x01020304 starts with 1 and ends with 4.
  std::snprintf(buf, sizeof buf, "%lu.%lu.%lu.%lu", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  return buf;
}

std::string GenerateDottedAddress(const std::string& text) {
  const std::string t = Trim(text, 0);
  // A text that has a dot already, or is blank, is returned as given, untrimmed; otherwise it is
  // read as hexadecimal and cut to 32 bits.
  if (t.empty() || t.find('.') != std::string::npos) return text;
  return GenerateDottedAddress(static_cast<unsigned long>(std::strtoul(t.c_str(), nullptr, 16)) & 0xFFFFFFFFul);
}

unsigned long IPStringToLong(const std::string& text) {
  std::string t = Trim(text, 0);
  if (t.find('.') == std::string::npos) return 0;
  unsigned long v = 0;
  for (int i = 0; i < 4; ++i) {
    std::string part;
    ExtractHead(t, part, ".", false);
    // Each part is cut to one byte and shifted by 24, 16, 8 and 0 bits. Missing parts count as 0,
    // so "1.2" gives 0x01020000.
    v += (std::strtoul(part.c_str(), nullptr, 10) & 255) << (24 - 8 * i);
  }
  return v;
}

std::string DecToHex64(const std::string& text, bool prefix) {
  const std::string t = Trim(text, 0);
  // Already hexadecimal: returned trimmed but otherwise unchanged, even when prefix is false.
  if (t.compare(0, 2, "0x") == 0 || t.compare(0, 2, "0X") == 0) return t;
  if (t.empty() || !StrIsNumeric(t)) return "";
  errno = 0;
  const unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
  char buf[40];
  const unsigned long hi = static_cast<unsigned long>(v >> 32), lo = static_cast<unsigned long>(v & 0xFFFFFFFFull);
  // At least eight digits are written, more only when the upper half is not zero: 255 gives
  // "000000ff" and 4294967296 gives "100000000". The lower half is padded so that its leading
  // zeros are not lost.
  if (hi != 0)
    std::snprintf(buf, sizeof buf, "%s%lx%08lx", prefix ? "0x" : "", hi, lo);
  else
    std::snprintf(buf, sizeof buf, "%s%08lx", prefix ? "0x" : "", lo);
  return buf;
}

std::string GenXMLDateTimeFromLong(std::time_t t) {
  // Zero stands for no time and gives an empty text. Other values are written in local time,
  // without a zone offset.
  if (t == 0) return "";
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string GenXMLDateTimeFromStr(const std::string& date, const std::string& time, int order) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (parts.size() < 3) {
    const auto start = date.find_first_not_of(" -/", pos);
    if (start == std::string::npos) break;
    const auto end = date.find_first_of(" -/", start);
    parts.push_back(date.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    pos = end;
  }
  // Missing parts become empty strings, so the indexing below stays in range.
  parts.resize(3);
  std::string year, month, day;
  // 1 is month, day, year; 2 is day, month, year; 3 is year, month, day.
  switch (order) {
    case 1: month = parts[0], day = parts[1], year = parts[2]; break;
    case 2: day = parts[0], month = parts[1], year = parts[2]; break;
    case 3: year = parts[0], month = parts[1], day = parts[2]; break;
    default: return "";
  }
  std::string t;
  for (char c : time)
    if (c != ':') t += c;
  // Hours and minutes alone get zero seconds: "12:30" becomes "1230" and then "123000".
  if (t.size() == 4) t += "00";
  if (t.size() != 6 || !StrIsNumeric(t)) return "";
  // The later colon goes in first, because inserting at 2 would shift the place of the other.
  t.insert(4, ":");
  t.insert(2, ":");
  if (!StrIsNumeric(month) || month.empty()) {
    static const std::string table = "janfebmaraprmayjunjulaugsepoctnovdec";
    const std::string m = StrToLower(month);
    // Each name takes three letters, so the offset divided by 3 gives the month: "mar" is found at
    // 6, and 6 / 3 + 1 is 3.
    const auto at = m.empty() ? std::string::npos : table.find(m);
    if (at == std::string::npos) return "";
    month = std::to_string(at / 3 + 1);
  }
  return year + "-" + month + "-" + day + "T" + t;
}

}  // namespace torvex::deploy
