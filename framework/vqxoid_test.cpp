/*
 * Checks OID parsing, ordering, copying and printing, the MIB word tables, and the ownership rules
 * of byte strings and values. OIDs are mostly made from dotted text and held in a smart pointer
 * that calls the library's delete function, so a failed check does not leak them. Byte strings and
 * values are freed by hand, because those calls are themselves under test.
 */
#include "framework/vqxoid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Oid = std::unique_ptr<vqxoid, void (*)(vqxoid*)>;
// A refused text gives an empty pointer, for which unique_ptr does not call the deleter.
Oid parse(const char* text) { return Oid(vqx_make_oid_from_dot(text), vqx_delete_oid); }
// Reads through the pointer, so callers must first know that parsing succeeded.
std::vector<unsigned long> ids(const Oid& o) { return {o->ids, o->ids + o->length}; }

TEST(Oid, ParseText) {
  struct Case {
    const char* text;
    std::vector<unsigned long> want;
  };
  const Case cases[] = {
      {"enterprises.232.1.2", {1, 3, 6, 1, 4, 1, 232, 1, 2}},
      {"ENTERPRISES.232.1.2", {1, 3, 6, 1, 4, 1, 232, 1, 2}},
      {"1.3.6.1.4.1.232.1.2", {1, 3, 6, 1, 4, 1, 232, 1, 2}},
      {"1.3.6.1.4.1.232.3.2.5.1.1.6.4294967295", {1, 3, 6, 1, 4, 1, 232, 3, 2, 5, 1, 1, 6, 4294967295UL}},
      {"1.3.-1", {1, 3, 4294967295UL}},
      {"1.3.", {1, 3, 0}},
      {"7", {7}},
  };
  for (const Case& c : cases) {
    Oid o = parse(c.text);
    ASSERT_NE(o, nullptr) << c.text;
    EXPECT_EQ(ids(o), c.want) << c.text;
  }
  // One sub-id plus 128 more makes 129, one over VQX_MAX_OID_LEN.
  const std::string too_long = "1" + [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += ".1";
    return s;
  }();
  // 4294967296 has an allowed digit count but is one over the range, while the twenty nines
  // already fail on length. In "1..a" the empty middle part is accepted as 0 and the letter is
  // what fails.
  for (const char* bad : {"1.3.x", "1.3.4294967296", "1.3.99999999999999999999", "1..a", "1.3.6 ",
                          too_long.c_str()}) {
    EXPECT_EQ(parse(bad), nullptr) << bad;
  }
  EXPECT_EQ(vqx_make_oid_from_dot(nullptr), nullptr);
}

