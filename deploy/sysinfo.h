// The inventory collectors of the deployment agent: each reads system files
// (under the system root) or tool output (by argument vector) and gives the
// protocol lines ("Key=value\n") or a value the messages carry.
#pragma once

#include <ctime>
#include <string>

namespace torvex::deploy {

// Set when the agent's package file gives no date or size: the next
// self-update is skipped once.
extern bool bDontUpdate;

bool IsPXE();
// Cached once filled; null when /proc/version cannot be read.
const char* GetOSVersion();
bool IsValidOS();
// True when this process could NOT take the single-instance lock.
bool IsAlreadyLoaded();
bool UsesDHCP(const std::string& interface_name);
// The value of one /proc/cpuinfo field (two characters after the first
// ":", with its line end); false when absent.
bool GetProcInfo(const std::string& key, std::string& value);
bool GetCpuInfo(std::string& out);
bool GetMemInfo(std::string& out);
bool GetWakeOnLAN(std::string& out);
const char* GetClientVersion();
const char* GetNodeType();
bool GetLoggedOnUser(std::string& out);
bool GetDNSServerInfo(std::string& out);
bool GetDomainName(std::string& out);
const char* GetComputerName();
// A host name cut at its first "." and to 16 characters.
std::string ShortComputerName(const std::string& host);
// 0 collected, 1 switched off (out untouched).
int GetSMBiosInfo(std::string& out);
// Number of drives, or -1 (nothing written) when df cannot be run.
int GetDiskInfo(std::string& out);
double GetDiskFreeSpace();
std::time_t GetTimeStamp();
bool GetFileInfo(const char* dir, const std::string& name, std::time_t& mtime, long long& size);
std::time_t GetFileDate(const std::string& package);
long long My_GetFileSize(const std::string& package);
bool GetPciInfoForNic(int index, int& bus, int& device, int& function, std::string& description);

// One df line.
bool IsValidMountPoint(const std::string& line);
double MountPointSpace(const std::string& line);
double MountPointFree(const std::string& line);
std::string MountPointName(const std::string& line);
// The type column of the fstab line whose mount-point column is the mount point.
std::string MountPointFileSystem(const std::string& mount_point);
std::string MountPointSerialNo(const std::string& line);
std::string GetIDESerialNo(const std::string& device);

// Forgets the caches (tests).
void sysinfo_reset();

}  // namespace torvex::deploy
