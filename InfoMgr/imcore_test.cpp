// The library's classes without a plug-in library: lists, tree tables, error
// keeper, version words, the configuration reader, path stepping during
// detection, and the request dispatch with in-process plug-in entries.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "InfoMgr/devices.h"
#include "InfoMgr/devpath.h"
#include "InfoMgr/hwclass.h"
#include "InfoMgr/parentchild.h"
#include "platform/trust.h"

namespace imgr {
namespace {

constexpr IM_DWORD HC = 0x8000, RC = 0x8007, CH = 0x8002, LD = 0x8003, PD = 0x8005;
constexpr INFOMGR_STATUS NI = kInfoMgrStatusNotImplemented, UNS = kInfoMgrStatusUnsupported;

// A chassis with a serial number and no tree around it.
CFCChassis* NewChassis(const char* serial) {
  // Value-initialising zeroes the whole path, and the copy below relies on that: it takes strlen
  // bytes without the terminator, so the zeros already in the field end the serial. The serial
  // must fit the array, as its length is not checked here. The caller deletes the returned object.
  IM_DEVICEPATH path{};
  std::memcpy(path.abChassisSerialNumber, serial, std::strlen(serial));
  return new CFCChassis(nullptr, &path);
}

TEST(ImList, NextElementAndExistence) {
  List<CInfoMgr*> list;
  CInfoMgr* a = NewChassis("A");
  CInfoMgr* b = NewChassis("B");
  // Same serial number as a but a separate object, so it tells comparison by pointer apart from
  // comparison by the type's equality.
  CInfoMgr* other = NewChassis("A");
  EXPECT_EQ(list.GetElementAt(0), nullptr);
  list.Add(a);
  list.Add(b);
  EXPECT_EQ(list.GetNext(a), b);
  EXPECT_EQ(list.GetNext(b), nullptr) << "the last element has no next";
  EXPECT_EQ(list.GetNext(other), nullptr) << "data not in the list";
  EXPECT_TRUE(list.IsExist(a));
  EXPECT_FALSE(list.IsExist(other)) << "the plain list compares pointers";

  CInfoMgrList rel;
  rel.AddList(CH)->Add(a);
  EXPECT_EQ(rel.IsExist(other, CH), a) << "the relation lists compare by the type's equality";
  EXPECT_EQ(rel.GetPosition(b, CH), 0xFFFF);
  // The list for type 1 holds this very pointer, yet the lookup still answers null: without an
  // equality for the type, even an identical pointer is not found.
  rel.AddList(1)->Add(a);
  EXPECT_EQ(rel.IsExist(a, 1), nullptr) << "type 1 has no equality";
  // Both lists still hold a pointer to a here and are destroyed later, at the end of the test, so
  // their destructors must not touch the elements.
  delete a;
  delete b;
  delete other;
}

TEST(ImList, PositionsCountInEightBits) {
  List<CInfoMgr*> list;
  std::vector<CInfoMgr*> objects;
  // 300 elements go past what eight bits can count. Position 255 is the last one that can be read.
  // 256 must answer null instead of wrapping round to element 0, and 0xFFFFFFFF must not be cut
  // down to 255, which does exist.
  for (int i = 0; i < 300; ++i) {
    objects.push_back(NewChassis(std::to_string(i).c_str()));
    list.Add(objects.back());
  }
  EXPECT_EQ(list.GetElementAt(255), objects[255]);
  EXPECT_EQ(list.GetElementAt(256), nullptr);
  EXPECT_EQ(list.GetElementAt(0xFFFFFFFF), nullptr);
  for (CInfoMgr* o : objects) delete o;
}

TEST(ImList, DestroyingRelationListsLeavesObjects) {
  CInfoMgr* a = NewChassis("A");
  {
    // The same pointer sits in three lists, so an element freed by its list would be freed three
    // times. The inner scope ends the lists' lives before the object is read again through
    // State().
    CInfoMgrList rel;
    rel.AddList(HC)->Add(a);
    rel.AddList(RC)->Add(a);
    rel.AddList(CH)->Add(a);
  }  // each typed list deleted once (a second delete would be caught by the sanitizer build)
  EXPECT_TRUE(a->State());
  delete a;
}

struct TableCase {
  const char* what;
  IM_DWORD got;
  IM_DWORD want;
};

TEST(ImTables, ParentChildAndValidity) {
  // The second argument of the walks is the type returned last, so calls chain: ArrayParent(PD)
  // gives RC, ArrayParent(PD, RC) gives HC, and ArrayParent(PD, HC) gives 0, the end of the walk.
  // The child walk works the same way: from HC, RC leads to PD and PD leads to LD. Statuses are
  // cast to IM_DWORD so that one struct can hold types, statuses and truth values alike.
  const TableCase cases[] = {
      {"ArrayParent(PD)", CParentChild::ArrayParent(PD), RC},
      {"ArrayParent(PD, RC)", CParentChild::ArrayParent(PD, RC), HC},
      {"ArrayParent(PD, HC)", CParentChild::ArrayParent(PD, HC), 0},
      {"ArrayParent(HC, 2)", CParentChild::ArrayParent(HC, 2), 0},
      {"FCParent(PD)", CParentChild::FCParent(PD), CH},
      {"FCParent(1)", CParentChild::FCParent(1), 0},
      {"FCChild(HC, 0)", CParentChild::FCChild(HC, 0), RC},
      {"FCChild(HC, RC)", CParentChild::FCChild(HC, RC), 0},
      {"ArrayChild(HC, RC)", CParentChild::ArrayChild(HC, RC), PD},
      {"ArrayChild(HC, PD)", CParentChild::ArrayChild(HC, PD), LD},
      {"FCChild(PD, 0)", CParentChild::FCChild(PD, 0), 0},
      {"SCSIChild(HC, 0)", CParentChild::SCSIChild(HC, 0), PD},
      {"ArrayValidate(2, RC)", static_cast<IM_DWORD>(CParentChild::ArrayValidate(2, RC)), 0},
      {"ArrayValidate(2, CH)", static_cast<IM_DWORD>(CParentChild::ArrayValidate(2, CH)), static_cast<IM_DWORD>(NI)},
      {"ArrayValidate(PD, LD)", static_cast<IM_DWORD>(CParentChild::ArrayValidate(PD, LD)), static_cast<IM_DWORD>(UNS)},
      {"FCValidate(1, 0x8001)", static_cast<IM_DWORD>(CParentChild::FCValidate(1, 0x8001)), 0},
      {"ArrayValidate(2, 0x8001)", static_cast<IM_DWORD>(CParentChild::ArrayValidate(2, 0x8001)),
       static_cast<IM_DWORD>(UNS)},
      {"FCValidate(CH, RC)", static_cast<IM_DWORD>(CParentChild::FCValidate(CH, RC)), 0},
      {"FCValidate(RC, CH)", static_cast<IM_DWORD>(CParentChild::FCValidate(RC, CH)), static_cast<IM_DWORD>(NI)},
      {"SCSIValidate(HC, RC)", static_cast<IM_DWORD>(CParentChild::SCSIValidate(HC, RC)), static_cast<IM_DWORD>(NI)},
      {"IsParent(2, RC, PD)", CParentChild::IsParent(2, RC, PD), 1},
      {"IsParent(1, CH, RC)", CParentChild::IsParent(1, CH, RC), 0},
      {"IsParent(1, CH, LD)", CParentChild::IsParent(1, CH, LD), 1},
      {"IsParent(4, 4, 0x8006)", CParentChild::IsParent(4, 4, 0x8006), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ImError, KeepsTheMostImportantStatus) {
  struct Case {
    std::vector<INFOMGR_STATUS> series;
    INFOMGR_STATUS kept;
  };
  // The kept status depends on rank, not on order or numeric size. NotPresent wins over
  // DriverError whichever comes first, a closing 0 does not clear it, and 1 replaces 2. A value
  // such as 3 stays only until something of higher rank arrives. The two values in the last row
  // are not kept at all, so the result remains 0.
  const Case cases[] = {
      {{kInfoMgrStatusInternal, kInfoMgrStatusNotPresent}, kInfoMgrStatusNotPresent},
      {{kInfoMgrStatusInternal, kInfoMgrStatusNotPresent, kInfoMgrStatusObjectInUse, 0}, kInfoMgrStatusNotPresent},
      {{3, kInfoMgrStatusInternal}, kInfoMgrStatusInternal},
      {{3}, 3},
      {{kInfoMgrStatusNotPresent, kInfoMgrStatusDriverError}, kInfoMgrStatusNotPresent},
      {{kInfoMgrStatusDriverError, kInfoMgrStatusNotPresent}, kInfoMgrStatusNotPresent},
      {{kInfoMgrStatusTimeout, kInfoMgrStatusDriverError}, kInfoMgrStatusTimeout},
      {{2, 1}, 1},
      {{kInfoMgrStatusInvalidHandle, kInfoMgrStatusNotImplemented}, kInfoMgrStatusNotImplemented},
      {{99, 0x7fffffff}, 0},
  };
  for (const auto& c : cases) {
    // The keeper accumulates over its calls, so each series needs a fresh one.
    CError e;
    for (INFOMGR_STATUS s : c.series) e.SetError(s);
    EXPECT_EQ(e.GetError(), c.kept) << "series of " << c.series.size() << " starting 0x" << std::hex
                                    << static_cast<IM_DWORD>(c.series[0]);
  }
}

TEST(ImVersion, RecordSizesAndBuildWord) {
  // Four bytes longer than the 20-byte record and filled with 0xEE, so a write past the requested
  // size or past the record shows up as a changed byte.
  IM_BYTE buf[24];
  std::memset(buf, 0xEE, sizeof buf);
  auto* v = reinterpret_cast<INFOMGR_VERSION_INFO*>(buf);
  // A size that does not match is reported but still filled: 8 copies the first 8 bytes and
  // answers too small, 24 copies the whole record and answers too big. Callers therefore cannot
  // take a non-zero status to mean an untouched buffer.
  EXPECT_EQ(CInfoMgr::UpdateVersion(v, 8), kInfoMgrStatusBufferTooSmall);
  EXPECT_EQ(buf[8], 0xEE) << "only 8 bytes copied";
  EXPECT_EQ(CInfoMgr::UpdateVersion(v, 24), kInfoMgrStatusBufferTooBig);
  EXPECT_EQ(v->dwInfoMgrVersion, 0x01034201u);
  EXPECT_EQ(v->bVersionQualifier, 5);
  EXPECT_EQ(buf[20], 0xEE) << "the record is 20 bytes";
  EXPECT_EQ(CInfoMgr::UpdateVersion(v, 20), 0);
  EXPECT_EQ(CInfoMgr::UpdateVersion(nullptr, 20), kInfoMgrStatusInvalidParameter);

  // The date fills the low three bytes as month, day and two-digit year: 07, 19 and 02 become
  // 0x07, 0x13 and 0x02. The version fills the top byte, one half for each number, so "15.15"
  // gives 0xFF, the largest pair that fits.
  EXPECT_EQ(DetailsOf("0.0", "07/19/02"), 0x00071302u);
  // The mask drops the version byte, so this pins only the date built into the library. Changing
  // that date means changing this constant too.
  EXPECT_EQ(getDetails() & 0x00FFFFFF, 0x071302u);
  EXPECT_EQ(DetailsOf("15.15", "12/31/99"), 0xFF0C1F63u);
}

TEST(ImConfig, SectionsAndLibraryLines) {
  // 201 characters in all: the slash, 195 letters and "/p.so". The name must come back whole, not
  // split into pieces by a line buffer.
  const std::string longName = "/" + std::string(195, 'd') + "/p.so";
  struct Case {
    const char* what;
    std::string text;
    IM_DWORD cls;
    std::vector<std::string> names;
  };
  // A name runs from the start of its line to the .so suffix, in either case, and the rest of the
  // line is dropped. A header that ends a section is used up by doing so and opens nothing, even
  // for the same class, which is why two headers in a row yield no names. In the "section again"
  // row the System header ends the first section, so the later header is found by a new search and
  // its names are appended.
  const Case cases[] = {
      {"plain section", "[kInfoMgrObjectFibreChannel]\n/a/x.so\n/a/y.so\n", 1, {"/a/x.so", "/a/y.so"}},
      {"upper-case suffix, comma and comment", "[kInfoMgrObjectFibreChannel]\n/usr/lib/a.SO, the adapter\n", 1,
       {"/usr/lib/a.SO"}},
      {"blank ends the name", "[kInfoMgrObjectFibreChannel]\n/a/x.so  # note\n", 1, {"/a/x.so"}},
      {"header without bracket", "[kInfoMgrObjectFibreChannel\n/a/x.so\n", 1, {"/a/x.so"}},
      {"header not at the line start", "  section [kInfoMgrObjectHostArray] here\n/a/x.so\n", 2, {"/a/x.so"}},
      {"second header ends the section unread", "[kInfoMgrObjectFibreChannel]\n[kInfoMgrObjectFibreChannel]\n/a/x.so\n",
       1, {}},
      {"host array after fibre channel",
       "[kInfoMgrObjectFibreChannel]\n/a/fc.so\n[kInfoMgrObjectHostArray]\n/a/ha.so\n", 2, {"/a/ha.so"}},
      {"fibre channel stops at host array",
       "[kInfoMgrObjectFibreChannel]\n/a/fc.so\n[kInfoMgrObjectHostArray]\n/a/ha.so\n", 1, {"/a/fc.so"}},
      {"section again adds after", "[kInfoMgrObjectFibreChannel]\n/a/1.so\n[kInfoMgrObjectSystem]\n/a/s.so\n"
                                   "[kInfoMgrObjectFibreChannel]\n/a/2.so\n",
       1, {"/a/1.so", "/a/2.so"}},
      {"lines without .so and outside sections", "/a/out.so\n[kInfoMgrObjectFibreChannel]\nnothing\n/a/x.so\n", 1,
       {"/a/x.so"}},
      {"names are exact", "[kInfoMgrObjectFibreChannelX]\n/a/x.so\n", 1, {}},
      {"a long path line is one name", "[kInfoMgrObjectFibreChannel]\n" + longName + "\n", 1, {longName}},
      {"relative names are listed (and refused when loading)", "[kInfoMgrObjectHostSCSI]\nlib/x.so\n", 3,
       {"lib/x.so"}},
      {"no class 5", "[kInfoMgrObjectFibreChannel]\n/a/x.so\n", 5, {}},
  };
  for (const auto& c : cases) {
    // Reading uses up the stream, so each row gets its own. PluginNames only parses text: the
    // listed files need not exist.
    std::istringstream in(c.text);
    EXPECT_EQ(CHWClass::PluginNames(in, c.cls), c.names) << c.what;
  }
}

TEST(ImConfig, OnlyRootsOwnFilesAreTrusted) {
  char tmpl[] = "/tmp/imcfg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The temporary stream is closed at the end of its statement, before the mode is set. The mode
  // needs its own chmod because the umask would strip bits from the one used at creation. A failed
  // chown yields an empty name.
  auto make = [&](const std::string& name, mode_t mode, uid_t uid) {
    const std::string p = dir + "/" + name;
    std::ofstream(p) << "x";
    chmod(p.c_str(), mode);
    if (chown(p.c_str(), uid, 0) != 0) return std::string();
    return p;
  };
  struct Case {
    std::string path;
    bool trusted;
    const char* why;
  };
  const bool root = geteuid() == 0;
  const Case cases[] = {
      {make("ok.so", 0755, 0), true, ""},
      {make("group.so", 0775, 0), false, "writable by group or others"},
      {make("other.so", 0757, 0), false, "writable by group or others"},
      {"relative.so", false, "not an absolute name"},
      {dir, false, "not a regular file"},
      {dir + "/missing.so", false, "no such file"},
  };
  for (const auto& c : cases) {
    // Starts empty for each row, because an accepted file must leave no reason behind: the row for
    // ok.so expects "".
    std::string why;
    EXPECT_EQ(CHWClass::Trusted(c.path, &why), c.trusted) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
  // Giving a file to another user takes root's rights, so this case runs only then.
  if (root) {
    std::string why;
    EXPECT_FALSE(CHWClass::Trusted(make("nobody.so", 0755, 65534), &why));
    EXPECT_EQ(why, "owned by another user");
  }
  std::system(("rm -rf " + dir).c_str());
}

// The table loads the very library it checked: a link, another user's file,
// one others may write, a directory on the way another user may change, a
// linked directory only root's own link leads through (as a checkout reached
// through root's link in /tmp), and a file swapped for another between the
// check and the load.
TEST(ImConfig, TheLibraryLoadedIsTheOneChecked) {
  char tmpl[] = "/tmp/implug-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const bool root = geteuid() == 0;
  int copies = 0;
  // A copy of a test library under a new name (a file of its own).
  auto copy = [&](const char* from, const std::string& sub, mode_t mode = 0755) {
    const std::string d = dir + "/" + sub;
    const std::string to = d + "/lib" + std::to_string(++copies) + ".so";
    std::system(("mkdir -p '" + d + "' && cp '" IMTEST_PLUGIN_DIR "/" + from + ".so' '" + to + "'").c_str());
    chmod(to.c_str(), mode);
    return to;
  };
  // A copy in sub, named through a link to sub made at `link` by `owner`
  // (dir/sticky is a sticky directory, as /tmp is).
  mkdir((dir + "/sticky").c_str(), 01777);
  // mkdir's mode is cut by the umask, so the full mode is set again here. In a sticky directory
  // users may remove or rename only their own entries, which is why a link made by root in it can
  // be accepted although anyone may write there.
  chmod((dir + "/sticky").c_str(), 01777);
  // Returns the copy's name as seen through the link: for sub "real" and link "via", a file
  // real/libN.so comes back as via/libN.so. lchown changes the owner of the link itself and leaves
  // its target alone.
  auto through = [&](const std::string& sub, const std::string& link, uid_t owner = 0) {
    const std::string p = copy("imtestplug_a", sub);
    symlink((dir + "/" + sub).c_str(), (dir + "/" + link).c_str());
    if (owner != 0) lchown((dir + "/" + link).c_str(), owner, owner);
    return dir + "/" + link + p.substr(p.rfind('/'));
  };
  struct Case {
    const char* what;
    // A function, not a finished string, so that each row builds its files when its turn comes.
    // Rows share directories, and one that opens a directory to others would otherwise affect rows
    // before it.
    std::function<std::string()> make;  // the name listed in the configuration
    const char* why;                    // "" loaded
    std::function<void(const std::string&)> between = {};  // after the check
  };
  const Case cases[] = {
      {"root's library", [&] { return copy("imtestplug_a", "ok"); }, ""},
      {"a link another user made to root's library",
       [&] {
         const std::string target = copy("imtestplug_a", "ok");
         const std::string link = dir + "/ok/link.so";
         symlink(target.c_str(), link.c_str());
         // Without root the link keeps the running user as its owner. The expected reason is the
         // same, since a link as the last part of the name is refused whoever made it, unlike a
         // linked directory on the way.
         if (root) lchown(link.c_str(), 65534, 65534);
         return link;
       },
       "a symbolic link (not followed)"},
      {"writable by the group", [&] { return copy("imtestplug_a", "ok", 0775); }, "writable by group or others"},
      {"in a directory others may write",
       [&] {
         const std::string p = copy("imtestplug_a", "open");
         chmod((dir + "/open").c_str(), 0777);
         return p;
       },
       "is writable by group or others"},
      {"through a linked directory", [&] { return through("real", "via"); }, ""},
      {"through root's link in a sticky directory", [&] { return through("real", "sticky/top"); }, ""},
      {"through a linked directory that leads where others may write",
       [&] {
         const std::string p = through("open", "via_open");
         chmod((dir + "/open").c_str(), 0777);
         return p;
       },
       "is writable by group or others"},
      {"swapped for another library between check and load",
       [&] { return copy("imtestplug_a", "ok"); }, "",
       [&](const std::string& p) { rename(copy("imtest_noentry", "ok").c_str(), p.c_str()); }},
  };
  // Copied into a vector so that rows which give files or links to another user can be added when
  // the test runs as root.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (root) {
    all.push_back({"another user's library",
                   [&] {
                     const std::string p = copy("imtestplug_a", "ok");
                     chown(p.c_str(), 65534, 65534);
                     return p;
                   },
                   "owned by another user"});
    all.push_back({"in another user's directory",
                   [&] {
                     const std::string p = copy("imtestplug_a", "theirs");
                     chown((dir + "/theirs").c_str(), 65534, 65534);
                     return p;
                   },
                   "belongs to another user"});
    all.push_back({"through a linked directory another user made",
                   [&] { return through("real", "sticky/theirs", 65534); }, "a link or not a directory"});
  }
  const char* old = std::getenv("IM_CFGFILE_PATH");
  // Copied because setenv may invalidate the string getenv returned. Afterwards the old pointer
  // serves only to tell whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  setenv("IM_CFGFILE_PATH", dir.c_str(), 1);
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    const std::string name = c.make();
    {
      // The stream is a temporary, so the file is written out and closed before the table reads
      // it.
      std::ofstream(dir + "/vqximcfg.fil") << "[kInfoMgrObjectFibreChannel]\n" << name << "\n";
    }
    chmod((dir + "/vqximcfg.fil").c_str(), 0644);
    // The hook acts only on the row's library, not on other paths it may be called with. It refers
    // to the loop's name and c, so it must be removed before they go out of scope, and also before
    // Trusted is called again below.
    torvex::set_trust_checked_hook([&](const std::string& p) {
      if (p == name && c.between) c.between(p);
    });
    // The constructor does the whole job under test: it reads the configuration, checks the listed
    // library and loads it. A refused library leaves no name in the table.
    CHWClass table(1);
    torvex::set_trust_checked_hook({});
    const bool loaded = std::string(c.why).empty();
    EXPECT_EQ(table.LibraryNames().size(), loaded ? 1u : 0u);
    if (loaded) {
      EXPECT_NE(table.Entry(0), nullptr) << "the checked library, with its entry";
    } else {
      std::string why;
      EXPECT_FALSE(CHWClass::Trusted(name, &why));
      // The table does not say why it refused, so the check is asked again directly. Only a
      // fragment is compared, unlike the exact reasons in the test before.
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
  // Later tests in the same process see this environment, so a variable that was unset before is
  // removed, not left empty.
  if (old != nullptr) setenv("IM_CFGFILE_PATH", saved.c_str(), 1);
  else unsetenv("IM_CFGFILE_PATH");
  std::system(("rm -rf " + dir).c_str());
}

TEST(ImDetection, IncrementInstanceSteppingTable) {
  struct Case {
    IM_DWORD type;
    std::vector<IM_DWORD> want;  // hc rc objid rd ch pd ld
  };
  // Each row starts from 5 2 9 2 3 4 4. A step at one level resets the levels below it: HC makes
  // the first 6 and zeroes the rest, CH makes 3 into 4 and zeroes the last two. RC moves both
  // remote indexes to 3 but keeps the object id 9. PD and LD are siblings, so stepping one leaves
  // the other at 4, and 0x8006 changes nothing.
  const Case cases[] = {
      {HC, {6, 0, 0, 0, 0, 0, 0}},        {RC, {5, 3, 9, 3, 0, 0, 0}}, {0x8001, {5, 3, 9, 3, 0, 0, 0}},
      {CH, {5, 2, 9, 2, 4, 0, 0}},        {PD, {5, 2, 9, 2, 3, 5, 4}}, {LD, {5, 2, 9, 2, 3, 4, 5}},
      {0x8006, {5, 2, 9, 2, 3, 4, 4}},
  };
  for (const auto& c : cases) {
    IM_DEVICEPATH p{};
    p.wHostCtlrIndex = 5;
    p.dwRemoteCtlrIndex = p.dwRemoteDeviceIndex = 2;
    p.wRemoteAdapterObjectId = 9;
    p.dwChassisIndex = 3;
    p.dwPhyDrvIndex = p.dwLogDrvIndex = 4;
    g_IncrementInstance(&p, c.type);
    const std::vector<IM_DWORD> got = {p.wHostCtlrIndex, p.dwRemoteCtlrIndex, p.wRemoteAdapterObjectId,
                                       p.dwRemoteDeviceIndex, p.dwChassisIndex, p.dwPhyDrvIndex, p.dwLogDrvIndex};
    EXPECT_EQ(got, c.want) << "type 0x" << std::hex << c.type;
  }
  // Has no result to compare: a null path must simply return.
  g_IncrementInstance(nullptr, HC);
}

TEST(ImPassThrough, BmicCommandBlock) {
  // Left uninitialised, so the comparison of all 16 bytes also shows that the builder writes the
  // zeros itself.
  IM_BYTE cdb[16];
  BuildBmicCdb(cdb, kInfoMgrRead, 2, 1, 0x11);
  const IM_BYTE want[16] = {0x26, 0x02, 0, 0, 0, 0x01, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(cdb, want, 16));
  // The four different bytes show the order: the number goes into bytes 2 to 5, highest byte
  // first, so 0x01 lands in byte 2 and 0x04 in byte 5. Reading and writing differ in byte 0.
  BuildBmicCdb(cdb, kInfoMgrWrite, 2, 0x01020304, 0x11);
  EXPECT_EQ(cdb[0], 0x27);
  EXPECT_EQ(cdb[2], 0x01);
  EXPECT_EQ(cdb[5], 0x04);
}

TEST(ImPassThrough, RecordsEndingInsideAPointerAreRefused) {
  const IM_DWORD scsi = sizeof(INFOMGR_SCSI_PASSTHRU), bmic = sizeof(INFOMGR_BMIC_PASSTHRU);
  struct Case {
    IM_LONG code;
    IM_DWORD size;
    INFOMGR_STATUS want;
  };
  // A shorter or longer record is accepted as long as it does not end within a pointer, since half
  // an address would be left over. pBuffer takes bytes 16 to 23, so 20 cuts it in two and is
  // refused, while 24 ends just behind it and passes. The literal sizes assume 8-byte pointers.
  const Case cases[] = {
      {kInfoMgrControlScsiPassthrough, 20, kInfoMgrStatusInvalidParameter},  // inside pBuffer
      {kInfoMgrControlScsiPassthrough, 4, kInfoMgrStatusInvalidParameter},   // inside pCdb
      {kInfoMgrControlScsiPassthrough, 24, 0},                              // right after pBuffer
      {kInfoMgrControlScsiPassthrough, 0, 0},
      {kInfoMgrControlScsiPassthrough, scsi, 0},
      {kInfoMgrControlScsiPassthrough, scsi - 12, kInfoMgrStatusInvalidParameter},  // inside pSenseBuffer
      {kInfoMgrControlScsiPassthrough, scsi - 4, 0},
      {kInfoMgrControlBmicPassthrough, 12, 0},
      {kInfoMgrControlBmicPassthrough, 20, kInfoMgrStatusInvalidParameter},
      {kInfoMgrControlBmicPassthrough, bmic + 8, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckControlSize(c.code, c.size), c.want) << c.code << " " << c.size;
}

// ------------------------------------------------------------------ dispatch with in-process entries

// What an in-process plug-in entry sees and answers.
struct FakePlugin {
  std::vector<IM_REQUEST> seen;
  std::function<int(IM_REQUEST*)> answer;
};
// Plug-in entries are plain function pointers and cannot carry state, so what they record and
// answer lives here. There are two so that a test can tell which one a request reached.
FakePlugin g_fakes[2];
int FakeEntry0(IM_REQUEST* r) {
  // Recorded before answering, so the copy shows the request as it arrived. It is a shallow copy:
  // the buffer pointers inside still lead to the original memory. A test must set answer first, as
  // calling an empty std::function throws.
  g_fakes[0].seen.push_back(*r);
  return g_fakes[0].answer(r);
}
int FakeEntry1(IM_REQUEST* r) {
  g_fakes[1].seen.push_back(*r);
  return g_fakes[1].answer(r);
}

class ImDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes are global and outlive each test, so recorded requests and answers are cleared
    // here.
    for (auto& f : g_fakes) f = FakePlugin{};
    table_.SetEntry(0, FakeEntry0);
    table_.SetEntry(1, FakeEntry1);
    // A path names its plug-in by the entry's address, and ServiceReq picks the slot holding that
    // address.
    path_.stSharedLibraryIndex.pIM_SOIndex = reinterpret_cast<IM_PVOID>(&FakeEntry0);
  }
  // A table that reads no configuration (no class 0): its slots are set by hand.
  CHWClass table_{0};
  IM_DEVICEPATH path_{};
};

// An entry that answers a pass-through as told.
std::function<int(IM_REQUEST*)> PassAnswer(IM_WORD moved, IM_WORD sense, IM_BYTE status) {
  // Captures by value, because the returned function runs long after the parameters are gone.
  return [=](IM_REQUEST* r) {
    auto* pt = static_cast<IM_PASSTHRU_BUF*>(r->stCmdBuf.pBuffer);
    auto* ret = static_cast<IM_SCSI_RETURN_DATA*>(pt->pIoBuffer);
    // The length field works both ways: it comes in as the room offered and goes out as the amount
    // moved. The room has to be read before it is overwritten below, and it limits the memset, so
    // the fake can claim too much without writing too much.
    const IM_WORD given = ret->wBufferLength;
    if (ret->pBuf != nullptr) std::memset(ret->pBuf, 0xAB, given < moved ? given : moved);
    // Byte i holds i + 1, so a value tells its position: a last copied byte of 40 proves that 40
    // were copied.
    for (int i = 0; i < 40; ++i) ret->abSenseInfo[i] = static_cast<IM_BYTE>(i + 1);
    ret->wBufferLength = moved;
    ret->wSenseInfoLength = sense;
    ret->bDeviceStatus = status;
    ret->wCommandStatus = 7;
    return 0;
  };
}

TEST_F(ImDispatch, ScsiPassThroughResultsAreBoundedByTheCallersSizes) {
  IM_BYTE cdb[6] = {0x12, 0, 0, 0, 0x24, 0};
  IM_BYTE data[16] = {};
  IM_BYTE sense[64] = {};
  INFOMGR_SCSI_PASSTHRU rec{};
  rec.pCdb = cdb;
  rec.bCdbLength = sizeof cdb;
  rec.pBuffer = data;
  rec.dwBufferLength = 8;  // the caller offers 8 of its 16 bytes
  rec.pSenseBuffer = sense;
  rec.dwSenseLength = sizeof sense;
  rec.dwFlags = 3;
  rec.dwTimeout = 30;
  // Claims 100 data bytes and 60 sense bytes. The data is held to the 8 offered, and the sense to
  // 40, although the caller has room for 64.
  g_fakes[0].answer = PassAnswer(100, 60, 2);  // claims more than it was given
  IM_DWORD size = sizeof rec;
  ASSERT_EQ(table_.ServiceReq(IM_CMD_REMOTE_SCSI_PASSTHRU, &path_, kInfoMgrRead, &rec, &size), 0);
  EXPECT_EQ(rec.dwSenseLength, 40u) << "sense cut at 40";
  EXPECT_EQ(sense[39], 40);
  EXPECT_EQ(sense[40], 0);
  EXPECT_EQ(rec.dwBufferLength, 8u) << "no more than the caller's 8 bytes";
  EXPECT_EQ(data[7], 0xAB);
  EXPECT_EQ(data[8], 0) << "nothing past the caller's length";
  EXPECT_EQ(rec.bDeviceStatus, 2);

  ASSERT_EQ(g_fakes[0].seen.size(), 1u);
  const IM_REQUEST& seen = g_fakes[0].seen[0];
  EXPECT_EQ(seen.stCmdBuf.dwBufferLength, sizeof(IM_PASSTHRU_BUF));
  // Reads the table's own pass-through block after ServiceReq has returned, through the pointer
  // recorded by the fake, so that block has to outlive the call.
  auto* pt = static_cast<IM_PASSTHRU_BUF*>(seen.stCmdBuf.pBuffer);
  EXPECT_EQ(pt->bCdbSize, 6);
  EXPECT_EQ(pt->bIoBufferSize, sizeof(IM_SCSI_RETURN_DATA));
  EXPECT_EQ(pt->bAddlIoBufferSize, sizeof(IM_ADDL_DATA));

  // A caller's smaller sense buffer bounds the sense copy too.
  rec.dwSenseLength = 16;
  std::memset(sense, 0, sizeof sense);
  ASSERT_EQ(table_.ServiceReq(IM_CMD_REMOTE_SCSI_PASSTHRU, &path_, kInfoMgrRead, &rec, &size), 0);
  EXPECT_EQ(rec.dwSenseLength, 16u);
  EXPECT_EQ(sense[16], 0);
}

TEST_F(ImDispatch, PassThroughArgumentsAndFailures) {
  g_fakes[0].answer = PassAnswer(0, 0, 0);
  IM_BYTE cdb[6] = {};
  INFOMGR_SCSI_PASSTHRU rec{};
  IM_DWORD size = sizeof rec;
  // No data: sent without a data copy.
  rec.pCdb = cdb;
  rec.bCdbLength = 6;
  EXPECT_EQ(table_.ServiceReq(IM_CMD_REMOTE_SCSI_PASSTHRU, &path_, kInfoMgrRead, &rec, &size), 0);
  EXPECT_EQ(g_fakes[0].seen.size(), 1u);
  // A length without a data buffer, a length without a command block.
  rec.dwBufferLength = 4;
  EXPECT_EQ(table_.ServiceReq(IM_CMD_REMOTE_SCSI_PASSTHRU, &path_, kInfoMgrRead, &rec, &size),
            kInfoMgrStatusInvalidParameter);
  // The length goes back to 0 so that the missing command block is the only thing wrong with the
  // next request.
  rec.dwBufferLength = 0;
  rec.pCdb = nullptr;
  EXPECT_EQ(table_.ServiceReq(IM_CMD_REMOTE_SCSI_PASSTHRU, &path_, kInfoMgrRead, &rec, &size),
            kInfoMgrStatusInvalidParameter);
  EXPECT_EQ(g_fakes[0].seen.size(), 1u) << "refused before the plug-in";

  // A failing plug-in leaves the caller's record as it was.
  IM_BYTE data[4] = {1, 2, 3, 4};
  INFOMGR_BMIC_PASSTHRU bmic{};
  bmic.bCommand = 0x11;
  bmic.pBuffer = data;
  bmic.dwBufferLength = 4;
  bmic.wCommandStatus = 9;
  // Overwrites the data it was given and then fails. The caller's bytes still start with 1
  // afterwards, so the plug-in works on a copy that is handed back only on success.
  g_fakes[0].answer = [](IM_REQUEST* r) {
    auto* pt = static_cast<IM_PASSTHRU_BUF*>(r->stCmdBuf.pBuffer);
    std::memset(static_cast<IM_SCSI_RETURN_DATA*>(pt->pIoBuffer)->pBuf, 0, 4);
    return -2;
  };
  size = sizeof bmic;
  EXPECT_EQ(table_.ServiceReq(IM_CMD_REMOTE_BMIC_PASSTHRU, &path_, kInfoMgrRead, &bmic, &size),
            kInfoMgrStatusInvalidParameter);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(bmic.dwBufferLength, 4u);
  EXPECT_EQ(bmic.wCommandStatus, 9);
  auto* pt = static_cast<IM_PASSTHRU_BUF*>(g_fakes[0].seen.back().stCmdBuf.pBuffer);
  // The BMIC record supplies no command block of its own; the table builds the 16-byte one.
  // Finding it here also shows that this request reached the plug-in, though its status equals
  // that of the refusals above.
  EXPECT_EQ(pt->bCdbSize, 16);

  // Codes past 30 reach no plug-in.
  IM_BYTE reply[8];
  size = sizeof reply;
  // An unknown code answers 0, not an error, so the unchanged count below is what shows that
  // nothing was sent.
  EXPECT_EQ(table_.ServiceReq(31, &path_, 0, reply, &size), 0);
  EXPECT_EQ(g_fakes[0].seen.size(), 2u);
}

TEST_F(ImDispatch, ResultsAreMappedAndRequestsRouteByTheFindingPlugin) {
  struct Case {
    int plugin;
    INFOMGR_STATUS want;
  };
  // Only the negative results are translated: -1 to internal, -2 and -3 to invalid parameter.
  // Others pass through as they are, even a value like 77.
  const Case cases[] = {{-1, kInfoMgrStatusInternal}, {-2, kInfoMgrStatusInvalidParameter},
                        {-3, kInfoMgrStatusInvalidParameter}, {1, 1}, {2, 2},
                        {static_cast<int>(kInfoMgrStatusDriverError), kInfoMgrStatusDriverError}, {77, 77}};
  for (const auto& c : cases) {
    // Refers to the loop variable, so this answer is good only for the request made in the same
    // round.
    g_fakes[1].answer = [&](IM_REQUEST*) { return c.plugin; };
    path_.stSharedLibraryIndex.pIM_SOIndex = reinterpret_cast<IM_PVOID>(&FakeEntry1);
    IM_PRESENCE_INFO reply{};
    IM_DWORD size = sizeof reply;
    EXPECT_EQ(table_.ServiceReq(IM_CMD_GET_PRESENCE, &path_, 0, &reply, &size), c.want) << c.plugin;
  }
  EXPECT_EQ(g_fakes[0].seen.size(), 0u);
  EXPECT_EQ(table_.CurrentPlugin(), 1u) << "the finding plug-in becomes the current one";

  // An address that is not null but belongs to neither entry, so the search through the slots
  // finds nothing.
  path_.stSharedLibraryIndex.pIM_SOIndex = &g_fakes;
  IM_PRESENCE_INFO reply{};
  IM_DWORD size = 1;
  EXPECT_EQ(table_.ServiceReq(IM_CMD_GET_PRESENCE, &path_, 0, &reply, &size), kInfoMgrStatusInternal)
      << "no slot holds that entry";
}

}  // namespace
}  // namespace imgr
