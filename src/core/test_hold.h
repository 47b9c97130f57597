#pragma once
// Test builds only: with ORVANE_TEST_HOLD="point=folder" naming this point, the process makes
// folder/point.reached and waits until folder/point.go exists, so that a test can run another
// process at exactly this point of a read-modify-write. Nothing in other builds.
#include <string_view>

namespace orvane {

void test_hold(std::string_view point);

}  // namespace orvane
