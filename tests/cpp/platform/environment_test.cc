#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {
namespace {

TEST(Utf8Check, AcceptsWellFormedTextAndRefusesEveryMalformedSequence) {
  struct Case {
    std::string_view bytes;
    bool valid;
    const char* what;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, true, "empty"},
      {"plain ascii"sv, true, "ascii"},
      {"a\0b"sv, true, "a NUL is ASCII"},
      {"\xc3\xa9"sv, true, "two bytes"},
      {"\xe2\x82\xac"sv, true, "three bytes"},
      {"\xf0\x9f\x98\x80"sv, true, "four bytes"},
      {"\xf4\x8f\xbf\xbf"sv, true, "U+10FFFF"},
      {"\x80"sv, false, "stray continuation byte"},
      {"\xff"sv, false, "byte that starts nothing"},
      {"\xf8\x88\x80\x80\x80"sv, false, "five-byte lead"},
      {"\xe2\x82"sv, false, "sequence cut at the end"},
      {"\xe2\x82x"sv, false, "sequence cut by ASCII"},
      {"\xc0\xaf"sv, false, "overlong two bytes"},
      {"\xe0\x80\xaf"sv, false, "overlong three bytes"},
      {"\xf0\x80\x80\xaf"sv, false, "overlong four bytes"},
      {"\xed\xa0\x80"sv, false, "surrogate"},
      {"\xf4\x90\x80\x80"sv, false, "beyond U+10FFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(SparseBlocksSwitch, ReadsTheValueAsDocumented) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {nullptr, false},    {"0", false},       {"false", false}, {"FALSE", false},
      {"FaLsE", false},    {"", true},         {" 0", true},     {"1", true},
      {"true", true},      {"false ", true},   {"fals", true},   {"00", true},
      {"no", true},        {"\xc3\xa9", true}, {"\xff", false},  // not valid text
      {"\xc0\xaf", false},                                       // overlong encoding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sparse_blocks_flag_from_text(c.value), c.on)
        << (c.value == nullptr ? "(unset)" : c.value);
  }
}

TEST(SparseBlocksSwitch, IsReadOncePerProcess) {
  const char* before = std::getenv("ORVANE_SPARSE_BLOCKS");
  const std::optional<std::string> saved =
      before == nullptr ? std::nullopt : std::optional<std::string>(before);
  const bool first = init_sparse_blocks_flag();
  EXPECT_EQ(first, sparse_blocks_flag_from_text(before));
  // The opposite value set afterwards is not seen.
  ASSERT_EQ(setenv("ORVANE_SPARSE_BLOCKS", first ? "0" : "1", 1), 0);
  EXPECT_EQ(init_sparse_blocks_flag(), first);
  if (saved) {
    setenv("ORVANE_SPARSE_BLOCKS", saved->c_str(), 1);
  } else {
    unsetenv("ORVANE_SPARSE_BLOCKS");
  }
}

}  // namespace
}  // namespace orvane
