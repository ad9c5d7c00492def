/*
 * Gives the simulated server its host side: system files, and shell scripts in place of tools such
 * as df, rpm, ps and who, which print data files written from the profile. layout does this once
 * and also stores the Simulator pointer, the process list and the login list. command edits those
 * two lists and rewrites their files, which the ps and who scripts read on each run, so a change
 * shows without installing a script again. layout has to come before command, which writes through
 * the stored pointer.
 */
#include "sim/host/facts.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "platform/root.h"
#include "platform/shell_quote.h"

namespace torvex::sim {
namespace {

namespace fs = std::filesystem;

// The path goes to write_file as it stands, while the scripts get it through root_path, since they
// open the files themselves.
constexpr const char* kData = "/usr/share/torvexsim/host";

// Text as wide as the column or wider still gets one space, so neighbouring columns stay apart:
// "abc" in width 5 gets two spaces, in width 3 one.
std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// Text that is too wide is returned whole, never cut.
std::string right(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Names that pass become file names, script names and fields in files split at blanks or tabs, so
// blanks, slashes and quotes are refused, as is the empty string.
bool plain_word(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '+')) return false;
  return true;
}

// The shm row in layout is initialised by position, so reordering these fields would change its
// meaning.
struct Mount {
  std::string dir, device, fstype;
  std::uint64_t blocks = 0, used = 0;
  bool remote = false;
};

}  // namespace

