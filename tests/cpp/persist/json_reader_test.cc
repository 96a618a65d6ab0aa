/*
 * Checks the JSON reader from single numbers up to nested maps, including the exact wording and
 * position of errors. Most tests are rows of kind, input and expected string: run_cases looks the
 * kind up in a shared table of functions, which read the input and write the value back, so a row
 * pins either the canonical output or the whole message. Two tests drive a JsonCursor directly,
 * one to compare random decimals bit for bit with the C library, the other to skip values nested
 * 100000 levels deep.
 */
#include "persist/json_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "persist/json_codec.h"
#include "platform/rng.h"

namespace orvane {
namespace {

// Reads `text` as one document of the kind and gives the error message, or "ok" and the value
// written back as text.
template <class K>
std::string outcome(const K& kind, std::string_view text) {
  typename K::Value v{};
  const Status s = json::read_json(text, kind, v);
  if (!s.is_ok()) return s.message();
  return "ok " + json::write_json(kind, v);
}

using Reader = std::function<std::string(std::string_view)>;

// Kinds differ in type; wrapping them in a std::function gives them one type, so they can share a
// map. The kind is captured by value because a reference to the parameter would dangle once this
// returns.
template <class K>
Reader reader_of(K kind) {
  return [kind](std::string_view text) { return outcome(kind, text); };
}

// Built once, on the first call. The keys are the names the cases use; .at() in run_cases throws
// std::out_of_range on a name that is not here, so a misspelled kind cannot pass unnoticed.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> table = {
      {"u8", reader_of(json::kU8)},
      {"u16", reader_of(json::kU16)},
      {"u32", reader_of(json::kU32)},
      {"u64", reader_of(json::kU64)},
      {"usize", reader_of(json::kUsize)},
      {"i8", reader_of(json::kI8)},
      {"i64", reader_of(json::kI64)},
      {"f64", reader_of(json::kF64)},
      {"f32", reader_of(json::kF32)},
      {"bool", reader_of(json::kBool)},
      {"string", reader_of(json::kString)},
      {"list", reader_of(json::list_of(json::kU16))},
      {"pair", reader_of(json::pair_of(json::kUsize))},
      {"triple", reader_of(json::triple_of(json::kUsize))},
      {"optional", reader_of(json::optional_of(json::kF64))},
      {"map", reader_of(json::map_of<std::map<int64_t, double>>(json::kF64))},
      {"pair map",
       reader_of(json::map_of<std::map<int64_t, std::pair<double, std::vector<double>>>>(
           json::tuple_of<std::pair<double, std::vector<double>>>(json::kF64,
                                                                  json::list_of(json::kF64))))},
  };
  return table;
}

struct Case {
  const char* kind;
  std::string input;
  const char* expected;  // "ok <value written back>" or the full message
};

// EXPECT rather than ASSERT, so one wrong row does not hide the ones after it; kind and input are
// printed to find the row.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(readers().at(c.kind)(c.input), c.expected) << c.kind << " <- " << c.input;
  }
}

