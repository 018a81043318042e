/*
 * Checks CServerValidators by replaying answers and by reading its If-Range choice, and checks the
 * resume text round trip. The first test is table driven: each case resets a fresh object to a
 * total of 100 with the case's stored facts and feeds the answers in order. It compares each
 * verdict, then the sticky Changed flag, ChangedTo and Expected. The second test walks one object
 * through several Reset calls, then encodes and decodes facts, including malformed texts.
 */
#include "download_engine/server_validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ns_PEM {
namespace {

TEST(ServerValidatorsTest, LaterAnswersAreJudgedAgainstTheFirst) {
  struct Answer {
    std::string address;
    ServerFacts seen;
    bool same;
  };
  struct Case {
    const char* name;
    ServerFacts stored;
    std::vector<Answer> answers;
  };
  // In the "not sent" case, the second answer's total of 0 makes its size unknown, and the first
  // answer's blank validators leave nothing to compare, so "e2" and "Tue" are accepted.
  const std::vector<Case> cases = {
      {"same answers", {}, {{"a", {100, "\"e1\"", "Mon"}, true}, {"a", {100, "\"e1\"", "Mon"}, true}}},
      {"other size", {}, {{"a", {100, "\"e1\"", ""}, true}, {"a", {50, "\"e1\"", ""}, false}}},
      {"other etag", {}, {{"a", {100, "\"e1\"", ""}, true}, {"a", {100, "\"e2\"", ""}, false}}},
      {"other date", {}, {{"a", {100, "", "Mon"}, true}, {"a", {100, "", "Tue"}, false}}},
      {"validators not sent count as unknown", {}, {{"a", {100, "", ""}, true}, {"a", {0, "\"e2\"", "Tue"}, true}}},
      {"each address stamps its own", {}, {{"a", {100, "\"e1\"", ""}, true}, {"b", {100, "\"x9\"", ""}, true},
                                          {"b", {100, "\"x8\"", ""}, false}}},
      {"stored validators bind every address", {0, "\"e1\"", ""},
       {{"a", {100, "\"e1\"", ""}, true}, {"b", {100, "\"x9\"", ""}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CServerValidators v;
    v.Reset(100, c.stored);
    bool changed = false;
    for (const Answer& a : c.answers) {
      EXPECT_EQ(v.Judge(a.address, a.seen), a.same);
      changed = changed || !a.same;
    }
    EXPECT_EQ(v.Changed(), changed);
    if (changed) {
      // Every changing case ends on its rejected answer, so that answer is what ChangedTo must
      // hold.
      EXPECT_EQ(v.ChangedTo(), c.answers.back().seen);
    }
    EXPECT_EQ(v.Expected().total, 100);
  }
}

TEST(ServerValidatorsTest, IfRangePrefersTheStoredEtagAndTheTextRoundTrips) {
  CServerValidators v;
  v.Reset(10, {10, "\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT"});
  EXPECT_EQ(v.IfRangeValue(), "\"abc\"");
  v.Reset(10, {10, "", "Mon, 01 Jan 2024 00:00:00 GMT"});
  EXPECT_EQ(v.IfRangeValue(), "Mon, 01 Jan 2024 00:00:00 GMT");
  v.Reset(10, {10, "W/\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT"});
  EXPECT_EQ(v.IfRangeValue(), "Mon, 01 Jan 2024 00:00:00 GMT") << "a weak ETag cannot guard a range";
  // Without stored facts there is no If-Range value; an accepted answer then fills Expected but
  // still not IfRangeValue.
  v.Reset(10);
  EXPECT_EQ(v.IfRangeValue(), "");
  EXPECT_TRUE(v.Judge("", {10, "\"first\"", ""}));
  EXPECT_EQ(v.Expected(), (ServerFacts{10, "\"first\"", ""}));

  // A size above 32 bits and a weak ETag both have to survive encoding.
  const ServerFacts facts{123456789012, "W/\"x\"", "Mon, 01 Jan 2024 00:00:00 GMT"};
  EXPECT_EQ(DecodeServerFacts(EncodeServerFacts(facts)), facts);
  EXPECT_EQ(DecodeServerFacts("size=5\n"), (ServerFacts{5, "", ""}));
  // Empty text, a record without a size, a negative or partly numeric size, and a line without '='
  // must all be rejected.
  for (const char* bad : {"", "etag=x\n", "size=-1\n", "size=12a\n", "size\n"}) {
    EXPECT_FALSE(DecodeServerFacts(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ns_PEM
