// The agent's configuration (rivagent.conf), the server-prepared system
// configuration (tmp/vclient.cfg) and new transport settings (vclient.inp),
// all under the install directory.
#pragma once

#include <string>

namespace torvex::deploy {

// The fixed install directory (a system path, placed under the root).
inline constexpr const char* kInstallDir = "/opt/tellano/deployment/rivagent";

// ---- process-wide settings ----
// Install directory of the running agent (a real path ending in "/").
extern char szInstallDir[1024];
extern char szServerAddress[16];
extern char szServerPort[8];
extern char szMcastAddress[16];
extern char szMcastPort[8];
extern char szServerName[256];
extern int g_nMcastTTL;
extern bool g_bSyncTimeWithServer;
extern bool g_bGetApps;
extern bool g_bGetServices;
extern bool g_bGetDevices;
extern bool g_bGetSmbios;
extern bool g_bUseMcast;
extern bool g_bEncryptSessions;
extern bool g_bRequireEncrypt;
extern std::string g_strNic;

// Sets szInstallDir (a "/" is added when missing; too long: false, unchanged).
bool SetInstallDir(const std::string& dir);

// Reads rivagent.conf into the settings. False (nothing changed) when it
// cannot be opened.
bool GetIniFileVariables();

// What a value written to the system's files must be.
enum class ValueKind {
  kAddress,  // a dotted IPv4 address: four decimal numbers 0-255
  kHostName,    // labels of letters, digits and inner hyphens (1-63
  kDomainName,  // characters each) joined by dots, 253 characters at most
};
// Whether value is of the kind (nothing else: no blank, line end or other
// character).
bool IsValidValue(ValueKind kind, const std::string& value);

// Applies tmp/vclient.cfg to the system: -1 error, 0 nothing that needs a
// reboot, 1 reboot needed (an interface's file, the gateway or the host name
// really changed: a file whose values change nothing answers 0). Every value
// written to a system file or to rivagent.conf is taken without the blanks
// around it and checked (IsValidValue): Address, Netmask, Gateway, the name
// servers and MCastAddr addresses, DNS-Host, MCastServer and TCPAddr host
// names (an address is one too), DNS-Domain a domain name, MCastTTL a whole
// number 0-255 and the ports whole numbers 0-65535; the switches
// (SetIPInfo, DHCP, SetDNSInfo, UpdateSettings, UseMCast) are trimmed too and
// read True or False in any case (empty or absent: off); any other value is
// refused with a trace. An interface with a refused value keeps all its
// settings, as the name-server list and the agent's transport settings do.
int SetSystemConfig();

// Takes the transport settings of vclient.inp (tmp/ of the install
// directory when there, else the install directory's) into rivagent.conf and
// deletes the file read. False when no file opens, or when a value is
// refused as SetSystemConfig refuses it (rivagent.conf and the file are then
// left as they are).
bool ReconfigureClientSettings(const char* install_dir);

}  // namespace torvex::deploy
