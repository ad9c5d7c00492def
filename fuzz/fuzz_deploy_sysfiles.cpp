// The system files the deployment agent edits: a NAME=value file, the
// resolver file and the hosts file (the first byte picks which), each loaded,
// changed as the system configuration changes it, written, and loaded again.
#include <string>

#include "deploy/cfgfile.h"
#include "deploy/fileio.h"
#include "deploy/hostsfile.h"
#include "fuzz/fuzz_common.h"

namespace {

std::string read_back(const std::string& path) {
  std::string t;
  torvex::deploy::read_file(path, t);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::deploy;
  if (size == 0) return 0;
  static const std::string path = torvex::fuzz::scratch_dir() + "/sysfile";
  static const std::string out = torvex::fuzz::scratch_dir() + "/sysfile.out";
  torvex::fuzz::write_file(path, data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      CUnixCfgFile f;
      f.Load(path);
      const std::size_t lines = f.LineCount();
      const bool had = f.FindLine("IPADDR") != nullptr;
      f.SetValue("IPADDR", "10.0.0.2");
      FUZZ_CHECK(f.GetValue("IPADDR") != nullptr && *f.GetValue("IPADDR") == "10.0.0.2");
      f.DeleteValue("GATEWAY");
      FUZZ_CHECK(f.FindLine("GATEWAY") == nullptr);
      FUZZ_CHECK(f.Write(out));
      CUnixCfgFile g;
      g.Load(out);
      // Every GATEWAY assignment gone, IPADDR's last one changed in place or
      // one added (after an empty line when the last line reads on). A file
      // whose end the shell reads inside a quote or a continued line holds
      // its last lines as they stand: what the shell reads there is not known.
      // A removed line that opened such an end leaves the lines it held to
      // be read on their own (one may assign IPADDR again): what the object
      // says is what the file it writes says.
      FUZZ_CHECK(g.LineCount() <= lines + (had ? 0 : 2));
      FUZZ_CHECK(g.Text() == f.Text() && g.EndsOpen() == f.EndsOpen());
      FUZZ_CHECK((g.GetValue("IPADDR") == nullptr) == (f.GetValue("IPADDR") == nullptr));
      FUZZ_CHECK(g.GetValue("IPADDR") == nullptr || *g.GetValue("IPADDR") == *f.GetValue("IPADDR"));
      if (!f.EndsOpen()) FUZZ_CHECK(g.FindLine("GATEWAY") == nullptr);
      FUZZ_CHECK(g.Write(out + "2"));
      FUZZ_CHECK(read_back(out) == read_back(out + "2"));
      break;
    }
    case 1: {
      CResolveConf r;
      r.Load(path);
      r.RemoveNamedDomain("old.example");
      r.AddDomainName("new.example");
      r.DeleteAllServers();
      r.AddNameServer("10.0.0.53");
      FUZZ_CHECK(r.Write(out));
      CResolveConf again;
      again.Load(out);
      FUZZ_CHECK(again.GetCountDomains() == r.GetCountDomains());
      FUZZ_CHECK(again.GetCountServers() == 1);
      FUZZ_CHECK(again.GetCountSearch() == r.GetCountSearch());
      FUZZ_CHECK(again.Unmanaged().size() == r.Unmanaged().size());
      FUZZ_CHECK(again.Text() == r.Text());
      break;
    }
    default: {
      CHostsFile h;
      h.Load(path);
      const int lines = h.GetNumLines();
      if (CHostsFileLine* l = h.FindLineByAddress("127.0.0.1", nullptr)) {
        l->RemoveNamedAlias("oldname");
        l->AddAlias("newname");
      }
      const bool wrote = h.Write(out);
      FUZZ_CHECK(wrote == (lines > 0));
      CHostsFile again;
      again.Load(out);
      // A line holding a carriage return or other line breaks of its own is
      // still one line per line written.
      FUZZ_CHECK(again.GetNumLines() == lines);
      const std::string first = read_back(out);
      FUZZ_CHECK(again.Write(out + "2") == wrote);
      FUZZ_CHECK(read_back(out + "2") == first);
      break;
    }
  }
  return 0;
}
