// INI text as the deployment agent reads rivagent.conf, vclient.cfg and
// vclient.inp: parsed (alone, and merged into a model), written back and
// parsed again.
#include <cstring>
#include <string>

#include "deploy/inifile.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::deploy;
  const char* text = reinterpret_cast<const char*>(data);
  const bool case_sensitive = size > 0 && (data[0] & 1) != 0;
  for (bool merge : {false, true}) {
    IniFile ini(case_sensitive);
    if (merge) {
      const std::string base = "[General]\nDebugTrace=True\n[Transport]\nTCPAddr=10.0.0.1\n";
      ini.Unflatten(base.data(), base.size(), false);
    }
    const int r = ini.Unflatten(text, size, merge);
    FUZZ_CHECK(r == kIniOk || (merge && r == kIniMergeDiffers));

    // FlattenSize is what Flatten writes, and Flatten writes nothing past it.
    const std::size_t n = ini.FlattenSize();
    std::string flat(n + 16, '\x7f');
    FUZZ_CHECK(ini.Flatten(flat.data(), n) == kIniOk);
    FUZZ_CHECK(flat.compare(n, 16, std::string(16, '\x7f')) == 0);
    flat.resize(n);
    FUZZ_CHECK(flat == ini.Object().Flatten());

    // The lookups and the walks stay inside the model.
    std::string name, key, value;
    std::size_t sections = 0;
    for (int s = ini.GetFirstSection(name); s == kIniOk; s = ini.GetNextSection(name)) {
      ++sections;
      int keys = 0;
      FUZZ_CHECK(ini.KeysInSection(name, keys) == kIniOk);
      int walked = 0;
      IniFile walker = ini;
      for (int k = walker.GetFirstKey(name, key, value); k == kIniOk; k = walker.GetNextKey(key, value)) ++walked;
      FUZZ_CHECK(walked >= 1 || keys == 0);
      char small[4] = "";
      ini.GetStringValue(name.c_str(), "TCPAddr", small, sizeof small);
      FUZZ_CHECK(std::strlen(small) < sizeof small);
    }
    FUZZ_CHECK(sections == ini.Object().Contents().size());

    // What was written reads back. (Not always to the same model: a section
    // name holding "]", a carriage return inside a line, or a line without
    // "=" that a repeated section header moves behind a key read otherwise
    // the second time.)
    IniFile again(case_sensitive);
    FUZZ_CHECK(again.Unflatten(flat.data(), flat.size(), false) == kIniOk);
    FUZZ_CHECK(again.FlattenSize() == again.Object().Flatten().size());
  }
  return 0;
}
