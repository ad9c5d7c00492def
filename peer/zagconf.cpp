/*
 * Looks up settings in a text file of key and value lines, and derives the snmpd uid from one of
 * them. Each lookup reopens and scans the file, so edits show on the next call. The ownership test
 * is separate from the lookups; a caller needing it must call it.
 */
#include "peer/zagconf.h"

#include <pwd.h>

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include "platform/root.h"

namespace torvex::peer {

std::string zag_conf_path() { return torvex::root_path("/opt/torvex/zag.conf"); }

std::optional<std::string> zag_conf_value(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    // Comparing lengths first stops a key from matching a longer word that merely begins with it.
    if (j - i != key.size() || strncasecmp(line.c_str() + i, key.c_str(), key.size()) != 0) continue;
    while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    size_t e = line.size();
    while (e > j && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
    // A key without a value yields an empty string, not nullopt, so value_or defaults don't apply.
    return line.substr(j, e - j);
  }
  return std::nullopt;
}

std::optional<std::string> zag_conf_value(const std::string& key) {
  return zag_conf_value(zag_conf_path(), key);
}

bool zag_conf_trusted(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  // Mode 0644 passes, 0664 fails.
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<uid_t> snmpd_user_uids() {
  std::vector<uid_t> uids;
  const std::string user = zag_conf_value("zagSnmpdUser").value_or("Debian-snmp");
  if (struct passwd* pw = getpwnam(user.c_str())) uids.push_back(pw->pw_uid);
  return uids;
}

}  // namespace torvex::peer
