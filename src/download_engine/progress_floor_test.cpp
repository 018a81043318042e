#include "download_engine/progress_floor.h"

#include <gtest/gtest.h>

#include <vector>

namespace ns_PEM {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Ticks = oru::Clock::Ticks;

// A floor of 100 B/s over 10 s: a window must gain 1000 bytes.
constexpr int64_t kFloor = 100;
constexpr milliseconds kWindow{10000};

struct Step {
  int64_t at_ms;
  int64_t gained;
  bool broken;
};

struct FloorCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.name; }

class ProgressFloorTest : public ::testing::TestWithParam<FloorCase> {};

TEST_P(ProgressFloorTest, JudgesTheLastFullWindow) {
  CProgressFloor floor(kFloor, kWindow);
  floor.Start(Ticks(0), 0);
  for (const Step& step : GetParam().steps) {
    EXPECT_EQ(floor.Broken(Ticks(step.at_ms), step.gained), step.broken)
        << "at " << step.at_ms << " ms with " << step.gained << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressFloorTest,
    ::testing::Values(
        // Nothing at all: broken once one window has passed, never before.
        FloorCase{"Silent", {{5000, 0, false}, {9999, 0, false}, {10000, 0, true}}},
        // A trickle of 50 B/s stays under the floor.
        FloorCase{"Trickle", {{2000, 100, false}, {6000, 300, false}, {10000, 500, true}}},
        // Exactly the floor is enough.
        FloorCase{"AtTheFloor", {{5000, 500, false}, {10000, 1000, false}, {20000, 2000, false}}},
        // A fast start does not carry a stall later on: the window slides.
        FloorCase{"FastThenStalled",
                  {{1000, 1000000, false}, {10000, 1000000, false}, {10999, 1000000, false},
                   {11000, 1000000, true}}},
        // Long gaps between samples still see the gain since the window began.
        FloorCase{"SparseSamples", {{30000, 5000, false}, {45000, 6000, false}}},
        // A stall that ends before a full window passed is forgiven.
        FloorCase{"StallThenRecovery",
                  {{1000, 2000, false}, {9000, 2000, false}, {10500, 3500, false}, {20000, 4600, false}}}),
    [](const ::testing::TestParamInfo<FloorCase>& case_info) { return std::string(case_info.param.name); });

TEST(ProgressFloor, DescribesTheBrokenWindowWithItsNumbers) {
  CProgressFloor floor(kFloor, kWindow);
  floor.Start(Ticks(0), 0);
  ASSERT_TRUE(floor.Broken(Ticks(10000), 300));
  EXPECT_EQ(floor.Describe(), "gained=[300] bytes in the last [10] s, floor=[100] B/s, window=[10] s");
}

}  // namespace
}  // namespace ns_PEM
