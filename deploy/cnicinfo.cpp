/*
 * Learns the machine's Ethernet hardware and interfaces by running lspci, ifconfig and route and
 * parsing their text. One process-wide table, loaded on first use, holds the PCI numbers,
 * description and MAC of the controllers in lspci order. The interface list is built from ifconfig
 * blocks and adds addresses, gateway and a DHCP flag. An interface reaches its table entry through
 * the number after "eth" in its name, so eth1 means the second controller listed, and its MAC is
 * stored there, not in the interface.
 */
#include "deploy/cnicinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deploy/runner.h"
#include "deploy/strutil.h"
#include "platform/root.h"

namespace torvex::deploy {
namespace {

constexpr std::size_t kWholeLine = 1 << 20;
const std::string kEmpty;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_addr_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The run of digits and dots right after the marker in the line; "" when the
// marker is absent.
std::string addr_after(const std::string& line, const char* marker) {
  const auto at = line.find(marker);
  if (at == std::string::npos) return {};
  std::size_t p = at + std::strlen(marker), q = p;
  while (q < line.size() && is_addr_char(line[q])) ++q;
  return line.substr(p, q - p);
}

// Lines of a tool's output as the agent reads them through a pipeline: the
// selection applied to whole lines, then cut to the reader's line buffer.
std::vector<std::string> cut(const std::vector<std::string>& whole, std::size_t line_max) {
  std::vector<std::string> out;
  for (const auto& l : whole) {
    // All the pieces are kept, so one long line may become several entries.
    auto pieces = split_lines(l + "\n", line_max);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

// Gives -1 without the "eth" prefix and 0 when no digit follows it, so "eth" and "eth0" are the
// same number; "eth1:0" gives 1.
int number_after_eth(const std::string& name) {
  if (name.compare(0, 3, "eth") != 0) return -1;
  std::size_t p = 3;
  long v = 0;
  bool any = false;
  while (p < name.size() && name[p] >= '0' && name[p] <= '9' && v < 100000) {
    v = v * 10 + (name[p++] - '0');
    any = true;
  }
  return any ? static_cast<int>(v) : 0;
}

// Returns a reference to the pointer itself, so Instance() and Reset() change the same one.
CNicTbl*& table_slot() {
  static CNicTbl* table = nullptr;
  return table;
}

// Deletes the table at process exit.
struct CNicTblDestroyer {
  ~CNicTblDestroyer() { CNicTbl::Reset(); }
} m_Destroyer;

}  // namespace

// Reads up to the first character that is not a hex digit: "1f.3" gives 31, and null or no digit
// gives 0.
int HexToDecimal(const char* text) {
  if (text == nullptr) return 0;
  unsigned v = 0;
  for (; is_hex(*text); ++text) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    // Stopping above 0x7FFFFFF keeps the next step within 0x7FFFFFFF, so the result never turns
    // negative.
    if (v > 0x7FFFFFF) break;
  }
  return static_cast<int>(v);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// ---- CNic ----

void CNic::SetMAC(const char* text) {
  if (text == nullptr) return;
  while (*text != '\0' && !is_hex(*text)) ++text;
  // Colons are dropped and the first blank or line end stops the copy: "00:0C:29:AB:CD:EF " is
  // kept as "000C29ABCDEF". Text without a hex digit stores an empty MAC.
  std::string mac;
  for (; *text != '\0' && *text != ' ' && *text != '\n' && *text != '\r'; ++text)
    if (*text != ':') mac += *text;
  m_pszStrings[0] = mac;
}

void CNic::SetDescription(const char* text) {
  if (text == nullptr) return;
  const char* eol = FindEOL(text);
  m_pszStrings[1] = eol != nullptr ? std::string(text, static_cast<std::size_t>(eol - text)) : std::string(text);
}

// ---- CNicTbl ----

CNicTbl& CNicTbl::Instance() {
  CNicTbl*& t = table_slot();
  if (t == nullptr) {
    t = new CNicTbl;
    // The result is not looked at: if lspci cannot be started the table stays empty, and it is not
    // loaded again until Reset().
    t->Load();
  }
  return *t;
}

// References taken from the table are dead after this. Clearing the pointer lets the next
// Instance() build a new table.
void CNicTbl::Reset() {
  delete table_slot();
  table_slot() = nullptr;
}

// A negative index ends the process, while one past the end throws; the interface methods ask
// Has() first.
CNic& CNicTbl::GetIndexedNic(int index) {
  if (index < 0) {
    std::fprintf(stderr, "cnicinfo: assertion failed: iIndex >= 0\n");
    std::abort();
  }
  if (index >= Count()) throw CGenException(3, __LINE__, "cnicinfo", "index out of bounds");
  if (!m_vNics[static_cast<std::size_t>(index)])
    throw CGenException(4, __LINE__, "cnicinfo", "NULL pointer exception");
  return *m_vNics[static_cast<std::size_t>(index)];
}

bool CNicTbl::Load() {
  const ToolOutput out = tools().run("lspci", {}, kWholeLine);
  if (!out.started) return false;
  std::vector<std::string> selected;
  static const std::string kTag = "Ethernet controller";
  static const std::string kCut = "Ethernet controller: ";
  for (std::string l : out.lines) {
    // The test runs on the whole line, before cut() shortens it, so a tag far along a long line
    // still counts.
    if (l.find(kTag) == std::string::npos) continue;
    const auto at = l.find(kCut);
    if (at != std::string::npos) l.erase(at, kCut.size());
    selected.push_back(l);
  }
  return LoadFrom(cut(selected, 1023));
}

// "02:0a.1 Acme card" gives bus 2, device 10, function 1 and the description "Acme card".
bool CNicTbl::LoadFrom(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto nic = std::make_unique<CNic>();
    const char* s = line.c_str();
    nic->SetPCIBus(HexToDecimal(s));
    const char* colon = std::strchr(s, ':');
    // Starting at the end of the line leaves the description empty when the colon or the dot is
    // missing.
    const char* p = s + line.size();
    if (colon != nullptr) {
      nic->SetPCIDevice(HexToDecimal(colon + 1));
      const char* dot = std::strchr(colon + 1, '.');
      if (dot != nullptr) {
        nic->SetPCIFunction(HexToDecimal(dot + 1));
        p = dot + 1;
        while (*p >= '0' && *p <= '9') ++p;
        while (IsBlank(*p)) ++p;
      }
    }
    nic->SetDescription(p);
    // Count() is taken before the push, so the number is the entry's own position, starting at 0.
    nic->SetNicNum(Count());
    m_vNics.push_back(std::move(nic));
  }
  return !lines.empty();
}

// ---- CNetworkInterface ----

void CNetworkInterface::SetName(const std::string& s) {
  m_pszStrings[3] = s.substr(0, 31);
  // The number follows the shortened name, so renaming an interface also moves it to another table
  // entry.
  m_iNicNum = number_after_eth(m_pszStrings[3]);
}

void CNetworkInterface::SetMAC(const char* text) {
  CNicTbl& t = CNicTbl::Instance();
  // Without a table entry for this number the MAC is dropped.
  if (t.Has(m_iNicNum)) t.GetIndexedNic(m_iNicNum).SetMAC(text);
}

const std::string& CNetworkInterface::GetString(int index) const {
  if (index < 0 || index > 4) return kEmpty;
  return m_pszStrings[index];
}

// The const form returns only what the table already holds; the other form may run ifconfig to
// find it.
const std::string& CNetworkInterface::GetMAC() const {
  CNicTbl& t = CNicTbl::Instance();
  return t.Has(m_iNicNum) ? t.GetIndexedNic(m_iNicNum).GetMAC() : kEmpty;
}

const std::string& CNetworkInterface::GetMAC() {
  CNicTbl& t = CNicTbl::Instance();
  if (!t.Has(m_iNicNum)) return kEmpty;
  CNic& nic = t.GetIndexedNic(m_iNicNum);
  // A MAC found once stays in the table entry, so later calls run no tool.
  if (!nic.GetMAC().empty()) return nic.GetMAC();
  const ToolOutput out = tools().run("ifconfig", {"eth" + std::to_string(m_iNicNum)}, kWholeLine);
  if (!out.started) return kEmpty;
  for (std::string l : out.lines) {
    if (l.find("HWaddr") == std::string::npos) continue;
    if (l.compare(0, 3, "eth") == 0) {
      const auto at = l.rfind("HWaddr ");
      // Removes everything through the marker, whose length is 7, leaving the address at the
      // front.
      if (at != std::string::npos) l.erase(0, at + 7);
    }
    const auto first = split_lines(l + "\n", 31);
    nic.SetMAC(first.empty() ? "" : first.front().c_str());
    break;
  }
  return nic.GetMAC();
}

const std::string& CNetworkInterface::GetDescription() const {
  CNicTbl& t = CNicTbl::Instance();
  return t.Has(m_iNicNum) ? t.GetIndexedNic(m_iNicNum).GetDescription() : kEmpty;
}

int CNetworkInterface::GetPCIBus() const {
  CNicTbl& t = CNicTbl::Instance();
  return t.Has(m_iNicNum) ? t.GetIndexedNic(m_iNicNum).GetPCIBus() : 0;
}

int CNetworkInterface::GetPCIDevice() const {
  CNicTbl& t = CNicTbl::Instance();
  return t.Has(m_iNicNum) ? t.GetIndexedNic(m_iNicNum).GetPCIDevice() : 0;
}

int CNetworkInterface::GetPCIFunction() const {
  CNicTbl& t = CNicTbl::Instance();
  return t.Has(m_iNicNum) ? t.GetIndexedNic(m_iNicNum).GetPCIFunction() : 0;
}

// ---- CNicList ----

CNicList::CNicList() { Load(); }

char* CNicList::FindGateway(const char* pattern, char* output, std::size_t size) {
  if (output == nullptr || size == 0) return output;
  // Cleared first, so every later way out without a match leaves an empty string.
  std::memset(output, 0, size);
  const std::string pat = pattern != nullptr ? pattern : "0.0.0.0";
  const std::string want = pat == "0.0.0.0" ? "UG" : pat;
  const ToolOutput out = tools().run("route", {"-n"}, kWholeLine);
  if (!out.started) return output;
  for (const auto& l : out.lines) {
    if (l.find(want) == std::string::npos) continue;
    const std::string line = split_lines(l + "\n", 1023).front();
    std::size_t p = 0;
    while (p < line.size() && is_addr_char(line[p])) ++p;
    while (p < line.size() && IsBlank(line[p])) ++p;
    std::size_t q = p;
    while (q < line.size() && is_addr_char(line[q])) ++q;
    copy_text(output, size, line.substr(p, q - p).c_str());
    break;
  }
  return output;
}

bool CNicList::Load() {
  if (bLoaded) return true;
  // Must come before LoadFrom(), which falls back on this address.
  FindGateway(nullptr, m_szDefaultGateway, sizeof m_szDefaultGateway);
  const ToolOutput out = tools().run("ifconfig", {}, kWholeLine);
  if (!out.started) return false;
  return LoadFrom(cut(out.lines, 1023));
}

bool CNicList::LoadFrom(const std::vector<std::string>& lines) {
  bool dropping = false;
  // The size is checked before each block, so at most nine interfaces are kept.
  for (std::size_t i = 0; i < lines.size() && m_vInterfaces.size() < 9; ++i) {
    const std::string& line = lines[i];
    if (dropping) {
      if (line.empty()) dropping = false;
      continue;
    }
    const auto first_colon = line.find(':');
    // The first colon must be the one in "encap:Ethernet". An alias such as "eth0:1" has an
    // earlier colon, so its block is dropped.
    const bool header = line.compare(0, 3, "eth") == 0 && line.find("Ethernet  HWaddr ") != std::string::npos &&
                        first_colon != std::string::npos && line.compare(first_colon, 9, ":Ethernet") == 0;
    if (!header) {
      // The rest of a block, or a block of another kind: up to the next empty line.
      if (!line.empty()) dropping = true;
      continue;
    }
    const int n = number_after_eth(line);
    auto nic = std::make_unique<CNetworkInterface>(n);
    std::size_t w = 0;
    while (w < line.size() && !IsBlank(line[w])) ++w;
    // The name goes in before the MAC, because SetMAC() finds the table entry by the number
    // SetName() derives.
    nic->SetName(line.substr(0, w));

    char gateway[32];
    FindGateway(nic->GetName().c_str(), gateway, sizeof gateway);
    nic->SetGateway(std::strcmp(gateway, "0.0.0.0") == 0 ? m_szDefaultGateway : gateway);
    // The header test has already found this marker, so the search cannot fail.
    const auto hw = line.find("HWaddr ");
    nic->SetMAC(line.c_str() + hw + 7);

    if (i + 1 < lines.size()) {
      // The address line follows the header; a marker it lacks gives an empty string.
      const std::string& next = lines[++i];
      nic->SetMask(addr_after(next, "Mask:"));
      nic->SetBroadcast(addr_after(next, "Bcast:"));
      nic->SetAddress(addr_after(next, "inet addr:"));
      if (next.empty()) --i;  // the block ended: the empty line is read again
    }

    char path[64];
    std::snprintf(path, sizeof path, "/etc/sysconfig/network-scripts/ifcfg-eth%d", nic->GetNicNum());
    const int fd = open(torvex::root_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    // If the file cannot be opened, the DHCP flag is left as it was.
    if (fd >= 0) {
      // Room for 2048 bytes and the terminating zero that strstr needs; the loop goes on after
      // short reads.
      char buf[2049];
      ssize_t got = 0, n_read;
      while (got < 2048 && (n_read = read(fd, buf + got, static_cast<std::size_t>(2048 - got))) > 0) got += n_read;
      close(fd);
      buf[got] = '\0';
      nic->SetDHCPFlag(std::strstr(buf, "dhcp") != nullptr);
    }
    m_vInterfaces.push_back(std::move(nic));
  }
  // An empty list counts as not loaded, so GetNicCount() will run the tools again.
  bLoaded = !m_vInterfaces.empty();
  return bLoaded;
}

bool CNicList::Reload() {
  // Load() returns at once while this flag is set, so it is cleared first; emptying the list keeps
  // interfaces from being added twice.
  bLoaded = false;
  m_vInterfaces.clear();
  return Load();
}

int CNicList::GetNicCount() {
  if (!bLoaded) Reload();
  return static_cast<int>(m_vInterfaces.size());
}

CNetworkInterface& CNicList::GetIndexedNic(int index) {
  // GetNicCount() may load the list here, before the index is used. A bad index ends the process,
  // unlike the string getters below, which return null.
  if (index < 0 || index >= GetNicCount()) {
    std::fprintf(stderr, "cnicinfo: assertion failed: iIndex >= 0 && iIndex < GetNicCount()\n");
    std::abort();
  }
  return *m_vInterfaces[static_cast<std::size_t>(index)];
}

const char* CNicList::GetIndexedNicString(int index) {
  // Indexes stop at 7, so a ninth interface, which the list can hold, gives null here.
  if (index < 0 || index > 7 || index >= GetNicCount()) return nullptr;
  return m_vInterfaces[static_cast<std::size_t>(index)]->GetDescription().c_str();
}

const char* CNicList::GetIndexedMACString(int index) {
  if (index < 0 || index > 7 || index >= GetNicCount()) return nullptr;
  // This picks the non-const GetMAC(), so the call may run ifconfig. The pointer is into the
  // table's string and lasts only until that MAC is set again or the table is reset.
  return m_vInterfaces[static_cast<std::size_t>(index)]->GetMAC().c_str();
}

}  // namespace torvex::deploy
