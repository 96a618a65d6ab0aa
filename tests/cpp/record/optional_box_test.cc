/*
 * Checks the ownership rules of OptionalBox by counting destructor calls. Counted adds one to an
 * outside counter whenever an instance dies, so each step can show whether a value was destroyed,
 * kept or handed over.
 */
#include "record/optional_box.h"

#include <gtest/gtest.h>

#include <utility>

namespace orvane {
namespace {

struct Counted {
  explicit Counted(int* destroyed, int value = 0) : destroyed(destroyed), value(value) {}
  ~Counted() { ++*destroyed; }
  // Points at a counter in the test body, which must outlive the boxes because their destructors
  // write to it.
  int* destroyed;
  int value;
};

TEST(OptionalBoxTest, OwnsAtMostOneValueAndDestroysItOnce) {
  int destroyed = 0;
  {
    OptionalBox<Counted> box;
    EXPECT_FALSE(box.has_value());
    box.emplace(&destroyed, 1);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(1, box->value);
    box.emplace(&destroyed, 2);  // replaces the first value
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(2, (*box).value);

    OptionalBox<Counted> moved = std::move(box);
    EXPECT_FALSE(box.has_value());
    EXPECT_EQ(2, moved->value);
    // Still 1: the move handed over the value without destroying any Counted along the way.
    EXPECT_EQ(1, destroyed);

    OptionalBox<Counted> assigned;
    assigned.emplace(&destroyed, 3);
    // Destroys the held value 3 and takes over value 2, so the count goes from 1 to 2.
    assigned = std::move(moved);
    EXPECT_EQ(2, destroyed);
    EXPECT_EQ(2, assigned->value);
  }
  // Three values were made and three destroyed; the emptied boxes added nothing.
  EXPECT_EQ(3, destroyed);
}

TEST(OptionalBoxTest, ResetEmptiesAndReadingAnEmptyBoxIsAFault) {
  int destroyed = 0;
  OptionalBox<Counted> box;
  box.emplace(&destroyed);
  box.reset();
  EXPECT_EQ(1, destroyed);
  EXPECT_FALSE(box);
  EXPECT_THROW(box.value(), InternalFault);
  box.reset();  // resetting an empty box does nothing
  EXPECT_EQ(1, destroyed);
}

}  // namespace
}  // namespace orvane
