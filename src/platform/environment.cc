#include "platform/environment.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvane {

bool is_valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    ++i;
    for (int k = 0; k < extra; ++k, ++i) {
      if (i >= n) return false;
      const unsigned char next = static_cast<unsigned char>(text[i]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not valid text.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

bool sparse_blocks_flag_from_text(const char* value) {
  if (value == nullptr) return false;
  if (!is_valid_utf8(value)) return false;
  if (std::strcmp(value, "0") == 0) return false;
  // No character outside ASCII lower-cases to a letter of "false", so ASCII folding suffices.
  static constexpr char kFalse[] = "false";
  std::size_t i = 0;
  for (; value[i] != 0 && i < 5; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFalse[i]) return true;
  }
  return !(i == 5 && value[5] == 0);
}

bool init_sparse_blocks_flag() {
  // A function-local static is initialised exactly once, even when threads race to it.
  static const bool flag = sparse_blocks_flag_from_text(std::getenv("ORVANE_SPARSE_BLOCKS"));
  return flag;
}

}  // namespace orvane
