// Fuzz target: form processing of a page with request arguments (tags,
// parameters, translations, includes), and the argument decoder with the
// parameter lookup. The first byte picks which; for a page the input is the
// query, a line feed, then the page.
#include <algorithm>
#include <cstring>

#include "fuzz/http_fixture.h"
#include "httpserver/pagefile.h"

using namespace vezo;

namespace {
testing::TestInstance* Instance() {
  static testing::TestInstance* inst = [] {
    auto* i = new testing::TestInstance("fuzz", 2301);
    RegisterBuiltinExtension(i->ws);
    std::string ext = torvex::system_root() + "/opt/ext";
    torvex::fuzz::write_file(ext + "/inc.frm", "[<!^Page=1>|<!.StringWorkingSet=WBEMPort>|<!#inc.frm>]");
    mkdir((ext + "/ENG").c_str(), 0700);
    torvex::fuzz::write_file(ext + "/ENG/f.fmg", "<!=Title>Title<!/Title><!=Open>rest");
    return i;
  }();
  return inst;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  testing::TestInstance* inst = Instance();
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    size_t feed = text.find('\n');
    std::string query = text.substr(0, feed == std::string::npos ? 0 : feed);
    std::string page = feed == std::string::npos ? text : text.substr(feed + 1);
    query.erase(std::find(query.begin(), query.end(), '\0'), query.end());
    torvex::fuzz::write_file(torvex::system_root() + "/opt/ext/f.frm", page);
    testing::TestRequest r(inst->ws, "/f.htm", query);
    EnsureControlBlock(r.b);
    uint32_t result = 0;
    std::string name = torvex::system_root() + "/opt/ext/f.htm";
    VqxVEZOProcessHtmlForm(r.b, HSE_REQ_SEND_GENERIC_FORM, 1, name.c_str(), nullptr, nullptr, &result, 0);
    FUZZ_CHECK(r.b->FormStack.empty() && r.b->FormDepth == 0 && r.b->TagFile == nullptr);
    // The request's arguments are text in the page, never markup.
    // The page made goes with the request, in its memory (or a file).
    std::string out;
    if (const MemoryFile* m = FindMemoryFile(r.b, r.b->ResponseFile.c_str())) {
      out.assign(m->bytes != nullptr ? m->bytes : "", m->length);
    } else {
      FILE* f = fopen(r.b->ResponseFile.c_str(), "rb");
      FUZZ_CHECK(f != nullptr);
      char piece[4096];
      size_t got;
      while ((got = fread(piece, 1, sizeof piece, f)) > 0) out.append(piece, got);
      fclose(f);
    }
    if (page.find('<') == std::string::npos) FUZZ_CHECK(out == page);
  } else {
    testing::TestRequest r(inst->ws, "/f.htm", text.substr(0, text.find('\0')));
    const char* args = GetRequestArguments(r.b, data[0] & 2 ? "+" : "");
    FUZZ_CHECK(args != nullptr && strlen(args) <= text.size());
    FUZZ_CHECK(std::string(GetVariable(r.b, "QUERY_STRING")) == text.substr(0, text.find('\0')));
    // A parameter's value lies in the request's decoded parameters.
    for (const char* key : {"Page=", "a=", "="}) {
      const char* v = LookupParameter(r.b, key);
      FUZZ_CHECK(v == nullptr ||
                 (v >= r.b->Parameters.c_str() && v <= r.b->Parameters.c_str() + r.b->Parameters.size()));
    }
  }
  return 0;
}
