// Form pages: the processor that turns a page with server tags, includes,
// request parameters and translatable texts into an ordinary page for one
// request, the request's arguments and form values, tag files, exported tag
// tables, and buffer bodies sent as forms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <unordered_map>

#include "httpserver/pagefile.h"

namespace vezo {

namespace {
constexpr char kModule[] = "form";
// Size of the stack buffer that token readers here pass to ReadPageToken, and the limit for names
// in FindTag. Each nested form puts another such buffer on the stack, so raising it multiplies
// with the nesting depth.
constexpr int kTokenSize = 2048;

// The length test comes first, so the comparison never reads past the shorter view. An empty
// prefix matches any text, which is why FindTag rejects an empty name itself.
bool BeginsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The entry whose name begins with the candidate (over the candidate's length).
const VEZOExportedTag* FindTag(const VEZOExportedTag* table, std::string_view name) {
  // An empty name would be a prefix of the first entry and so run an arbitrary tag. The match goes
  // one way: candidate "ver" finds an entry "version", but "versions" does not.
  if (table == nullptr || name.empty()) return nullptr;
  if (table == BuiltinTags()) {
    // The built-in table's names in lower case, in table order, and for
    // each of them the entry a tag of exactly that name finds (the first
    // one in table order that begins with it).
    struct Index {
      std::vector<std::pair<std::string, const VEZOExportedTag*>> entries;
      std::unordered_map<std::string_view, const VEZOExportedTag*> exact;
    };
    // Built once, on the first lookup in the built-in table; the language makes that
    // initialization thread-safe, and afterwards the index is only read, so no lock is needed.
    static const Index index = [] {
      Index x;
      for (const VEZOExportedTag* t = BuiltinTags(); t->Name != nullptr; t++) {
        if (t->Callback == nullptr || t->Name[0] == '\0') continue;
        std::string lower(t->Name);
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        x.entries.emplace_back(std::move(lower), t);
      }
      // This runs after the first loop because the map's keys are views into the strings of
      // entries, which must not be reallocated any more. With "abc" listed before "ab", the exact
      // key "ab" maps to the "abc" entry, the same result a scan in table order gives. The inner
      // loop always finds something, since an entry begins with its own name.
      for (const auto& e : x.entries) {
        std::string_view key = e.first;
        if (x.exact.count(key) != 0) continue;
        for (const auto& f : x.entries)
          if (f.first.compare(0, key.size(), key) == 0) {
            x.exact.emplace(key, f.second);
            break;
          }
      }
      return x;
    }();
    char lower[kTokenSize];
    if (name.size() >= sizeof lower) return nullptr;   // longer than any token, so than any name
    for (size_t i = 0; i < name.size(); i++) lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    std::string_view key(lower, name.size());
    auto hit = index.exact.find(key);
    // Full names are answered by the map; only abbreviated or unknown names pay for the scan
    // below.
    if (hit != index.exact.end()) return hit->second;
    for (const auto& e : index.entries)
      if (e.first.compare(0, key.size(), key) == 0) return e.second;
    return nullptr;
  }
  // Other tables are scanned directly and must end with an entry whose Name is null. Entries
  // without a callback are passed over, so a later entry can still match.
  for (const VEZOExportedTag* t = table; t->Name != nullptr; t++)
    if (t->Callback != nullptr && BeginsNoCase(t->Name, name)) return t;
  return nullptr;
}

// Creates the request's tag file (in memory, named as in the per-user cache
// directory, unique among the request's own): 0, or 1 when one is open already.
int CreateTagFile(RequestBlock* block) {
  // A request has one open tag file at a time. The counter advances on every try, so a name that
  // is already taken is not tried again; after 64 collisions, or when the open fails, the result
  // is 1 as well.
  if (block->TagFile != nullptr) return 1;
  std::string dir = UserCacheDirectory(block, false);
  for (int tries = 0; tries < 64; tries++) {
    std::string name = dir + UniqueName(block->TagFileCount++) + ".frm";
    if (FindMemoryFile(block, name) != nullptr) continue;
    block->TagFileName.assign(name);
    block->TagFile = OpenMemoryPageFile(block, name.c_str());
    return block->TagFile == nullptr ? 1 : 0;
  }
  return 1;
}

void CloseTagFile(RequestBlock* block) { ClosePageFile(&block->TagFile); }

// What one ParseHtmlForm call hands to its helpers. It owns nothing: output and result belong to
// the callers, and nested forms get the same pointers, so their text lands in place and their
// result bits reach the outermost call.
struct FormState {
  RequestBlock* block;
  const VEZOExportedTag* tags;
  PageFile* output;
  uint32_t* result;
  int argument;
};

// Processes the file just produced (tag output, include) into the output.
void ProcessProduced(FormState& st, const std::string& file, bool search) {
  VqxVEZOProcessHtmlForm(st.block, HSE_REQ_SEND_AS_FORM, search ? 1 : 0, file.c_str(), st.tags, st.output, st.result,
                         st.argument);
}

// Runs a tag into a tag file and processes its output; false when skipped.
bool RunTag(FormState& st, const VEZOExportedTag* tag) {
  RequestBlock* block = st.block;
  if (CreateTagFile(block) != 0) return false;
  // The name is copied because nested tags create tag files of their own and CreateTagFile
  // overwrites TagFileName, while the drop at the end must still hit this file.
  std::string name(block->TagFileName);
  // The callback gets the ECB and WriteTagFile; WriteTagFile finds this request's open tag file
  // through the ECB's ConnID. The returned bits are merged into the shared result.
  int r = tag->Callback(block->ECB, WriteTagFile, st.argument);
  *st.result |= static_cast<uint32_t>(r);
  // Closed before it is processed: the output may itself contain tags, and CreateTagFile refuses
  // as long as TagFile is set. The memory file is dropped only after processing has read it.
  CloseTagFile(block);
  ProcessProduced(st, name, false);
  DropMemoryFile(block, name);
  return true;
}

// Writes a text into a tag file and processes it as a form.
void ProduceText(FormState& st, std::string_view text) {
  RequestBlock* block = st.block;
  // Same order of steps as in RunTag, with a given text in place of a callback's output, so the
  // text may contain markers of its own.
  if (CreateTagFile(block) != 0) return;
  std::string name(block->TagFileName);
  WritePageText(block->TagFile, text.data(), text.size());
  CloseTagFile(block);
  ProcessProduced(st, name, false);
  DropMemoryFile(block, name);
}

std::string UrlBaseOf(RequestBlock* block) { return block->Extension ? block->Extension->UrlBase : ""; }

// The extension reference of that name when this instance serves it.
VEZOIsapiReference* IsLocalExtension(RequestBlock* block, std::string_view name, uint32_t* found) {
  // There are three outcomes: a reference means served here; null with found set to 1 means the
  // name is listed but with another instance's port; null with found 0 means the name is not
  // listed.
  WorkingSet* ws = block->Ws;
  if (found) *found = 0;
  CriticalSection cs(2, kModule, __LINE__);
  for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next) {
    if (!EqualNoCase(r->Name, name)) continue;
    if (found) *found = 1;
    // An empty or non-numeric port text converts to 0 and counts as local. An entry with another
    // port does not end the search, as a later entry of the same name may be local.
    uint32_t port = static_cast<uint32_t>(strtoul(r->HostInetPort, nullptr, 10));
    if (port == 0 || port == ws->CurrentPort()) return r;
  }
  return nullptr;
}

// Progress callback of FetchRemote's request. It hands its findings back through the block: the
// status in RemoteStatus and the path of the received content in TagFileName.
int FormProgress(ClientTransaction* t) {
  auto* block = static_cast<RequestBlock*>(t->userData);
  if (block == nullptr) return 1;
  if (t->progress == 13) {
    block->RemoteStatus = t->status;
  } else if (t->progress == 14) {
    if (block->RemoteStatus != 200) return 1;
    struct stat st {};
    if (t->contentFile.empty() || stat(t->contentFile.c_str(), &st) != 0) {
      // A 200 without a content file is turned into 204, so that FetchRemote's test for 200 fails
      // and it does not process a stale TagFileName.
      block->RemoteStatus = 204;
      return 1;
    }
    block->TagFileName.assign(t->contentFile);
    block->FileStack.emplace_back(t->contentFile.c_str());
    return 0;
  }
  return 1;
}

void NoReply(ClientTransaction*) {}

// A tag or translation of an extension that another instance of this machine
// serves, fetched from it; true when it answered 200 (the reply then went
// through the form processor into the output).
bool FetchRemote(FormState& st, const std::string& extName, std::string_view text, bool lookup) {
  RequestBlock* block = st.block;
  WorkingSet* ws = block->Ws;
  uint32_t port = 0;
  {
    // Only the port is taken out under the lock; the lock is released before the proxy request,
    // which would otherwise block other users of the extension list for as long as the other
    // instance takes.
    CriticalSection cs(2, kModule, __LINE__);
    for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next)
      if (EqualNoCase(r->Name, extName)) {
        port = static_cast<uint32_t>(strtoul(r->HostInetPort, nullptr, 10));
        break;
      }
    ws->Flags.fetch_or(0x8);
  }
  if (port == 0) port = kWellKnownPort;
  // extName keeps its leading slash, which separates it from the verb: "/abc" with text "x" and
  // lookup set gives "GET /Proxy/LookupTag/abc?x HTTP/1.0".
  std::string line = std::string("GET /Proxy/") + (lookup ? "LookupTag" : "TranslateTag") + extName + "?" +
                     FormEscaped(text) + " HTTP/1.0";
  // Reset first, so that a 200 left from an earlier fetch of the same request cannot pass the test
  // below when this one gets no answer.
  block->RemoteStatus = 0;
  const uint8_t loopback[4] = {127, 0, 0, 1};
  VqxVEZOProxy(block, loopback, port, line.c_str(), FormProgress, block, NoReply);
  {
    CriticalSection cs(2, kModule, __LINE__);
    ws->Flags.fetch_and(~0x8u);
  }
  if (block->RemoteStatus != 200) return false;
  std::string name(block->TagFileName);
  ProcessProduced(st, name, true);
  return true;
}

// Writes name's translation from the translation files; true when found.
bool LookUpTranslation(FormState& st, const std::string& base, const std::string& formFile, std::string_view extName,
                       std::string_view name) {
  RequestBlock* block = st.block;
  if (block->Language.empty()) return false;
  WorkingSet* ws = block->Ws;
  std::string relative, extDir;
  std::string_view key = name;
  bool named = false;
  // A name of the form key=file picks its translation file explicitly: "title=menu" with extension
  // "/abc" looks for key "title" in "/menu.fmg" under "/abc". Without "=", the file is derived
  // from the path of the form being parsed.
  size_t eq = name.find('=');
  if (eq != std::string_view::npos) {
    named = true;
    key = name.substr(0, eq);
    relative = "/" + std::string(name.substr(eq + 1));
    extDir = std::string(extName);
  } else {
    if (block->Extension != nullptr && strlen(block->Extension->Name) > 1) extDir = block->Extension->Name;
    // The part of the form's path after the extension's base is kept, or else after the homepage
    // or the cache root. With base "/srv/app", the form "/srv/app/menu.frm" gives "/menu.frm" and
    // later "/menu.fmg". A form under none of the three has no translation.
    const char* hit = base.empty() ? nullptr : StrFind(formFile.c_str(), base.c_str(), true);
    size_t prefix = base.size();
    std::string home = ws->Wbem() + "/homepage";
    std::string cache = UserCacheRoot(block, false);
    if (hit == nullptr) {
      hit = StrFind(formFile.c_str(), home.c_str(), true);
      prefix = home.size();
    }
    if (hit == nullptr) {
      hit = StrFind(formFile.c_str(), cache.c_str(), true);
      prefix = cache.size();
    }
    if (hit == nullptr) return false;
    relative = hit + prefix;
  }
  std::string language(block->Language);
  if (relative.size() > language.size() && relative[0] == '/' &&
      strncasecmp(relative.c_str() + 1, language.c_str(), language.size()) == 0)
    relative.erase(0, 1 + language.size());
  if (named) {
    relative += ".fmg";
  } else {
    // Only a form ending in ".frm" has a translation file derived from its own name; for others
    // the default text in the page stays.
    if (!StripSuffix(relative, ".frm")) return false;
    relative += ".fmg";
  }
  // The translation file may only be named inside the server's directories.
  if (relative.find("..") != std::string::npos) return false;
  std::string l = "/" + language;
  std::string file;
  auto exists = [](const std::string& p) {
    struct stat s {};
    return stat(p.c_str(), &s) == 0 && S_ISREG(s.st_mode);
  };
  // The homepage tree is asked before the extension's own base. For language "de", extension
  // "/abc" and "/menu.fmg" the order is homepage/de/abc/menu.fmg, then base/de/menu.fmg; the first
  // regular file wins.
  std::string candidates[2] = {ws->Wbem() + "/homepage" + l + extDir + relative, base + l + relative};
  for (const std::string& c : candidates)
    if (file.empty() && exists(c)) file = c;
  // Archives are a fallback for when no plain file exists. Their names are copied under the lock
  // so that the extraction, which does file work, runs without it. An empty extension directory
  // stands for the prefix "/".
  if (file.empty()) {
    std::vector<std::string> archives;
    std::string prefix = extDir.empty() ? "/" : extDir;
    {
      CriticalSection cs(2, kModule, __LINE__);
      for (const ArchiveEntry& a : ws->Archives)
        if (EqualNoCase(a.prefix, prefix)) archives.emplace_back(a.archive);
    }
    for (const std::string& a : archives) {
      for (const std::string& archive : {ws->Wbem() + "/homepage" + l + extDir + "/" + a, base + l + "/" + a}) {
        if (!file.empty() || !exists(archive)) continue;
        std::string out;
        if (ExtractArchiveMember(block, archive, relative, prefix, &out)) file = out;
      }
    }
  }
  if (file.empty()) return false;
  PageFile* in = OpenPageFile(block, file.c_str(), "rb");
  if (in == nullptr) return false;
  bool found = false, writing = false;
  char token[kTokenSize];
  // The file is a run of sections, each opened by "<!=key>" and closed by "<!/key>". Text is
  // copied only between the two marks of the wanted key, straight to the output without being
  // processed as a form, and reading stops at the closing mark.
  for (int n; (n = ReadPageToken(in, token, sizeof token)) > 0;) {
    std::string_view t(token, static_cast<size_t>(n));
    if ((BeginsNoCase(t, "<!=") || BeginsNoCase(t, "<!/")) && t.back() == '>') {
      // Cuts off the three leading characters and the final ">": "<!=title>" has 9 characters, so
      // 5 remain, "title". The two tests above guarantee at least 4 characters, so the length
      // cannot wrap around.
      std::string_view n = t.substr(3, t.size() - 4);
      if (EqualNoCase(n, key)) {
        found = true;
        if (t[2] == '=') {
          writing = true;
          continue;
        }
        break;
      }
      continue;
    }
    if (writing) WritePageText(st.output, t.data(), t.size());
  }
  ClosePageFile(&in);
  return found;
}

// The minimum of three characters guarantees that something follows "<!", so ParseHtmlForm may
// read the kind character and strip the final ">" even for "<!>".
bool IsMarker(std::string_view t) { return t.size() >= 3 && t[0] == '<' && t[1] == '!' && t.back() == '>'; }

// Reads the form token by token and decides each marker by the character after "<!". A branch
// either produces output itself or leaves a candidate name, which the common lookup at the end of
// the loop tries to resolve. Returns 1 only when the form cannot be opened.
int ParseHtmlForm(RequestBlock* block, const char* file, const VEZOExportedTag* tags, PageFile* output,
                  uint32_t* result, int argument) {
  FormState st{block, tags, output, result, argument};
  PageFile* in = OpenPageFile(block, file, "rb");
  if (in == nullptr) return 1;
  // Set while the default text of a translated passage is being dropped; remembered holds the key
  // whose end marker switches output on again.
  bool skipping = false;
  std::string remembered;
  char token[kTokenSize];
  std::string base = UrlBaseOf(block);
  for (int n; (n = ReadPageToken(in, token, sizeof token)) > 0;) {
    std::string_view t(token, static_cast<size_t>(n));
    if (!IsMarker(t)) {
      if (!skipping) WritePageText(output, token, t.size());
      continue;
    }
    std::string_view text = t.substr(2);   // after "<!", with the final ">"
    std::string_view body = text.substr(0, text.size() - 1);
    bool produced = false;
    std::string candidate;
    char kind = text[0];
    // A tag reference, "<!.name=value>" or "<!./ext/name=value>". For "<!./abc/status=5>" extName
    // becomes "/abc", name "status" and FormValue "5". The extension name keeps its slash because
    // the registered names are compared with it whole.
    if (kind == '.' && !skipping) {
      std::string_view rest = body.substr(1);
      std::string extName;
      if (!rest.empty() && rest[0] == '/') {
        size_t second = rest.find('/', 1);
        if (second != std::string_view::npos) {
          extName = std::string(rest.substr(0, second));
          rest = rest.substr(second + 1);
        }
      }
      size_t eq = rest.find('=');
      std::string_view name = rest.substr(0, eq);
      if (eq == std::string_view::npos) {
        // Cleared for a tag without "=", so that its callback does not see the value of an earlier
        // tag. "<!.status=>" is different: it has a value, the empty text.
        block->HasFormValue = false;
        block->FormValue.clear();
      } else {
        block->HasFormValue = true;
        block->FormValue.assign(rest.substr(eq + 1));
      }
      if (!extName.empty()) {
        uint32_t found = 0;
        // A name that is not listed leaves neither output nor candidate, so the marker simply
        // vanishes. When the extension is known but the tag fails, the bare name still goes
        // through the common lookup.
        if (IsLocalExtension(block, extName, &found) != nullptr) {
          const VEZOExportedTag* tag = nullptr;
          // The table is copied under the lock and used after its release, because ExportHtmlTags
          // may replace the entry meanwhile and a callback should not run with the lock held. The
          // tag found points into this copy, so the copy must outlive RunTag.
          std::vector<VEZOExportedTag> table;
          {
            CriticalSection cs(2, kModule, __LINE__);
            for (const ExportedTable& e : block->Ws->ExportedTags)
              if (EqualNoCase(e.name, extName)) {
                table.assign(e.tags.begin(), e.tags.end());
                break;
              }
          }
          if (!table.empty()) tag = FindTag(table.data(), name);
          if (tag != nullptr) produced = RunTag(st, tag);
          if (!produced) candidate = std::string(name);
        } else if (found) {
          // Served by another instance of this machine.
          produced = FetchRemote(st, extName, rest, true);
          if (!produced) candidate = std::string(name);
        }
      } else {
        candidate = std::string(name);
      }
    } else if (kind == '#' && !skipping) {
      std::string name(body.substr(1));
      // Includes stay inside the extension's directory.
      if (name.find("..") == std::string::npos) {
        std::string include = base + "/" + name;
        // The include is expanded in place into the same output with the same tags: "<!#menu.frm>"
        // with base "/srv/app" reads "/srv/app/menu.frm". Nesting is bounded by the depth check in
        // VqxVEZOProcessHtmlForm.
        VqxVEZOProcessHtmlForm(block, HSE_REQ_SEND_AS_FORM, 1, include.c_str(), tags, output, result, argument);
      }
      produced = true;
    } else if (kind == '^' && !skipping && text.size() <= 511) {
      std::string_view rest = body.substr(1);
      size_t eq = rest.find('=');
      // The "=" belongs to the key, otherwise "id" would also match a parameter "idx".
      std::string key = std::string(rest.substr(0, eq)) + "=";
      const char* value = LookupParameter(block, key.c_str());
      if (value != nullptr) {
        std::string_view v(value);
        // LookupParameter returns the rest of the whole parameter text. For "id=7&x=1" and key
        // "id=" that is "7&x=1", cut here to "7".
        v = v.substr(0, v.find_first_of("&\r\n"));
        // A value from the request is text, never a form.
        std::string safe = Escaped(v);
        WritePageText(output, safe.data(), safe.size());
        produced = true;
      } else if (eq != std::string_view::npos) {
        // The default comes from the page itself, so unlike the request's value it is processed as
        // a form.
        ProduceText(st, rest.substr(eq + 1));
        produced = true;
      }
    } else if (kind == '=' && !skipping) {
      // A translatable passage, "<!=key>default text<!/key>". When no language is set or no
      // translation is found, only the marker is dropped and the default text that follows is
      // written as usual.
      if (!block->Language.empty()) {
        std::string_view rest = body.substr(1);
        std::string extName;
        if (!rest.empty() && rest[0] == '/') {
          size_t second = rest.find('/', 1);
          if (second != std::string_view::npos) {
            extName = std::string(rest.substr(0, second));
            rest = rest.substr(second + 1);
          }
        }
        if (rest.size() <= 511) {
          bool written = false;
          if (!extName.empty()) {
            uint32_t found = 0;
            VEZOIsapiReference* local = IsLocalExtension(block, extName, &found);
            if (local != nullptr) written = LookUpTranslation(st, local->UrlBase, file, extName, rest);
            else if (found) written = FetchRemote(st, extName, rest, false);
          } else {
            written = LookUpTranslation(st, base, file, "", rest);
          }
          if (written) {
            // The translation is already in the output, so everything up to the matching end
            // marker is suppressed. Only the part before "=" is remembered: "<!=title=menu>" is
            // closed by "<!/title>".
            skipping = true;
            remembered = std::string(rest.substr(0, rest.find('=')));
          }
        }
      }
    } else if (kind == '/') {
      // Tested even while skipping, since this is the only way out of it. End markers of other
      // keys leave the state alone, and no end marker is written to the page.
      if (EqualNoCase(body.substr(1), remembered)) skipping = false;
    } else if (!skipping && kind != '.' && kind != '#' && kind != '^' && kind != '=') {
      // Ordinary comments and declarations such as "<!DOCTYPE html>" must reach the browser, so
      // the token is written unchanged; its text is then also tried as a tag name.
      WritePageText(output, token, t.size());
      candidate = std::string(body);
    }
    // The request's own tags come first, then the table in FormData, then the built-in one, so an
    // earlier source hides a later entry of the same name. The names are matched by prefix in each
    // of them; without a match nothing is added.
    if (!produced && !candidate.empty()) {
      const HeaderEntry* formTag = nullptr;
      for (const HeaderEntry& f : block->FormTags)
        if (BeginsNoCase(f.name, candidate)) {
          formTag = &f;
          break;
        }
      if (formTag != nullptr) {
        *result |= 1;
        ProduceText(st, formTag->value);
      } else if (const VEZOExportedTag* tag = FindTag(block->FormData, candidate)) {
        RunTag(st, tag);
      } else if (const VEZOExportedTag* builtin = FindTag(BuiltinTags(), candidate)) {
        RunTag(st, builtin);
      }
    }
  }
  ClosePageFile(&in);
  return 0;
}
}  // namespace

