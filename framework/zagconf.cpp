/*
 * Finds settings in the suite configuration by reading the file from disk on each request and
 * searching its lines; no parsed copy is kept. A path goes through open_trusted, the open
 * descriptor is read to the end and closed, and the text is split into key and value pairs. A
 * refused or unreadable file yields no entries, so callers fall back to their defaults. The only
 * shared state is the mutex-guarded set of files already reported.
 */
#include "framework/zagconf.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
#include <tuple>

#include "framework/lib.h"
#include "platform/root.h"
#include "platform/trust.h"

namespace torvex {
namespace {

// Sizes are compared first because strncasecmp alone would accept a key that merely begins with
// the other; a string_view also need not end in a NUL.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One line per file and state (owner, mode) of an untrusted file.
void say_untrusted(const std::string& path, const std::string& why) {
  static std::mutex mu;
  static std::set<std::tuple<std::string, dev_t, ino_t, uid_t, mode_t>> said;
  struct stat st {};
  // lstat describes a link itself, not its target. If it fails, st stays zeroed and the line is
  // logged with owner 0 and mode 0000.
  lstat(path.c_str(), &st);
  std::lock_guard<std::mutex> lk(mu);
  if (!said.emplace(path, st.st_dev, st.st_ino, st.st_uid, st.st_mode).second) return;
  // Keeps the set from growing without end. After the 257th distinct state it is emptied, so an
  // earlier file may be logged again.
  if (said.size() > 256) said.clear();
  agentlog_fprintf(stderr,
                   "%s is ignored: it must be a file owned by root that no one else can write (%s; owner %u, "
                   "mode %04o); the default settings hold\n",
                   path.c_str(), why.c_str(), static_cast<unsigned>(st.st_uid),
                   static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

std::optional<std::string> ZagConf::value(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (same_key(k, key)) return v;
  return std::nullopt;
}

std::vector<std::string> ZagConf::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries)
    if (same_key(k, key)) out.push_back(v);
  return out;
}

std::string zag_conf_path() { return root_path("/opt/torvex/zag.conf"); }

ZagConf parse_zag_conf(std::string_view text) {
  ZagConf c;
  c.found = true;
  c.trusted = true;
  auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') continue;
    // Here i and j bound the key, v and e the value. The line "  Port  a b " gives "Port" and "a
    // b": inner blanks stay, and so would a later '#'. A key alone gives an empty value. A
    // carriage return counts as blank, so it is trimmed too.
    std::size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    std::size_t v = j;
    while (v < line.size() && blank(line[v])) ++v;
    std::size_t e = line.size();
    while (e > v && blank(line[e - 1])) --e;
    c.entries.emplace_back(std::string(line.substr(i, j - i)), std::string(line.substr(v, e - v)));
  }
  return c;
}

ZagConf read_zag_conf_file(const std::string& path) {
  ZagConf none;
  // The file is judged by what was opened, not by its name (trust.h).
  std::string why;
  const int fd = open_trusted(path, FileUse::read, &why);
  if (fd < 0) {
    // These two errors mean the file was refused, which is logged; others, such as a missing file,
    // return silently with found still false.
    if (errno != EPERM && errno != ELOOP) return none;
    none.found = true;
    say_untrusted(path, why);
    return none;
  }
  none.found = true;
  std::string text;
  const bool read = read_all(fd, text, 1u << 20);  // far beyond any configuration
  close(fd);
  // A failed read leaves found true but trusted false, with no partial settings.
  if (!read) return none;
  return parse_zag_conf(text);
}

ZagConf read_zag_conf_file() { return read_zag_conf_file(zag_conf_path()); }

bool zag_conf_trusted(const std::string& path) {
  const int fd = open_trusted(path, FileUse::read, nullptr);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::optional<std::string> zag_conf_setting(std::string_view key) { return read_zag_conf_file().value(key); }

std::vector<uid_t> snmpd_user_uids() {
  std::vector<uid_t> uids;
  const std::string user = zag_conf_setting("zagSnmpdUser").value_or("Debian-snmp");
  // A user name unknown to the system leaves the list empty.
  if (struct passwd* pw = getpwnam(user.c_str())) uids.push_back(pw->pw_uid);
  return uids;
}

}  // namespace torvex
