#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

#include "webovant/Agent.h"
#include "webovant/DataGroup.h"
#include "webovant/FormData.h"
#include "webovant/HTTPServer.h"
#include "webovant/PageRequest.h"
#include "webovant/Tags.h"

namespace webovant {
namespace {

TEST(Forms, BodyParsing) {
  FormData f("a=1&a=2&empty=&=x&x%41+y=+%41b%2 &lone=%&tail=50%25&q=%4G");
  const auto& m = f.Fields();
  EXPECT_EQ(m.at("a"), "1");          // the first occurrence wins
  EXPECT_EQ(m.count("empty"), 0u);    // empty values are dropped
  EXPECT_EQ(m.at("xA y"), "Ab%2");    // "+", "%41", blanks trimmed, a "%" without two digits kept
  EXPECT_EQ(m.at("lone"), "%");
  EXPECT_EQ(m.at("tail"), "50%");
  EXPECT_EQ(m.at("q"), "%4G");
  EXPECT_EQ(m.size(), 5u);
}

TEST(Forms, HexDecoding) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0x410x42", "AB"}, {"0X610x62", "ab"}, {"0x4G", "0x4G"}, {"0x41x", "0x41x"}, {"0", "0"},
      {"0x", "0x"},       {"plain", "plain"}, {"0x000x41", ""}, {"0x7e", "~"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.in), c.out) << c.in;
}

TEST(Forms, NumberLists) {
  // Every piece a whole decimal number in range, else the list is refused;
  // empty pieces are passed over.
  struct {
    const char* text;
    bool taken;
    std::vector<long> values;
  } cases[] = {
      {"1,0,,7", true, {1, 0, 7}}, {"", true, {}},          {" 5 , 6", true, {5, 6}}, {"-1", true, {-1}},
      {"6e1", false, {}},          {"70x", false, {}},      {"85abc", false, {}},     {"1x", false, {}},
      {"0x31", false, {}},         {"1,x", false, {}},      {"-2", false, {}},        {"2147483648", false, {}},
      {"1.5", false, {}},          {"4294967297", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<long> out{99};
    EXPECT_EQ(NumberList(c.text, -1, INT32_MAX, &out), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(out, c.values) << c.text;
    }
  }
}

TEST(Forms, CheckCodeIsFourLettersAndDependsOnEveryValue) {
  std::string code = CheckCode(90, 88, 80, 78);
  ASSERT_EQ(code.size(), 4u);
  for (char c : code) EXPECT_TRUE(c >= 'A' && c <= 'Z');
  EXPECT_EQ(code, CheckCode(90, 88, 80, 78));
  EXPECT_NE(code, CheckCode(91, 88, 80, 78));
  EXPECT_NE(code, CheckCode(90, 88, 80, 79));
  EXPECT_NE(CheckCode(99, 99, 99, 99), CheckCode(90, 90, 90, 90));
  // The disk-space page's script (site/forms.js) must give the same codes:
  // forms_browser.py runs it on this table.
  struct Case {
    long c, cr, w, wr;
    const char* code;
  } table[] = {{90, 88, 80, 78, "AGSD"}, {99, 99, 99, 99, "FLFG"}, {-1, 300, 0, 255, "JMWW"}};
  for (const Case& t : table) EXPECT_EQ(CheckCode(t.c, t.cr, t.w, t.wr), t.code) << t.code;
}

// Takes every value but "malformed" (which its check refuses) and "bad"
// (which the agent refuses).
class Recorder : public VqxLeafTag {
 public:
  explicit Recorder(const std::string& name) : VqxLeafTag(name, new MIBMgmtDataItem(1, {1}, nullptr)) {}
  bool CheckValue(const std::string& value, const std::string&) override { return value != "malformed"; }
  bool SetValue(const std::string& value, const std::string& instance, void*) override {
    sets.push_back(instance + "=" + value);
    return value != "bad";
  }
  std::vector<std::string> sets;
};

TEST(Forms, Actions) {
  AddGroup("Default", 2, 3);
  auto* model = new Recorder("model");
  auto* slot = new Recorder("slot");
  std::string error;
  SetDataCache(true);
  EXPECT_TRUE(FormData("CACHE=off").Apply(false, nullptr, error));
  EXPECT_FALSE(DataCacheOn());
  EXPECT_TRUE(FormData("CACHE=On").Apply(false, nullptr, error));
  EXPECT_TRUE(DataCacheOn());
  EXPECT_FALSE(FormData("CACHE=yes").Apply(false, nullptr, error));
  // Only the first action present runs.
  EXPECT_TRUE(FormData("SNMPSET=1&CACHE=0&model=x").Apply(false, nullptr, error));
  EXPECT_TRUE(model->sets.empty());
  SetDataCache(true);
  // Values reach the tag as posted: the tag takes them by its object's type
  // (hex groups are a text's, never a number's).
  EXPECT_TRUE(FormData("SNMPSET=1&model=0x410x42&unknown=1").Apply(false, nullptr, error));
  EXPECT_EQ(model->sets, (std::vector<std::string>{"=0x410x42"}));
  EXPECT_FALSE(FormData("SNMPSET=1&model=bad").Apply(false, nullptr, error));
  model->sets.clear();
  // One malformed value: nothing is set, not even the fields before it.
  EXPECT_FALSE(FormData("SNMPSET=1&model=good&slot=malformed").Apply(false, nullptr, error));
  EXPECT_TRUE(model->sets.empty());
  EXPECT_TRUE(slot->sets.empty());
  // A table SET whose lists differ in length, or with a malformed cell,
  // fails and sets nothing.
  for (const char* body : {"TABLESET=1.0,2.0&model=one&slot=4,5", "TABLESET=1.0,2.0&model=one,malformed&slot=4,5"}) {
    EXPECT_FALSE(FormData(body).Apply(false, nullptr, error)) << body;
    EXPECT_TRUE(model->sets.empty()) << body;
    EXPECT_TRUE(slot->sets.empty()) << body;
  }
  EXPECT_TRUE(FormData("TABLESET=1.0,2.0&slot=4,5").Apply(false, nullptr, error));
  EXPECT_EQ(slot->sets, (std::vector<std::string>{"1.0=4", "2.0=5"}));
  EXPECT_FALSE(FormData("nothing=1").Apply(false, nullptr, error));
  EXPECT_FALSE(FormData("DISKSPACE=1&INDEX=1").Apply(true, nullptr, error));   // never for a remote request
  DeleteAllTagsAndGroups();
}

}  // namespace
}  // namespace webovant