// A "+" becomes a blank only when the plus argument is a text containing "+"; null or any other
// text leaves it alone.
void DecodeFormText(std::string& text, const char* plus) {
  bool spaces = plus != nullptr && strchr(plus, '+') != nullptr;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // Both digits must be present and hexadecimal, which also keeps stoi from throwing; otherwise
    // the "%" stays as it is, as in "100%". Decoding into a separate string prevents double
    // decoding: with blanks on, "a%2Bb+c" gives "a+b c".
    if (c == '%' && i + 2 < text.size() + 0 && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (c == '+' && spaces) {
      out += ' ';
    } else {
      out += c;
    }
  }
  text.swap(out);
}

namespace {
// The query of a GET, the body of a POST, as received; false for other methods.
bool RawArguments(RequestBlock* block, std::string* raw) {
  if (block->Method != M_GET && block->Method != M_POST) return false;
  if (block->Content != nullptr) {
    // The count bounds the read and a zero byte ends the text earlier. Without content the text is
    // empty, which is still success.
    uint32_t n = block->Method == M_POST ? block->LastCount : block->ContentLength;
    raw->assign(reinterpret_cast<const char*>(block->Content), strnlen(reinterpret_cast<const char*>(block->Content), n));
  }
  return true;
}
}  // namespace

