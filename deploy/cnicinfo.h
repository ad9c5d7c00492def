// The machine's Ethernet interfaces as the deployment agent reports them,
// built from the system tools' output: `ifconfig` for the configured
// interfaces, `route -n` for gateways, `lspci` for the Ethernet controllers
// and the interface configuration files. Interface ethN is tied to entry N of
// the controller table (MAC address, description, PCI location); an interface
// without such an entry keeps those empty.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace torvex::deploy {

// One Ethernet controller (an "Ethernet controller" line of lspci).
class CNic {
 public:
  CNic() = default;
  virtual ~CNic() = default;
  CNic(const CNic&) = delete;
  CNic& operator=(const CNic&) = delete;

  // Skips leading non-hex characters, copies up to a blank or line end,
  // leaving out every ":".
  void SetMAC(const char* text);
  const std::string& GetMAC() const { return m_pszStrings[0]; }
  // The text up to its first line end.
  void SetDescription(const char* text);
  const std::string& GetDescription() const { return m_pszStrings[1]; }
  int GetPCIBus() const { return m_iBus; }
  int GetPCIDevice() const { return m_iDevice; }
  int GetPCIFunction() const { return m_iFunction; }
  void SetPCIBus(int v) { m_iBus = v; }
  void SetPCIDevice(int v) { m_iDevice = v; }
  void SetPCIFunction(int v) { m_iFunction = v; }
  void SetNicNum(int v) { m_iNicNum = v; }

 private:
  std::string m_pszStrings[2];
  int m_iNicNum = 0;
  int m_iBus = 0;
  int m_iDevice = 0;
  int m_iFunction = 0;
};

// The process-wide controller table, in lspci order, built on first use.
class CNicTbl {
 public:
  static CNicTbl& Instance();
  static CNicTbl& GetInstance() { return Instance(); }
  // Forgets the table (the next Instance() runs lspci again).
  static void Reset();

  // Aborts on a negative index; throws CGenException 3 ("index out of
  // bounds") for one not below the count.
  CNic& GetIndexedNic(int index);
  CNic& operator[](int index) { return GetIndexedNic(index); }
  int Count() const { return static_cast<int>(m_vNics.size()); }
  operator int() const { return Count(); }
  int GetNumNics() const { return Count(); }
  bool Has(int index) const { return index >= 0 && index < Count(); }

  // Fills the table from lspci's lines (already selected and cut as the
  // agent reads them); true when at least one line was taken.
  bool LoadFrom(const std::vector<std::string>& lines);

 private:
  CNicTbl() = default;
  bool Load();
  std::vector<std::unique_ptr<CNic>> m_vNics;
};

// One configured interface (an ethN block of ifconfig).
class CNetworkInterface {
 public:
  explicit CNetworkInterface(int nic_num) : m_iNicNum(nic_num) {}
  virtual ~CNetworkInterface() = default;
  CNetworkInterface(const CNetworkInterface&) = delete;
  CNetworkInterface& operator=(const CNetworkInterface&) = delete;

  void SetAddress(const std::string& s) { m_pszStrings[0] = s; }
  void SetGateway(const std::string& s) { m_pszStrings[1] = s; }
  void SetMask(const std::string& s) { m_pszStrings[2] = s; }
  void SetName(const std::string& s);
  void SetBroadcast(const std::string& s) { m_pszStrings[4] = s; }
  // Through controller table entry N (nothing when there is none).
  void SetMAC(const char* text);
  void SetDHCPFlag(bool on) { m_bIsDHCP = on; }
  const std::string& GetAddress() const { return m_pszStrings[0]; }
  const std::string& GetGateway() const { return m_pszStrings[1]; }
  const std::string& GetMask() const { return m_pszStrings[2]; }
  const std::string& GetName() const { return m_pszStrings[3]; }
  const std::string& GetBroadcast() const { return m_pszStrings[4]; }
  const std::string& GetString(int index) const;
  bool IsDHCP() const { return m_bIsDHCP; }
  int GetNicNum() const { return m_iNicNum; }
  // The controller's MAC; when empty, learned once from `ifconfig ethN`.
  const std::string& GetMAC();
  const std::string& GetMAC() const;
  const std::string& GetDescription() const;
  int GetPCIBus() const;
  int GetPCIDevice() const;
  int GetPCIFunction() const;

 private:
  std::string m_pszStrings[5];
  int m_iNicNum;
  bool m_bIsDHCP = false;
};

class CNicList {
 public:
  CNicList();
  virtual ~CNicList() = default;
  CNicList(const CNicList&) = delete;
  CNicList& operator=(const CNicList&) = delete;

  int GetNicCount();
  // Aborts when the index is outside the list.
  CNetworkInterface& GetIndexedNic(int index);
  CNetworkInterface& operator[](int index) { return GetIndexedNic(index); }
  // For 0 <= index < count and index <= 7; null otherwise.
  const char* GetIndexedNicString(int index);
  const char* GetIndexedMACString(int index);
  const char* GetDefaultGateway() const { return m_szDefaultGateway; }
  bool Reload();
  // The gateway of the first `route -n` line holding the pattern ("UG" for
  // a null pattern or "0.0.0.0"), into a zero-filled output of size bytes.
  static char* FindGateway(const char* pattern, char* output, std::size_t size);

  // Builds the list from ifconfig's lines (the rest is read from the tools
  // and files as Load does); true when an interface was taken.
  bool LoadFrom(const std::vector<std::string>& ifconfig_lines);

 private:
  bool Load();
  std::vector<std::unique_ptr<CNetworkInterface>> m_vInterfaces;
  char m_szDefaultGateway[32] = {};
  bool bLoaded = false;
};

// The value of the leading hexadecimal digits; 0 for a null or empty text.
int HexToDecimal(const char* text);
bool IsBlank(char c);

}  // namespace torvex::deploy