// Numbers round to the nearest double, ties to even: 9007199254740993 is 2^53 + 1, halfway between
// two doubles, and becomes 2^53. 2.4703282292062328e-324 lies just above half the smallest double
// and rounds up to 5e-324. Underflow gives a zero that keeps its sign, whereas a value that would
// round to infinity is refused. The output keeps .0 or an exponent, so 5 comes back as 5.0 and is
// still a floating point number.
TEST(JsonReaderTest, Numbers) {
  // A malformed number is reported at the byte that cannot continue it, or at the last byte if the
  // input ends there: `1.x` gives column 3 and `1.` gives column 2. In 01 the digit after the
  // leading zero is that byte. Texts such as +1 or .5 do not begin a JSON value at all and get
  // `expected value`. For f32, 16777217 is 2^24 + 1, a tie that goes to 2^24.
  run_cases({
      {"f64", "5", "ok 5.0"},
      {"f64", "1e+16", "ok 1e+16"},
      {"f64", "1E16", "ok 1e+16"},
      {"f64", "10000000000000000", "ok 1e+16"},
      {"f64", "-0", "ok -0.0"},
      {"f64", "-0.0e5", "ok -0.0"},
      {"f64", "0.1", "ok 0.1"},
      {"f64", "1e-400", "ok 0.0"},
      {"f64", "-1e-400", "ok -0.0"},
      {"f64", "0.000000000000000000000000000000000000000001e-300", "ok 0.0"},
      {"f64", "5e-324", "ok 5e-324"},
      {"f64", "2.4703282292062328e-324", "ok 5e-324"},
      {"f64", "9007199254740993", "ok 9007199254740992.0"},
      {"f64", "18446744073709551615", "ok 1.8446744073709552e+19"},
      {"f64", "18446744073709551616", "ok 1.8446744073709552e+19"},
      {"f64", "-9223372036854775809", "ok -9.223372036854776e+18"},
      {"f64", "1.7976931348623157e308", "ok 1.7976931348623157e+308"},
      {"f64", " \t\r\n 2.5 \n", "ok 2.5"},
      {"f64", "1e400", "number out of range at line 1 column 5"},
      {"f64", "-1e400", "number out of range at line 1 column 6"},
      {"f64", "1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"f64", "1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"f64", "01", "invalid number at line 1 column 2"},
      {"f64", "-01", "invalid number at line 1 column 3"},
      {"f64", "1.", "invalid number at line 1 column 2"},
      {"f64", "1.x", "invalid number at line 1 column 3"},
      {"f64", "1.e5", "invalid number at line 1 column 3"},
      {"f64", "-", "invalid number at line 1 column 1"},
      {"f64", "-x", "invalid number at line 1 column 2"},
      {"f64", "1e", "invalid number at line 1 column 2"},
      {"f64", "1e+", "invalid number at line 1 column 3"},
      {"f64", "1ex", "invalid number at line 1 column 3"},
      {"f64", "+1", "expected value at line 1 column 1"},
      {"f64", ".5", "expected value at line 1 column 1"},
      {"f64", "NaN", "expected value at line 1 column 1"},
      {"f64", "Infinity", "expected value at line 1 column 1"},
      {"f32", "0.1", "ok 0.1"},
      {"f32", "16777217", "ok 16777216.0"},
      // Rounded once from the text: by way of the nearest double this single would come back
      // as its neighbour.
      {"f32", "7.038531e-26", "ok 7.038531e-26"},
      {"f32", "-7.038531e-26", "ok -7.038531e-26"},
      {"f32", "1e-50", "ok 0.0"},
      {"f32", "-1e-50", "ok -0.0"},
      {"f32", "3.4028235e38", "ok 3.4028235e+38"},
      // Rounds to infinity as a single: refused like a double beyond range.
      {"f32", "1e39", "number out of range at line 1 column 4"},
      {"f32", "null", "invalid type: null, expected f32 at line 1 column 4"},
  });
}