// Decodes anew on each call, as callers may differ in their plus argument. The pointer refers to
// the block's Arguments and holds only until the next call replaces them.
const char* GetRequestArguments(RequestBlock* block, const char* plus) {
  std::string raw;
  if (!RawArguments(block, &raw)) return nullptr;
  DecodeFormText(raw, plus);
  block->Arguments.assign(raw);
  return block->Arguments.c_str();
}

// The parameters of a request as a browser's form encodes them: "+" is a
// blank whatever an extension asked for when it parsed the arguments.
const char* LookupParameter(RequestBlock* block, const char* key) {
  // Decoded once per request and kept apart from Arguments, so that an extension's own way of
  // parsing does not change what the page's parameters look like.
  if (!block->ParametersDecoded) {
    std::string raw;
    if (!RawArguments(block, &raw)) return nullptr;
    DecodeFormText(raw, "+");
    block->Parameters.assign(raw);
    block->ParametersDecoded = true;
  }
  const char* text = block->Parameters.c_str();
  size_t keyLength = strlen(key);
  const char* found = nullptr;
  // The scan goes on after a hit, so the last occurrence wins: "a=1&a=2" with key "a=" returns
  // "2". Case is ignored, and the key should end in "=" to match whole names.
  for (const char* p = text; p != nullptr && *p != '\0';) {
    if (strncasecmp(p, key, keyLength) == 0) found = p + keyLength;
    const char* amp = strchr(p, '&');
    p = amp ? amp + 1 : nullptr;
  }
  return found;
}

