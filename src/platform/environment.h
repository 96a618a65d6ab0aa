// Reading the process environment.
//
// The environment is read here and nowhere else: the fit driver asks for a switch and hands its
// value down as a plain setting, so the code below it never depends on the process's state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// The value of an environment variable as text: none when it is unset or not valid UTF-8.
std::optional<std::string> environment_text(const char* name);

// Whether an environment variable is set, whatever its value (valid UTF-8 or not).
bool environment_present(const char* name);

// Whether `text` is `lower` (lower-case ASCII) in any letter case. Outside ASCII no character
// folds to an ASCII letter, so ASCII folding is the whole rule for switch words.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower);

// An unsigned decimal count: an optional "+" then one or more digits and nothing else, within
// the range of size_t. A lone sign, an empty text, a "-", a blank or any other character, and
// an overflow give none; "0" is a valid value.
std::optional<std::size_t> parse_env_usize(std::string_view text);

// A decimal floating-point number: an optional sign, then digits with an optional decimal
// point and exponent (".5", "5.", "1e3", "2.5E-1"), or "inf", "infinity" or "nan" in any letter
// case. Anything else (blanks included) gives none. A value beyond the double range gives the
// infinity of its sign, one below it zero.
std::optional<double> parse_env_f64(std::string_view text);

}  // namespace orvane
