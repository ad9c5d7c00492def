// The group objects written from enclosure records, the table refresh rules
// and the trap senders, in a private system root.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "platform/root.h"
#include "platform/testing/temp_root.h"
#include "server/agents/zagrackd/rack_objects.h"

namespace zagrackd {
namespace {

struct Sent {
  int id;
  std::string object;
  std::vector<int> items;
};

class Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<torvex::testing::TempRoot>();
    dir_ = torvex::root_path("/var/spool/torvex/server/registry/rack");
    objects_ = std::make_unique<RackObjects>(&list_, dir_, [this](obj_t* obj, const int* items, int n, const char*,
                                                                  int id) {
      sent_.push_back({id, obj->name, std::vector<int>(items, items + n)});
      return 0;
    });
  }
  void TearDown() override {
    delete_obj(&list_, nullptr, 0);
    root_.reset();
  }
  bool exists(const std::string& file) const {
    struct stat st;
    return stat((dir_ + "/" + file).c_str(), &st) == 0;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (int i = 1; i <= 40; ++i)
      for (int c = 1; c <= 5; ++c) n += exists(prefix + "." + std::to_string(c) + "." + std::to_string(i));
    return n;
  }
  // A server enclosure and power enclosures with the given chassis numbers.
  static RackRecords records(const std::vector<int>& chassis) {
    RackRecords r;
    EnclosureRecord s;
    s.server = true;
    put_int(s.enclosure, enclosure::kRack, 1);
    put_int(s.enclosure, enclosure::kIndex, 1);
    put_int(s.server_row, server_enclosure::kIndex, 1);
    put_int(s.blade, blade::kChassis, 1);
    put_int(s.blade, blade::kIndex, 3);
    for (int i = 1; i <= 20; ++i) {
      Bytes<fuse::kSize> f{};
      put_int(f, fuse::kChassis, 1);
      put_int(f, fuse::kIndex, i);
      s.fuses.push_back(f);
    }
    for (int i = 1; i <= 2; ++i) {
      Bytes<connector::kSize> c{};
      put_int(c, connector::kChassis, 1);
      put_int(c, connector::kIndex, i);
      s.connectors.push_back(c);
    }
    r.records.push_back(s);
    for (int c : chassis) {
      EnclosureRecord p;
      p.power = true;
      put_int(p.enclosure, enclosure::kIndex, c);
      put_int(p.power_row, power_enclosure::kIndex, c);
      for (int bay = 1; bay <= 6; ++bay) {
        Bytes<supply::kSize> b{};
        put_int(b, supply::kChassis, c);
        put_int(b, supply::kIndex, bay);
        p.supplies.push_back(b);
        p.second_condition.push_back(0);
      }
      r.records.push_back(p);
    }
    put_text(r.asset, asset::kName, 32, "Rack");
    r.asset_valid = true;
    return r;
  }

  std::unique_ptr<torvex::testing::TempRoot> root_;
  std::string dir_;
  Q_NODE* list_ = nullptr;
  std::unique_ptr<RackObjects> objects_;
  std::vector<Sent> sent_;
};

TEST_F(Objects, TheShippedRackGivesItsRows) {
  ASSERT_EQ(objects_->refresh_rack_groups(records({3, 5})), 0);
  for (const char* f : {"asset.1", "table.1.1", "table.1.3", "table.1.5", "enc-server.1.1", "enc-power.1.3",
                        "enc-power.1.5", "rack-server.1.1.3"})
    EXPECT_TRUE(exists(f)) << f;
  EXPECT_EQ(count("fuse.1"), 20);
  EXPECT_EQ(count("rack-network.1"), 2);
  EXPECT_EQ(count("rack-power.1"), 12);
  EXPECT_FALSE(exists("table.1.2"));
}

TEST_F(Objects, ShrinkingAndChangedIndexes) {
  ASSERT_EQ(objects_->refresh_rack_groups(records({3, 5})), 0);
  // One enclosure fewer: its rows go.
  ASSERT_EQ(objects_->refresh_rack_groups(records({3})), 0);
  EXPECT_FALSE(exists("table.1.5"));
  EXPECT_FALSE(exists("enc-power.1.5"));
  EXPECT_TRUE(exists("table.1.3"));
  EXPECT_EQ(count("rack-power.1"), 6);
  // Same count, another index: the old row is replaced.
  ASSERT_EQ(objects_->refresh_rack_groups(records({4})), 0);
  EXPECT_FALSE(exists("table.1.3"));
  EXPECT_TRUE(exists("table.1.4"));
  EXPECT_TRUE(exists("enc-power.1.4"));
  EXPECT_FALSE(exists("rack-power.1.3.1"));
  EXPECT_TRUE(exists("rack-power.1.4.6"));
}