namespace webovant {
namespace {

std::string g_written;
int Writer(IsapiECB*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char buffer[8192];
  vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  g_written += buffer;
  return 1;
}
const char* g_formValue = nullptr;
uint32_t g_rights = 0x80000001u;
BOOL Support(HCONN, uint32_t code, void*, uint32_t* value, void* data) {
  if (code == HSE_REQ_GET_FORM_VALUE) {
    *static_cast<const char**>(data) = g_formValue;
    return g_formValue != nullptr;
  }
  if (code == HSE_REQ_CHECK_SECURITY) {
    *value = 0;
    *static_cast<uint32_t*>(data) = g_rights;
    return 1;
  }
  return 0;
}

TEST(ExportedTags, ComponentsAndValues) {
  IsapiECB ecb{};
  ecb.ServerSupportFunction = Support;
  Components().clear();
  g_written.clear();
  EXPECT_EQ(InstalledComponentsCallback(&ecb, Writer, 0), 1);
  EXPECT_EQ(g_written.find("InstalledComponents=new Array;\nfunction cInstalledComponents("), 0u);
  EXPECT_EQ(g_written.find("InstalledComponents[InstalledComponents.length]"), std::string::npos);
  Components().push_back({"a.ini", "O'Brien", "M", "1", "l", "d", "m", "n", "c", "i", "h"});
  g_written.clear();
  InstalledComponentsCallback(&ecb, Writer, 0);
  EXPECT_NE(g_written.find("new cInstalledComponents('"), std::string::npos);
  EXPECT_NE(g_written.find("'O" + EscapeForPage("'") + "Brien'"), std::string::npos) << g_written;
  EXPECT_EQ(g_written.find("O'B"), std::string::npos);   // an apostrophe cannot end the text
  Components().clear();

  // An error inside a callback (here: no SNMP session without a community)
  // is caught there: nothing is written and the tag answers 1.
  g_formValue = "sysName";
  g_written.clear();
  EXPECT_EQ(SNMPTagsCallback(&ecb, Writer, 0), 1);
  g_formValue = nullptr;
  DeleteAllTagsAndGroups();
}

}  // namespace
}  // namespace webovant
