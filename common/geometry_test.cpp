/*
 * Checks rectangle intersection with a table of pairs, each computed in both orders because the
 * result must not depend on which rectangle is the receiver.
 */
#include "common/geometry.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(RectIntersection, TheCommonPartOrAnEmptyRectangleWhereItWouldBegin) {
  struct Case {
    const char* name;
    Rect a, b, common;
  };
  for (const auto& [name, a, b, common] : {
           // Left and top are the larger minima, 60 and 20, right and bottom the smaller maxima,
           // 100 and 50, so the size is 40 by 30.
           Case{"overlapping corners", {0, 0, 100, 50}, {60, 20, 100, 100}, {60, 20, 40, 30}},
           Case{"one inside the other", {0, 0, 1920, 1080}, {10, 25, 800, 600}, {10, 25, 800, 600}},
           Case{"edges only touching", {0, 0, 100, 100}, {100, 0, 50, 50}, {100, 0, 0, 0}},
           Case{"apart", {0, 0, 10, 10}, {20, 30, 5, 5}, {20, 30, 0, 0}},
           Case{"negative origins",
                {-1920, 0, 1920, 1080},
                {-100, -50, 200, 200},
                {-100, 0, 100, 150}},
       }) {
    EXPECT_EQ(a.intersection(b), common) << name;
    EXPECT_EQ(b.intersection(a), common) << name << ", the other way round";
  }
}

}  // namespace
}  // namespace tavlo
