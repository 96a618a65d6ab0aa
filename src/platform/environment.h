// Reading the process environment.
//
// The environment is read here and nowhere else: the fit driver asks for a switch and hands its
// value down as a plain setting, so the code below it never depends on the process's state.
#pragma once

#include <string_view>

namespace orvane {

// Whether the bytes are valid UTF-8: no stray continuation byte, no truncated sequence, no
// overlong form, no encoded surrogate and nothing beyond U+10FFFF. Environment values that fail
// it do not count as text.
bool is_valid_utf8(std::string_view text);

// The sparse-blocks switch for a value of ORVANE_SPARSE_BLOCKS (nullptr: unset). Off when unset,
// not valid UTF-8, exactly "0", or "false" in any letter case; on for any other value, the empty
// one too. Values are not trimmed: " 0" is on.
bool sparse_blocks_flag_from_text(const char* value);

// ORVANE_SPARSE_BLOCKS, read on first use and kept for the life of the process (a later change
// of the variable is not seen). Safe to call from several threads at once.
bool init_sparse_blocks_flag();

}  // namespace orvane