// The row files of the directory (hidden temporaries aside).
std::set<std::string> row_files(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// The row files removed from the directory while f ran, in the order of
// removal (a rewrite replaces a file by a rename: no removal).
template <typename F>
std::vector<std::string> removed_during(const std::string& dir, F f) {
  const int fd = inotify_init1(IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_DELETE), 0);
  f();
  std::vector<std::string> out;
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len && e->name[0] != '.') out.emplace_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(fd);
  return out;
}

// A refresh that changes the rows writes the new ones before it removes
// those that went: a walk during it never meets a row that stays missing
// (the table emptied and written again when its count changed), and no row
// that stays is taken away because another took its place in the list.
TEST_F(Objects, ARefreshRemovesOnlyTheRowsThatWentAndThemLast) {
  struct Case {
    const char* what;
    std::vector<int> from, to;
  };
  for (const Case& c : {Case{"one enclosure fewer", {3, 5}, {3}}, Case{"one more", {3}, {3, 5}},
                        Case{"the first gone, another behind", {3, 5}, {5, 7}}}) {
    SCOPED_TRACE(c.what);
    delete_obj(&list_, nullptr, 0);
    objects_ = std::make_unique<RackObjects>(&list_, dir_, nullptr);
    ASSERT_EQ(objects_->refresh_rack_groups(records(c.from)), 0);
    const std::set<std::string> before = row_files(dir_);
    const auto removed = removed_during(dir_, [&] { ASSERT_EQ(objects_->refresh_rack_groups(records(c.to)), 0); });
    const std::set<std::string> after = row_files(dir_);
    std::vector<std::string> went;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(went));
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), std::set<std::string>(went.begin(), went.end()))
        << "a row that stays was removed on the way, or one that went was left";
    for (int chassis : {3, 5, 7}) {
      const bool in = std::count(c.to.begin(), c.to.end(), chassis) > 0;
      const std::string n = std::to_string(chassis);
      for (const std::string& f : {"table.1." + n, "enc-power.1." + n, "rack-power.1." + n + ".6"})
        EXPECT_EQ(after.count(f), in ? 1u : 0u) << f;
      EXPECT_EQ(find_obj(&list_, 0, ("rack/table.1." + n).c_str()) != nullptr, in) << "object of table.1." << n;
    }
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& f) { return f.rfind("rack-power.", 0) == 0; }),
              6 * static_cast<long>(c.to.size()));
  }
}

TEST_F(Objects, TrapsOnRowsAndOnTrapObjects) {
  const RackRecords r = records({3, 5});
  ASSERT_EQ(objects_->refresh_rack_groups(r), 0);
  EXPECT_EQ(objects_->trap_supply(22013, r.records[1].supplies[2]), 0);
  EXPECT_EQ(objects_->trap_fuse(22027, r.records[0].fuses[10]), 0);
  EXPECT_EQ(objects_->trap_enclosure(22030, r.records[2].enclosure), 0);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].id, 22013);
  EXPECT_EQ(sent_[0].object, "rack/rack-power.1.3.3");
  EXPECT_EQ(sent_[0].items, (std::vector<int>{18, 19, 3, 4, 10, 7, 6, 17}));  // no trap sequence item
  EXPECT_EQ(sent_[1].object, "rack/fuse.1.1.11");
  EXPECT_EQ(sent_[1].items, (std::vector<int>{9, 10, 3, 4, 7, 8}));
  EXPECT_EQ(sent_[2].object, "rack/table.1.5");

  // An enclosure without a row: a trap object of its own, whose file stays.
  Bytes<enclosure::kSize> removed{};
  put_int(removed, enclosure::kRack, 1);
  put_int(removed, enclosure::kAddress, 0x0199);
  EXPECT_EQ(objects_->trap_enclosure(22003, removed), -1);
  EXPECT_EQ(objects_->trap_enclosure_object(22003, removed), 0);
  EXPECT_TRUE(exists("trap_22003.1.0"));
  EXPECT_EQ(sent_.back().object, "rack/trap_22003.1.0");
  Bytes<blade::kSize> b = r.records[0].blade;
  put_int(b, blade::kIndex, 5);
  EXPECT_EQ(objects_->trap_blade_object(22028, b), 0);
  EXPECT_TRUE(exists("trap_22028.1.1.5"));
  EXPECT_EQ(sent_.back().items, (std::vector<int>{15, 16, 4, 3, 7, 6, 13}));
}

}  // namespace
}  // namespace zagrackd