// Two refusals are kept apart: an integer the type cannot hold is an invalid value, and a number
// not read as an integer is an invalid type, even 1.0 or 1e2. Integers outside the combined range
// of int64_t and uint64_t count as floating point. So for i64, 9223372036854775808 still fits
// uint64_t and is an invalid value, while -9223372036854775809 fits neither and is an invalid
// type.
TEST(JsonReaderTest, IntegerKinds) {
  // A scalar of the wrong type is reported at its last byte, a sequence or map at its opening
  // bracket: "7" gives column 3, [1] gives column 1.
  run_cases({
      {"u32", "4294967295", "ok 4294967295"},
      {"u32", "0", "ok 0"},
      // "-0" is the integer zero: integer fields take it as 0.
      {"u32", "-0", "ok 0"},
      {"i64", "-0", "ok 0"},
      {"u32", "1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"u32", "1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"u32", "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"u32", "4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u32", "01", "invalid number at line 1 column 2"},
      {"u32", "00", "invalid number at line 1 column 2"},
      {"u32", "[1]", "invalid type: sequence, expected u32 at line 1 column 1"},
      {"u32", "{}", "invalid type: map, expected u32 at line 1 column 1"},
      {"u32", "\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3"},
      {"u32", "true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"u16", "65535", "ok 65535"},
      {"u16", "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"u8", "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"usize", "-5", "invalid value: integer `-5`, expected usize at line 1 column 2"},
      {"usize", "null", "invalid type: null, expected usize at line 1 column 4"},
      {"u64", "18446744073709551615", "ok 18446744073709551615"},
      {"u64", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"i8", "-128", "ok -128"},
      {"i8", "127", "ok 127"},
      {"i8", "128", "invalid value: integer `128`, expected i8 at line 1 column 3"},
      {"i8", "-129", "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"i64", "-9223372036854775808", "ok -9223372036854775808"},
      {"i64", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"i64", "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
  });
}

// A scalar of the wrong type is parsed before it is refused, and the message shows the parsed
// value: 2.50 appears as 2.5 and -0 as the integer 0. Its own errors therefore win, so 1e999 read
// as bool is out of range, not an invalid type. A misspelled literal fails at its first wrong
// byte, column 4 for trux.
TEST(JsonReaderTest, LiteralsAndFoundValues) {
  // The optional kind takes null for itself and leaves other values to its inner kind, which is
  // why the error for `true` names f64 as expected.
  run_cases({
      {"bool", "true", "ok true"},
      {"bool", "false", "ok false"},
      {"bool", "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"bool", "-0", "invalid type: integer `0`, expected a boolean at line 1 column 2"},
      {"bool", "2.50", "invalid type: floating point `2.5`, expected a boolean at line 1 column 4"},
      {"bool", "1e999", "number out of range at line 1 column 5"},
      {"bool", "null", "invalid type: null, expected a boolean at line 1 column 4"},
      {"bool", "trux", "expected ident at line 1 column 4"},
      {"bool", "fals", "EOF while parsing a value at line 1 column 4"},
      {"bool", "True", "expected value at line 1 column 1"},
      {"f64", "nulx", "expected ident at line 1 column 4"},
      // A literal cut off by the end of input is an end-of-input error, not a wrong word.
      {"f64", "nul", "EOF while parsing a value at line 1 column 3"},
      {"f64", "null", "invalid type: null, expected f64 at line 1 column 4"},
      {"f64", "\"1.5\"", "invalid type: string \"1.5\", expected f64 at line 1 column 5"},
      // Found strings are shown with the file's escapes, so the message stays one line.
      {"f64", R"("a\"b\u000a")",
       R"(invalid type: string "a\"b\n", expected f64 at line 1 column 12)"},
      {"f64", "[1,2]", "invalid type: sequence, expected f64 at line 1 column 1"},
      {"f64", "{\"a\":1}", "invalid type: map, expected f64 at line 1 column 1"},
      {"string", "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"optional", "null", "ok null"},
      {"optional", " 1.5", "ok 1.5"},
      {"optional", "nulx", "expected ident at line 1 column 4"},
      {"optional", "true", "invalid type: boolean `true`, expected f64 at line 1 column 4"},
  });
}

TEST(JsonReaderTest, EndOfInputAndPositions) {
  run_cases({
      // End of input points at the last byte: column 0 only for an empty input.
      {"f64", "", "EOF while parsing a value at line 1 column 0"},
      {"f64", "   ", "EOF while parsing a value at line 1 column 3"},
      // Line feeds before the position count; the byte itself counts in its own line.
      {"f64", "\n", "EOF while parsing a value at line 1 column 1"},
      {"f64", "\n\n  x", "expected value at line 3 column 3"},
      {"list", "[1,\n 2,\n 3 x]", "expected `,` or `]` at line 3 column 4"},
      {"list", "[1,\r\n2,]", "trailing comma at line 2 column 3"},
      {"f64", "1 2", "trailing characters at line 1 column 3"},
      {"f64", "1\n\n", "ok 1.0"},
      {"list", "[1,2] ,", "trailing characters at line 1 column 7"},
  });
}

TEST(JsonReaderTest, Strings) {
  // Columns count bytes, not characters. Some sequences fail at the second byte, column 3: e0 80
  // is an overlong form, ed a0 would encode a surrogate and f4 90 lies above U+10FFFF. c0 can
  // begin no valid sequence and fails itself, at column 2. A sequence cut off by the end of input
  // is reported as end of input.
  run_cases({
      {"string", R"("\"\\\/\b\f\n\r\t")", R"(ok "\"\\/\b\f\n\r\t")"},
      {"string", R"("\u0041\u00e9\u20ac\ud83d\ude00\u0000")",
       "ok \"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\u0000\""},
      {"string", "\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"", "ok \"\xc3\xa9\xf0\x9f\x98\x80\x7f\""},
      {"string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"string", R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {"string", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"string", R"("a\x")", "invalid escape at line 1 column 4"},
      {"string", R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"string", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Surrogates: a leading one must be followed by an escaped trailing one.
      {"string", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"string", R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"string", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"string", R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"string", R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {"string", R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      // Bytes that are not UTF-8: the first byte that breaks the sequence.
      {"string", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"string", "\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"string", "\"\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"string", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"string", "\"\xe0\x80\xaf\"", "invalid unicode code point at line 1 column 3"},
      {"string", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"string", "\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"string", "\"\\n\xff\"", "invalid unicode code point at line 1 column 4"},
      {"string", "\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
  });
}

// A pair or triple needs its exact length. Too few elements are reported at the closing bracket; a
// surplus is noticed after the comma, so [1,2,3] points at the 3. Input ending in `[1,` stops
// where a value is due, `[1` where a comma or bracket is, and the messages differ accordingly.
TEST(JsonReaderTest, ListsTuplesAndMaps) {
  // Map keys are integers parsed between their quotes, so they share the number errors, and 7x
  // fails because the closing quote is due after the 7. A key that does not begin as a number,
  // such as an empty one or one with a leading space, has a message of its own. A repeated key is
  // allowed and the last value stays, unlike a repeated record field. Output follows std::map
  // order, so -2 comes before 3.
  run_cases({
      {"list", "[]", "ok []"},
      {"list", " [ 1 , 2 ] ", "ok [1,2]"},
      {"list", "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"list", "[1,]", "trailing comma at line 1 column 4"},
      {"list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"list", "[,1]", "expected value at line 1 column 2"},
      {"list", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"list", "[1", "EOF while parsing a list at line 1 column 2"},
      {"list", "[", "EOF while parsing a list at line 1 column 1"},
      {"list", "[1,65536]", "invalid value: integer `65536`, expected u16 at line 1 column 8"},
      {"pair", "[1,2]", "ok [1,2]"},
      {"pair", "[1]", "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {"pair", "[]", "invalid length 0, expected a tuple of size 2 at line 1 column 2"},
      {"pair", "[1,2,3]", "trailing characters at line 1 column 6"},
      {"pair", "[1,2,]", "trailing comma at line 1 column 6"},
      {"pair", "5", "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 1"},
      {"triple", "[1,2]", "invalid length 2, expected a tuple of size 3 at line 1 column 5"},
      {"map", "{}", "ok {}"},
      {"map", R"({"3":1.5,"-2":0.25})", R"(ok {"-2":0.25,"3":1.5})"},
      {"map", R"({"7":1.0,"7":2.0})", R"(ok {"7":2.0})"},
      {"map", R"({"-0":1})", R"(ok {"0":1.0})"},
      {"map", R"({"3":1.5,"-2":null})", "invalid type: null, expected f64 at line 1 column 18"},
      {"map", R"({"x":1.0})",
       "invalid value: expected key to be a number in quotes at line 1 column 3"},
      {"map", R"({"":1.0})",
       "invalid value: expected key to be a number in quotes at line 1 column 3"},
      {"map", R"({" 1":1.0})",
       "invalid value: expected key to be a number in quotes at line 1 column 3"},
      {"map", R"({"7x":1})", "expected `\"` at line 1 column 4"},
      {"map", R"({"7 ":1})", "expected `\"` at line 1 column 4"},
      {"map", R"({"1.5":1})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 5"},
      {"map", R"({"9223372036854775808":1})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 21"},
      {"map", R"({"-":1})", "invalid number at line 1 column 4"},
      {"map", R"({"12)", "EOF while parsing a string at line 1 column 4"},
      {"map", "{3:1}", "key must be a string at line 1 column 2"},
      {"map", R"({"3" 1})", "expected `:` at line 1 column 6"},
      {"map", R"({"3":1,})", "trailing comma at line 1 column 8"},
      {"map", R"({"3":1 "4":2})", "expected `,` or `}` at line 1 column 8"},
      {"map", "{", "EOF while parsing an object at line 1 column 1"},
      {"map", R"({"3")", "EOF while parsing an object at line 1 column 4"},
      {"map", R"({"3":)", "EOF while parsing a value at line 1 column 5"},
      {"map", R"({"3":1,)", "EOF while parsing a value at line 1 column 7"},
      {"map", "[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"pair map", R"({"17":[2.0,[0.25,0.75]]})", R"(ok {"17":[2.0,[0.25,0.75]]})"},
      {"pair map", R"({"5":[1.0]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 10"},
  });
}

TEST(JsonReaderTest, DecimalConversionIsCorrectlyRounded) {
  // Random decimal texts of up to 38 digits at exponents across the whole range and beyond,
  // against the C library's conversion (correctly rounded on this platform).
  Rng rng(4242);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    if (rng.uniform_below(2) == 0) text += '-';
    const uint32_t int_digits = rng.uniform_below(20);  // 0 stands for a lone "0"
    // The first digit is 1 to 9 because JSON forbids leading zeros; a longer text starting with 0
    // would be refused, not converted.
    text += int_digits == 0 ? '0' : static_cast<char>('1' + rng.uniform_below(9));
    for (uint32_t d = 1; d < int_digits; ++d)
      text += static_cast<char>('0' + rng.uniform_below(10));
    // Without fraction digits the point is left out too, since a form like 1.e5 is not valid JSON.
    const uint32_t fraction_digits = rng.uniform_below(20);
    if (fraction_digits > 0) text += '.';
    for (uint32_t d = 0; d < fraction_digits; ++d) {
      text += static_cast<char>('0' + rng.uniform_below(10));
    }
    text += 'e';
    // Exponents run from -350 to 349, past both ends of a double's range, so overflow, underflow
    // and subnormal results can occur.
    text += std::to_string(static_cast<int>(rng.uniform_below(700)) - 350);
    // strtod takes the decimal point from the current C locale, so the comparison needs one that
    // uses a dot, as the default "C" locale does.
    const double expected = std::strtod(text.c_str(), nullptr);
    JsonCursor r(text);
    double got = 0.0;
    const bool ok = read_f64(r, got) && finish_json(r);
    // On overflow strtod returns an infinity where the reader must give an error; the 19
    // characters compared are the wording without the position. Underflow is no error, so those
    // results go to the bit comparison.
    if (std::isinf(expected)) {
      EXPECT_FALSE(ok) << text;
      EXPECT_EQ(r.error.substr(0, 19), "number out of range") << text;
    } else {
      ASSERT_TRUE(ok) << text << ": " << r.error;
      // Bit patterns are compared because == would accept 0.0 for -0.0.
      ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(expected)) << text;
    }
  }
}

TEST(JsonReaderTest, ManyDigitsConvertExactly) {
  // Digits far beyond a 64-bit significand still round correctly: just above and just below
  // the halfway point between 1 and the next double.
  const std::string half = "1.00000000000000011102230246251565404236316680908203125";
  // `half` is exactly 1 + 2^-53, a tie that would go to the even neighbour, 1.0. The lone 1 after
  // 600 zeros lifts it above the tie, so a reader that dropped late digits would return 1.0.
  EXPECT_EQ(outcome(json::kF64, half + std::string(600, '0') + "1"), "ok 1.0000000000000002");
  EXPECT_EQ(outcome(json::kF64, "1.00000000000000011102230246251565404236316680908203124" +
                                    std::string(600, '9')),
            "ok 1.0");
}

// Depth: a skipped value's own levels do not count toward the limit, and skipping costs no
// stack however deep the input nests.
TEST(JsonReaderTest, SkippedValuesNestWithoutLimit) {
  auto skip_document = [](const std::string& text) {
    JsonCursor r(text);
    return skip_value(r) && finish_json(r) ? std::string("ok") : r.error;
  };
  EXPECT_EQ(skip_document(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(skip_document(std::string(100000, '[') + std::string(100000, ']')), "ok");
  // One closing bracket is missing: the input is 100000 + 99999 = 199999 bytes long, and the error
  // points at its last byte.
  EXPECT_EQ(skip_document(std::string(100000, '[') + std::string(99999, ']')),
            "EOF while parsing a list at line 1 column 199999");
  std::string objects;
  // A level opens with five bytes, so the unfinished text checked below is 500000 bytes long and
  // ends where a value is due.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(skip_document(objects + "1" + std::string(100000, '}')), "ok");
  EXPECT_EQ(skip_document(objects), "EOF while parsing a value at line 1 column 500000");
  // The levels a skip opened are closed again: the reader's own count is where it was.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Uses a cursor of its own because skip_document does not expose `depth`. A count left raised
  // would use up part of the limit for values read later.
  JsonCursor r(deep);
  ASSERT_TRUE(skip_value(r));
  EXPECT_EQ(r.depth, 0);
  // Mixed nesting and every value kind inside a skipped value.
  EXPECT_EQ(skip_document(R"( {"a":[1,-2.5e3,"x\n",{"b":null,"c":[true,false,{}]},[]],"d":{}} )"),
            "ok");
  // Skipping still checks the grammar inside nested values: here the brace at column 17 stands
  // where the last letter of `null` is due.
  EXPECT_EQ(skip_document(R"({"a":[1,{"b":nul}]})"), "expected ident at line 1 column 17");
  EXPECT_EQ(skip_document(R"({"a":[1,{"b" 1}]})"), "expected `:` at line 1 column 14");
  EXPECT_EQ(skip_document(R"([{"a":1},])"), "trailing comma at line 1 column 10");
  EXPECT_EQ(skip_document(R"({"a":[}])"), "expected value at line 1 column 7");
}

}  // namespace
}  // namespace orvane