TEST(Oid, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // The pair 2147483648 and 2147483647 lies on both sides of the 32-bit sign bit; a signed
  // comparison would reverse the order.
  const Case cases[] = {
      {"1.3.6", "1.3.6.1", -1},
      {"1.3.7", "1.3.6.1", 1},
      {"1.3.6.1", "1.3.6.1", 0},
      {"1.4294967295", "1.1", 1},
      {"1.2147483648", "1.2147483647", 1},
      {"enterprises.232.1.2", "1.3.6.1.4.1.232.1.2", 0},
  };
  for (const Case& c : cases) {
    // The temporary OIDs live until the end of the whole expression, so the raw pointers stay
    // valid during the call.
    EXPECT_EQ(vqx_compare_oids(parse(c.a).get(), parse(c.b).get()), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(vqx_compare_oids(parse(c.b).get(), parse(c.a).get()), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(vqx_same_branch_oids(parse("1.3.6.1.4.1.232.3.1").get(), parse("1.3.6.1.4.1.232.3.2.5").get()), 1);
  EXPECT_EQ(vqx_same_branch_oids(parse("1.3.6.1.4.1.232.3.1").get(), parse("1.3.6.1.4.1.232.5.1").get()), 0);
  // Equal OIDs of seven sub-ids still give 0, because there is no eighth to compare.
  EXPECT_EQ(vqx_same_branch_oids(parse("1.3.6.1.4.1.232").get(), parse("1.3.6.1.4.1.232").get()), 0);
}

TEST(Oid, CopiesAndText) {
  Oid o = parse("1.3.6.1.4.1.232.-1.7");
  Oid copy(vqx_make_oid_from_oid(o.get()), vqx_delete_oid);
  EXPECT_EQ(vqx_compare_oids(o.get(), copy.get()), 0);
  // Separate arrays matter because both owners free theirs when the test ends.
  EXPECT_NE(copy->ids, o->ids);
  char text[256];
  EXPECT_EQ(vqx_make_dot_from_oid(o.get(), text), o.get());
  EXPECT_STREQ(text, "1.3.6.1.4.1.232.-1.7");
  EXPECT_EQ(vqx_compare_oids(parse(text).get(), o.get()), 0) << "text form round-trips";

  const int ints[] = {1, 3, -1};
  Oid fi(vqx_make_oid_from_intp_length(ints, 3), vqx_delete_oid);
  EXPECT_EQ(ids(fi), (std::vector<unsigned long>{1, 3, 4294967295UL}));
  EXPECT_EQ(vqx_make_oid_from_intp_length(ints, -1), nullptr);
  // A null array with count 0 is valid and gives an object of length 0, unlike the negative count
  // above.
  Oid empty(vqx_make_oid_from_ulp_length(nullptr, 0), vqx_delete_oid);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  vqx_delete_oid(nullptr);
}

TEST(MibWords, Tables) {
  EXPECT_EQ(vqx_mib_datatype("integer"), 5);
  EXPECT_EQ(vqx_mib_datatype("DisplayString"), 3);
  EXPECT_EQ(vqx_mib_datatype("TIMETICKS"), 11);
  EXPECT_EQ(vqx_mib_datatype("Opaque"), 0);
  EXPECT_STREQ(vqx_mib_datatype_str(10), "PHYSADDRESS");
  EXPECT_STREQ(vqx_mib_datatype_str(0), "UNKNOWN");
  // 12 is one past the last datatype code.
  EXPECT_STREQ(vqx_mib_datatype_str(12), "UNKNOWN");
  EXPECT_EQ(vqx_mib_access("READ-WRITE"), 3);
  EXPECT_EQ(vqx_mib_access("not-accessible"), 1);
  EXPECT_EQ(vqx_mib_access("write-only"), 0);
  EXPECT_STREQ(vqx_mib_access_str(2), "READ-ONLY");
  EXPECT_EQ(vqx_mib_status("Mandatory"), 2);
  EXPECT_EQ(vqx_mib_status("current"), 0);
}

TEST(MibValues, OctetStringsAndValues) {
  const char bytes[3] = {'a', '\0', 'b'};
  vqxoctetstring* s = vqx_make_octetstring(bytes, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->length, 3);
  // Reads four bytes, one more than the length, to see the added NUL. The expected string needs an
  // explicit size too, or it would stop at its first zero byte.
  EXPECT_EQ(std::string(s->data, 4), std::string("a\0b\0", 4));
  vqx_delete_octetstring(s);
  vqxoctetstring* t = vqx_make_octet_from_text("abc");
  EXPECT_EQ(t->length, 3);
  EXPECT_STREQ(t->data, "abc");

  vqxmibvalue* v = vqx_make_vqxmibvalue();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, 0);
  EXPECT_EQ(v->octets, nullptr);
  v->type = VQX_OCTET_PRIM_TYPE;
  // From here v owns t. Changing the type below does not alter that, so the string is still freed
  // with the value.
  v->octets = t;
  testing::internal::CaptureStdout();
  print_vqxoid_value(v);
  v->type = 99;
  print_vqxoid_value(v);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "mib type is VQX_OCTET_PRIM_TYPE, length=3 value = abc\n"
            "ERROR: mib type is not recognized (99)\n");
  vqx_delete_vqxmibvalue(v);  // frees t too
  vqx_delete_vqxmibvalue(nullptr);
  vqx_delete_octetstring(nullptr);
}

}  // namespace