void HostFacts::layout(Simulator& sim) {
  sim_ = &sim;
  const Profile& p = sim.profile();
  // Replaces a missing [host] section, so that h is never null and the defaults apply.
  static const Section empty;
  const Section* h = p.first("host");
  if (h == nullptr) h = &empty;
  const std::string data = root_path(kData);

  // /proc/version, /proc/cpuinfo, /dev/mouse.
  if (h->has("version")) sim.write_file("/proc/version", h->get("version") + "\n");
  // The default 0 means that no cpuinfo file is written at all.
  const unsigned cpus = static_cast<unsigned>(h->get_uint("cpus", 0, 64));
  std::string cpuinfo;
  for (unsigned i = 0; i < cpus; ++i) {
    cpuinfo += "processor\t: " + std::to_string(i) + "\n";
    cpuinfo += "vendor_id\t: " + h->get("cpu_vendor", "GenuineIntel") + "\n";
    cpuinfo += "cpu family\t: 15\nmodel\t\t: 2\n";
    cpuinfo += "model name\t: " + h->get("cpu_model", "") + "\n";
    cpuinfo += "stepping\t: 7\n";
    cpuinfo += "cpu MHz\t\t: " + h->get("cpu_mhz", "1000.000") + "\n";
    cpuinfo += "cache size\t: 512 KB\nfpu\t\t: yes\nflags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr\n\n";
  }
  if (cpus > 0) sim.write_file("/proc/cpuinfo", cpuinfo);
  if (h->has("mouse")) {
    const std::string link = root_path("/dev/mouse");
    fs::create_directories(fs::path(link).parent_path());
    std::error_code ec;
    // create_symlink fails on an existing name, so an old link has to go first. The error code is
    // ignored because there may be none to remove; a failure of create_symlink itself throws.
    fs::remove(link, ec);
    fs::create_symlink(h->get("mouse"), link);
  }

  // The agent's own package file, with a fixed date.
  if (h->has("agent_package")) {
    const std::string name = h->get("agent_package");
    // A slash would place the file in another directory than the one below.
    if (name.find('/') != std::string::npos) h->fail("agent_package", "needs a plain file name");
    const std::string path = "/opt/tellano/deployment/rivagent/" + name;
    sim.write_file(path, "simulated package " + name + "\n", 0644);
    const auto date = static_cast<time_t>(h->get_uint("agent_package_date", 1024056000, 0xFFFFFFFF));
    timeval tv[2] = {{date, 0}, {date, 0}};
    // Sets access and modification time alike. This has to follow write_file, since writing the
    // content updates the modification time.
    utimes(root_path(path).c_str(), tv);
  }

  // df and /etc/fstab from [mount /dir].
  std::vector<Mount> mounts;
  for (const Section* s : p.of_type("mount")) {
    Mount m;
    m.dir = s->arg;
    if (m.dir.empty() || m.dir[0] != '/') throw ProfileError(s->where + ": [mount DIR] needs an absolute directory");
    m.device = s->get("device");
    m.fstype = s->get("fstype", "ext3");
    m.blocks = s->get_uint("blocks", 1000000, 1ull << 50);
    // The default is half the blocks, and the maximum is blocks itself, so the subtraction that
    // gives the available space cannot wrap below zero.
    m.used = s->get_uint("used", m.blocks / 2, m.blocks);
    // A device that starts with two slashes counts as a network share and is left out of the
    // --local listing.
    m.remote = m.device.compare(0, 2, "//") == 0;
    mounts.push_back(m);
  }
  if (!mounts.empty()) {
    const std::string header = "Filesystem           1K-blocks      Used Available Use% Mounted on\n";
    auto line = [](const Mount& m) {
      const std::uint64_t avail = m.blocks - m.used;
      // Rounds up, so 1 used block of 1000 shows as 1%. The limit of 2^50 blocks keeps used * 100
      // within 64 bits, and a mount with zero blocks shows 0% instead of dividing by zero.
      const unsigned pct = m.blocks == 0 ? 0 : static_cast<unsigned>((m.used * 100 + m.blocks - 1) / m.blocks);
      std::string l = m.device;
      // Long device names stand on a line of their own, as df prints them.
      l = l.size() > 20 ? l + "\n" + std::string(20, ' ') : pad(l, 20);
      return l + right(std::to_string(m.blocks), 10) + right(std::to_string(m.used), 10) +
             right(std::to_string(avail), 10) + right(std::to_string(pct) + "%", 5) + " " + m.dir + "\n";
    };
    std::string all = header, local = header, fstab;
    // One pass builds all three texts, so df and fstab list the mounts in the same profile order.
    for (const Mount& m : mounts) {
      all += line(m);
      if (!m.remote) local += line(m);
      fstab += pad(m.device, 24) + pad(m.dir, 16) + pad(m.fstype, 8) + "defaults        1 2\n";
    }
    // This row follows the profile's mounts and is not tied to a section. It appears only when the
    // profile has at least one mount, as do the df script and fstab.
    const Mount shm{"/dev/shm", "none", "tmpfs", 257336, 0, false};
    all += line(shm);
    local += line(shm);
    fstab += pad("none", 24) + pad("/dev/shm", 16) + pad("tmpfs", 8) + "defaults        0 0\n";
    sim.write_file(std::string(kData) + "/df.txt", all);
    sim.write_file(std::string(kData) + "/df-local.txt", local);
    sim.write_file("/etc/fstab", fstab);
    // Only --local as the first argument selects the shorter listing; with any other arguments the
    // script prints the full one.
    sim.add_tool("/bin", "df",
                 "#!/bin/sh\n# Stand-in of the simulated server: the profile's mounts.\n"
                 "d='" + data + "'\n"
                 "[ \"$1\" = --local ] && exec cat \"$d/df-local.txt\"\n"
                 "exec cat \"$d/df.txt\"\n");
  }

  // hdparm -i /dev/hdX: the serial numbers of [ide hdX].
  bool any_ide = false;
  for (const Section* s : p.of_type("ide")) {
    // Only names of the form hdX are used here; other [ide] sections are passed over without an
    // error.
    if (s->arg.size() != 3 || s->arg.compare(0, 2, "hd") != 0) continue;
    any_ide = true;
    sim.write_file(std::string(kData) + "/hdparm-" + s->arg + ".txt",
                   "\n/dev/" + s->arg + ":\n\n Model=" + s->get("model", "") + ", FwRev=" + s->get("firmware", "") +
                       ", SerialNo=" + s->get("serial", "") +
                       "\n Config={ HardSect NotMFM HdSw>15uSec Fixed DTR>10Mbs RotSpdTol>.5% }\n\n");
  }
  // The script takes its last argument as the device, so "-i /dev/hda" prints hdparm-hda.txt. A
  // device without a data file falls through to the error message and exit status 1.
  if (any_ide)
    sim.add_tool("/sbin", "hdparm",
                 "#!/bin/sh\n# Stand-in of the simulated server: drive identification (-i).\n"
                 "d='" + data + "'\n"
                 "for a in \"$@\"; do dev=\"$a\"; done\n"
                 "case \"$dev\" in\n"
                 "  /dev/hd[a-h]) f=\"$d/hdparm-${dev#/dev/}.txt\"; [ -f \"$f\" ] && exec cat \"$f\" ;;\n"
                 "esac\n"
                 "echo \"$dev: No such device or address\" >&2\nexit 1\n");

  // rpm from [rpm NAME]: queries answered, installs and upgrades recorded.
  std::string db;
  for (const Section* s : p.of_type("rpm")) {
    if (!plain_word(s->arg)) throw ProfileError(s->where + ": [rpm NAME] needs a plain package name");
    // Tabs separate the fields so that a summary may contain blanks.
    db += s->arg + "\t" + s->get("version", "1.0") + "\t" + s->get("release", "1") + "\t" + s->get("arch", "i386") +
          "\t" + s->get("summary", "") + "\n";
  }
  // Written even when the profile lists no packages, because the rpm script is installed
  // regardless and reads this file for queries.
  sim.write_file(std::string(kData) + "/rpm.db", db);
  sim.write_file(std::string(kData) + "/rpm-exit", std::to_string(h->get_uint("rpm_exit", 0, 255)) + "\n");
  // An install or upgrade option as first argument records the call and exits with the rpm-exit
  // status; other calls are queries. show prints NAME-VERSION-RELEASE without a format, else
  // replaces the tags with sed, where esc guards backslash, slash and ampersand. The added x keeps
  // trailing newlines that $(...) would strip, and %b turns a written \n into a newline. The
  // database is redirected into the loop, not piped, because a pipe may run the loop in a subshell
  // and lose found. One missing package makes the status 1.
  sim.add_tool("/bin", "rpm",
               "#!/bin/sh\n"
               "# Stand-in of the simulated server: queries from the profile's [rpm NAME];\n"
               "# installs and upgrades only record their call.\n"
               "d='" + data + "'\n"
               "case \"$1\" in\n"
               "  -i*|-U*|--install|--upgrade)\n"
               + sim.record_call_lines("rpm") +
               "    exit \"$(cat \"$d/rpm-exit\")\" ;;\n"
               "esac\n"
               "fmt=''; all=no; names=''\n"
               "while [ $# -gt 0 ]; do\n"
               "  case \"$1\" in\n"
               "    -qa) all=yes ;;\n"
               "    --qf|--queryformat) shift; fmt=\"$1\" ;;\n"
               "    --qf=*|--queryformat=*) fmt=\"${1#*=}\" ;;\n"
               "    -*) ;;\n"
               "    *) names=\"$names $1\" ;;\n"
               "  esac\n"
               "  shift\n"
               "done\n"
               "esc() { printf '%s' \"$1\" | sed -e 's/[\\/&]/\\\\&/g'; }\n"
               "show() {\n"
               "  if [ -z \"$fmt\" ]; then printf '%s-%s-%s\\n' \"$1\" \"$2\" \"$3\"; return; fi\n"
               "  out=$(printf '%s' \"$fmt\" | sed -e \"s/%{NAME}/$(esc \"$1\")/g\" -e \"s/%{VERSION}/$(esc \"$2\")/g\" \\\n"
               "    -e \"s/%{RELEASE}/$(esc \"$3\")/g\" -e \"s/%{ARCH}/$(esc \"$4\")/g\" -e \"s/%{SUMMARY}/$(esc \"$5\")/g\"; echo x)\n"
               "  printf '%b' \"${out%x}\"\n"
               "}\n"
               "tab=$(printf '\\t')\n"
               "status=0\n"
               "if [ $all = yes ]; then\n"
               "  while IFS=\"$tab\" read -r n v r a s; do show \"$n\" \"$v\" \"$r\" \"$a\" \"$s\"; done < \"$d/rpm.db\"\n"
               "  exit 0\n"
               "fi\n"
               "for want in $names; do\n"
               "  found=no\n"
               "  while IFS=\"$tab\" read -r n v r a s; do\n"
               "    [ \"$n\" = \"$want\" ] || continue\n"
               "    found=yes; show \"$n\" \"$v\" \"$r\" \"$a\" \"$s\"\n"
               "  done < \"$d/rpm.db\"\n"
               "  [ $found = yes ] || { echo \"package $want is not installed\"; status=1; }\n"
               "done\n"
               "exit $status\n");

  // ps: the [host] processes and the running services; "host process" changes them.
  for (const auto& v : h->all("process")) {
    std::istringstream in(v);
    std::string name, user;
    in >> name >> user;
    if (!plain_word(name)) h->fail("process", "needs a process name (and a user)");
    processes_.emplace_back(name, user.empty() ? "root" : user);
  }
  // Running services join the list after the [host] processes and belong to root.
  for (const Section* s : p.of_type("service"))
    if (s->get_bool("running", false)) processes_.emplace_back(s->arg, "root");
  write_processes();
  // A process's PID is its line number times 97, so the third line shows 291. Lines that -C or -u
  // filter out still count, which gives a process the same PID in each mode. Only -C reports a
  // missing process through the exit status.
  sim.add_tool("/bin", "ps",
               "#!/bin/sh\n# Stand-in of the simulated server: the profile's processes (-e, -u USER, -C NAME).\n"
               "d='" + data + "'\n"
               "mode=all; want=''\n"
               "case \"$1\" in -C) mode=C; want=\"$2\" ;; -u) mode=u; want=\"$2\" ;; esac\n"
               "echo '  PID TTY          TIME CMD'\n"
               "pid=0; found=1\n"
               "while read -r name owner; do\n"
               "  pid=$((pid + 1))\n"
               "  case $mode in\n"
               "    C) [ \"$name\" = \"$want\" ] || continue; found=0 ;;\n"
               "    u) [ \"$owner\" = \"$want\" ] || continue ;;\n"
               "  esac\n"
               "  printf '%5d ?        00:00:00 %s\\n' $((pid * 97)) \"$name\"\n"
               "done < \"$d/processes\"\n"
               "[ $mode = C ] && exit $found\n"
               "exit 0\n");

  // who: the [login NAME] sections (tty = pts/0); "host login" and
  // "host logout" change them.
  for (const Section* s : p.of_type("login")) {
    const std::string tty = s->get("tty", "pts/0");
    // The terminal may hold a slash, as in pts/0, so it cannot be held to plain_word. Blanks, tabs
    // and newlines are refused because the who script splits each line at white space.
    if (!plain_word(s->arg) || tty.empty() || tty.find_first_of(" \t\n'") != std::string::npos)
      throw ProfileError(s->where + ": [login NAME] needs a plain name and terminal");
    logins_.emplace_back(s->arg, tty);
  }
  write_logins();
  sim.add_tool("/usr/bin", "who",
               "#!/bin/sh\n# Stand-in of the simulated server: the logged-in users.\n"
               "while read -r name tty; do\n"
               "  printf '%-8s %-12s 2002-06-14 12:00\\n' \"$name\" \"$tty\"\n"
               "done < '" + data + "/logins'\n");
  // The run level, and xmessage recording its text and display.
  sim.add_tool("/sbin", "runlevel", "#!/bin/sh\n# Stand-in of the simulated server.\necho 'N 5'\n");
  sim.add_tool("/usr/bin", "xmessage",
               "#!/bin/sh\n# Stand-in of the simulated server: records the call, shows nothing.\n"
               + sim.record_call_lines("\"xmessage DISPLAY=$DISPLAY\""));
  // This runs before the loop below has checked the service names, so it skips bad ones itself and
  // leaves the error to that loop.
  layout_services(sim, p);

  // chkconfig --list from [service NAME].
  std::string plain, xinetd;
  for (const Section* s : p.of_type("service")) {
    if (!plain_word(s->arg)) throw ProfileError(s->where + ": [service NAME] needs a plain name");
    // These services have no run levels, just on or off, and are collected apart because they are
    // listed under their own heading.
    if (s->get_bool("xinetd", false)) {
      xinetd += "\t" + s->arg + ":\t" + (s->get_bool("on", false) ? "on" : "off") + "\n";
      continue;
    }
    // The value is searched digit by digit, so "35" turns levels 3 and 5 on and the other five
    // off.
    const std::string levels = s->get("levels", "");
    std::string l = pad(s->arg, 15);
    for (int lv = 0; lv <= 6; ++lv)
      l += std::string(lv == 0 ? "" : "\t") + std::to_string(lv) + ":" +
           (levels.find(static_cast<char>('0' + lv)) != std::string::npos ? "on" : "off");
    plain += l + "\n";
  }
  // Without a [service] section neither the data file nor the chkconfig script is made.
  if (!plain.empty() || !xinetd.empty()) {
    sim.write_file(std::string(kData) + "/chkconfig.txt",
                   plain + (xinetd.empty() ? "" : "xinetd based services:\n" + xinetd));
    sim.add_tool("/sbin", "chkconfig",
                 "#!/bin/sh\n# Stand-in of the simulated server: the profile's services (--list).\n"
                 "[ \"$1\" = --list ] && exec cat '" + data + "/chkconfig.txt'\n"
                 "echo 'usage: chkconfig --list' >&2\nexit 2\n");
  }
}