// Printf-style output for tag callbacks. It works only while the request has a tag file open, and
// returns the length of the formatted text or -1.
int WriteTagFile(IsapiECB* ecb, const char* format, ...) {
  RequestBlock* block = ecb ? BlockOf(ecb->ConnID) : nullptr;
  if (block == nullptr || block->TagFile == nullptr || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  // The first formatting pass uses up args, so a second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  // Most tag texts are short: formatted on the stack.
  char small[512];
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  char* text = small;
  // vsnprintf returns the full length even when it truncates. 511 characters fit with the
  // terminator; from 512 on the text is formatted again on the heap.
  if (n >= static_cast<int>(sizeof small) && vasprintf(&text, format, again) < 0) text = nullptr;
  va_end(again);
  if (n < 0 || text == nullptr) return -1;
  int w = WritePageText(block->TagFile, text, static_cast<size_t>(n));
  if (text != small) free(text);
  return w < 0 ? -1 : n;
}

std::string FormEscaped(std::string_view text) {
  pstring out;
  PoolStrAppendEscaped(out, text);
  return std::string(out);
}

// Works in two modes. With a null output it is the outermost call: it creates the page file, names
// it in ResponseFile and finishes it. With an output it is a nested call that appends to the page
// being built.
int VqxVEZOProcessHtmlForm(RequestBlock* block, uint32_t code, int search, const char* file,
                           const VEZOExportedTag* tags, PageFile* output, uint32_t* result, int argument) {
  WorkingSet* ws = block->Ws;
  std::string name = file ? file : "";
  if (name.size() >= 260) name.resize(259);
  for (size_t i = name.find('\\'); i != std::string::npos; i = name.find('\\', i + 1)) name[i] = '/';
  std::string relative, alias = "/";
  bool requestedHtm = false, fromCache = false;
  if (search) {
    VqxVEZOSearchHtmlForm(block, nullptr, &name, &relative, &alias, &requestedHtm, &fromCache, nullptr, 0);
  } else {
    std::string cache = UserCacheRoot(block, false);
    const char* hit = StrFind(name.c_str(), cache.c_str(), true);
    if (hit != nullptr) {
      relative = hit + cache.size();
      if (relative.size() >= 4 && strncasecmp(relative.c_str() + relative.size() - 4, ".htm", 4) == 0) {
        relative.replace(relative.size() - 4, 4, ".frm");
        requestedHtm = true;
      }
      fromCache = true;
    }
  }
  // Set before deciding whether to process, so a file that needs no processing is itself the
  // response.
  if (output == nullptr) block->ResponseFile.assign(name);
  // A generic request is processed only if an ".htm" was asked for and the search settled on a
  // ".frm"; a plain page is left as it is.
  bool process = code == HSE_REQ_SEND_AS_FORM ||
                 (code == HSE_REQ_SEND_GENERIC_FORM && requestedHtm && StrFind(name.c_str(), ".frm", true) != nullptr);
  if (!process) {
    if (output == nullptr) return 0;
    VEZO_TRACE(kDbgForm, "%s[%d]: error dead path %s#%d\n", "VqxVEZOProcessHtmlForm", block->SocketNumber, name.c_str(), __LINE__);
    PageFile* in = OpenPageFile(block, name.c_str(), "rb");
    char token[kTokenSize];
    for (int n; in != nullptr && (n = ReadPageToken(in, token, sizeof token)) > 0;)
      WritePageText(output, token, static_cast<size_t>(n));
    ClosePageFile(&in);
    return 0;
  }
  uint32_t localResult = 0;
  if (result == nullptr) result = &localResult;
  // A tag whose output yields itself, or includes without end, stop here.
  if (block->FormDepth >= kFormDepthLimit || VqxVEZOPushFileName(block, block->FormStack, name, false) != 1) {
    if (output != nullptr) {
      // A nested failure leaves a visible trace in the page instead of ending it. The name is
      // escaped because it is placed in markup.
      std::string comment = "<!-- Error; recursion or other error parsing " + Escaped(name) + " -->";
      WritePageText(output, comment.c_str());
    }
    return 1;
  }
  // From here on there is a single exit, where the depth is lowered and the name popped. An early
  // return added in between would leave both out of step for the rest of the request.
  block->FormDepth++;
  std::string outName;
  bool exists = false;
  PageFile* out = output;
  if (output == nullptr) {
    bool keep = ws->HasFlag(WS_NO_TARGET_DELETE);
    outName = UserCacheRoot(block, keep);
    if (alias.size() > 1) outName += alias;
    outName += relative.empty() ? "/" + UniqueName() + ".frm" : relative;
    block->ResponseFile.assign(outName);
    block->GeneratedPage = true;
    if (!keep) {
      // A page that goes when its request ends is the request's alone: it
      // is written in the request's memory under its name in the cache and
      // sent from there, so no other request (of the same user either) can
      // replace or delete it before it is sent. The form may be the very
      // file the page replaces (a page made from a body in the cache): the
      // page is written under a name of its own and takes its name once
      // written, so the form is still read from its file.
      DropMemoryFile(block, outName);
      out = OpenMemoryPageFile(block, (outName + ".HHH").c_str());
    } else {
      struct stat st {};
      exists = lstat(outName.c_str(), &st) == 0;
      std::string writeName = outName;
      if (exists) {
        size_t slash = writeName.rfind('/');
        // The dot counts only after the last slash, so a dot in a directory name is not taken for
        // an extension: "/x/menu.frm" is written as "/x/menu.HHH".
        size_t dot = writeName.rfind('.');
        if (dot != std::string::npos && dot > slash) writeName.resize(dot);
        writeName += ".HHH";
        unlink(writeName.c_str());
        VqxVEZOPushFileName(block, block->FileStack, writeName, true);
      } else {
        BuildDirectory(outName);
      }
      out = OpenPageFile(block, writeName.c_str(), "wb");
    }
  }
  int rc = ParseHtmlForm(block, name.c_str(), tags, out, result, argument);
  if (output == nullptr) {
    // The name and the memory file are noted before the close, after which out can no longer be
    // used.
    std::string written = out ? out->name : "";
    MemoryFile* page = out != nullptr ? out->memory : nullptr;
    ClosePageFile(&out);
    if (page != nullptr) {
      // The older page of that name goes first; dropping by name after the renaming could hit the
      // new page. Clearing written then keeps the disk rename below from running.
      DropMemoryFile(block, outName);
      CopyText(page->name, sizeof page->name, outName.c_str());
      written.clear();
    }
    struct stat st {};
    bool real = exists && stat(name.c_str(), &st) == 0 && st.st_mtime > 0;
    if (!(*result == 0 && exists && !real)) *result |= 1;
    if (*result != 0 && written.find(".HHH") != std::string::npos) {
      // Only a page written beside an existing one takes this path; it replaces the old file once
      // it has been written and closed.
      unlink(block->ResponseFile.c_str());
      rename(written.c_str(), block->ResponseFile.c_str());
    }
  }
  block->FormDepth--;
  VqxVEZOPopFileName(block->FormStack);
  return rc;
}

// The form processor as request processing and the sending unit call it:
// a file of codes 2000, 2001 and 2013, or (form null) the buffer body.
int ProcessForm(RequestBlock* block, const char* form, uint32_t code) {
  EnsureControlBlock(block);
  if (form != nullptr) {
    uint32_t result = 0;
    VqxVEZOProcessHtmlForm(block, code, 1, form, block->FormData, nullptr, &result, 0);
    return 0;
  }
  // A buffer body: written to a form file, processed, sent from the page.
  std::string dir = UserCacheDirectory(block, true);
  std::string named = DocFormName(block->Body);
  std::string file;
  int fd = -1;
  if (!named.empty()) {
    file = dir + named + ".frm";
    // A named form reuses the same file name, so a file left by an earlier request would make the
    // exclusive creation fail.
    unlink(file.c_str());
    fd = OSCreateExclusive(file.c_str());
  } else {
    for (int tries = 0; tries < 64 && fd < 0; tries++) {
      file = dir + UniqueName() + ".frm";
      fd = OSCreateExclusive(file.c_str());
      // Only a name collision is worth another try; a different error would most likely repeat
      // with the next name too.
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) return 1;
  const std::string body(block->Body);
  // A short write counts as failure, so a truncated body is never processed.
  bool ok = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  close(fd);
  if (!ok) return 1;
  VqxVEZOPushFileName(block, block->FileStack, file, true);
  // The ".htm" name is passed although the file is a ".frm", because a generic form is only
  // processed when an ".htm" was requested.
  std::string htm = file.substr(0, file.size() - 4) + ".htm";
  block->Body.clear();
  block->HasBody = false;
  // Entered at most once per request; FormLock records that it is held, and it is still held on
  // return.
  if (!named.empty() && !block->FormLock) {
    OSCriticalSection(8, kModule, __LINE__);
    block->FormLock = 1;
  }
  uint32_t result = 0;
  VqxVEZOProcessHtmlForm(block, HSE_REQ_SEND_GENERIC_FORM, 1, htm.c_str(), block->FormData, nullptr, &result, 0);
  block->ResponseType.assign("text/html");
  return ProcessHttpFile(block);
}

// The meaning of buffer depends on the code: the plus text when parsing arguments, the tag's name
// when setting a form tag, with dataType as its value. A returned form value points into FormValue
// and changes with the next "<!." marker.
void* FormHook(RequestBlock* block, uint32_t code, void* buffer, void* dataType) {
  switch (code) {
    case HSE_REQ_PARSE_METHOD:
      return const_cast<char*>(GetRequestArguments(block, static_cast<const char*>(buffer)));
    case HSE_REQ_GET_FORM_VALUE:
      return block->HasFormValue ? block->FormValue.data() : nullptr;
    case HSE_REQ_SET_FORM_TAG:
      AddFormTag(block, static_cast<const char*>(buffer), static_cast<const char*>(dataType));
      return nullptr;
    default:
      return nullptr;
  }
}

// Registers an extension's tags in place of its earlier ones. Returns 0 on success, 1 when memory
// runs out, and 10 when the table was registered without its entries that lack a callback.
uint32_t ExportHtmlTags(WorkingSet* ws, const char* extension, const VEZOExportedTag* table) {
  if (ws == nullptr || extension == nullptr || table == nullptr) return 0;
  uint32_t usable = 0;
  bool missing = false;
  for (const VEZOExportedTag* t = table; t->Name != nullptr; t++) {
    if (t->Callback != nullptr) usable++;
    else missing = true;
  }
  // A table with no entries changes nothing. One whose entries all lack callbacks does go on: it
  // replaces the earlier table with an empty one and returns 10.
  if (usable == 0 && !missing) return 0;
  try {
    CriticalSection cs(2, kModule, __LINE__);
    for (auto it = ws->ExportedTags.begin(); it != ws->ExportedTags.end();) {
      if (EqualNoCase(it->name, extension)) it = ws->ExportedTags.erase(it);
      else ++it;
    }
    ExportedTable e{pstring(extension, &ws->resource), pvector<VEZOExportedTag>(&ws->resource)};
    // Entries without a callback are never called: they are left out.
    for (const VEZOExportedTag* t = table; t->Name != nullptr; t++)
      if (t->Callback != nullptr) e.tags.push_back(*t);
    // The closing entry with a null Name is required, as FindTag walks the copied table until it
    // meets one.
    e.tags.push_back(VEZOExportedTag{nullptr, nullptr});
    ws->ExportedTags.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return missing ? 10 : 0;
}

}  // namespace vezo

uint32_t VEZOExportHtmlTags(WorkingSet* ws, const char* extension, const VEZOExportedTag* table) {
  return vezo::ExportHtmlTags(ws, extension, table);
}