// Init scripts of [service NAME]: /etc/init.d/NAME records its call; run
// level 5's directory links S50NAME (on in level 5) or K50NAME to it.
void HostFacts::layout_services(Simulator& sim, const Profile& p) {
  for (const Section* s : p.of_type("service")) {
    if (s->get_bool("xinetd", false) || !plain_word(s->arg)) continue;
    sim.add_recording_tool("/etc/init.d", s->arg);
    const bool on = s->get("levels", "").find('5') != std::string::npos;
    const std::string link = root_path("/etc/rc.d/rc5.d/" + std::string(on ? "S50" : "K50") + s->arg);
    // Failures of the three calls below are dropped, so a link that cannot be made does not stop
    // the layout.
    std::error_code ec;
    std::filesystem::create_directories(root_path("/etc/rc.d/rc5.d"), ec);
    std::filesystem::remove(link, ec);
    // The target is relative: from /etc/rc.d/rc5.d, two levels up is /etc, so the link also works
    // when the tree lies under another root directory.
    std::filesystem::create_symlink("../../init.d/" + s->arg, link, ec);
  }
}

// Takes no lock itself, because command calls it while holding mu_, and a std::mutex must not be
// locked twice by one thread.
void HostFacts::write_logins() {
  std::string t;
  for (const auto& [name, tty] : logins_) t += name + " " + tty + "\n";
  sim_->write_file(std::string(kData) + "/logins", t);
}

// Writes the whole list anew in its current order, which sets the PIDs that the ps script prints.
// As with write_logins, locking is left to the caller.
void HostFacts::write_processes() {
  std::string t;
  for (const auto& [name, user] : processes_) t += name + " " + user + "\n";
  sim_->write_file(std::string(kData) + "/processes", t);
}

std::string HostFacts::command(const std::vector<std::string>& a) {
  if (a.size() == 3 && (a[0] == "login" || a[0] == "logout")) {
    if (!plain_word(a[1]) || a[2].empty() || a[2].find_first_of(" \t\n'") != std::string::npos)
      throw CommandError("usage: host login|logout NAME TTY");
    std::lock_guard<std::mutex> g(mu_);
    // Name and terminal are compared together, so one user may be logged in on several terminals.
    // Repeating a login, or logging out a pair that is not there, changes nothing and still
    // answers as usual.
    const auto it = std::find(logins_.begin(), logins_.end(), std::make_pair(a[1], a[2]));
    if (a[0] == "login" && it == logins_.end()) logins_.emplace_back(a[1], a[2]);
    if (a[0] == "logout" && it != logins_.end()) logins_.erase(it);
    write_logins();
    return a[0] + " " + a[1] + " " + a[2] + "\n";
  }
  if (a.size() != 3 || a[0] != "process" || (a[2] != "on" && a[2] != "off") || !plain_word(a[1]))
    throw CommandError("usage: host process NAME on|off");
  std::lock_guard<std::mutex> g(mu_);
  // Only the name is compared, not the owner. "on" therefore adds nothing if another user already
  // runs the process, and "off" removes the first match, moving later processes up one line and so
  // to a lower PID.
  auto it = std::find_if(processes_.begin(), processes_.end(), [&](const auto& p) { return p.first == a[1]; });
  if (a[2] == "on" && it == processes_.end()) processes_.emplace_back(a[1], "root");
  if (a[2] == "off" && it != processes_.end()) processes_.erase(it);
  write_processes();
  return a[1] + " " + a[2] + "\n";
}

// Shows the lists in memory under the lock: process names without their owners, and logins as
// name@terminal.
std::string HostFacts::show() {
  std::lock_guard<std::mutex> g(mu_);
  std::string o = "processes:";
  for (const auto& p : processes_) o += " " + p.first;
  o += "\nlogins:";
  for (const auto& l : logins_) o += " " + l.first + "@" + l.second;
  return o + "\n";
}

}  // namespace torvex::sim
