/*
 * Checks a table-driven JSON codec: a table describes a struct or a std::variant, and the same
 * table drives reading and writing. Most cases go through a helper that reads a text and returns
 * either the error message or "ok" with the value written back, so one string comparison covers
 * value, wording and position. The tables are namespace constants that must be built in order,
 * kPriorJson before kSampleJson. One test hands callbacks to the record engine instead of using a
 * table, and the last feeds randomly edited documents to the typed reader and the value skipper.
 */
#include "persist/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "platform/rng.h"

namespace orvane {
namespace {

// An example record codec with the field kinds a model file uses, written the way the model's
// own record codecs are meant to be written: one table for both directions.
struct Prior {
  double mean = 0.0;
  std::vector<std::vector<double>> edges;
};

// Has to stand above kSampleJson, which takes it as the inner kind of `prior`: constants like
// these are initialized in the order they appear.
const auto kPriorJson = json::record_of<Prior>(
    "struct Prior", json::field("mean", &Prior::mean, json::kF64),
    json::field("edges", &Prior::edges, json::list_of(json::list_of(json::kF64))));

// The codec reaches these members through the pointers in kSampleJson, so the order of that table
// fixes the text, not the order here. A new row there shifts the array form and changes the `13
// elements` in the expected messages.
struct Sample {
  uint32_t id = 0;
  std::vector<uint16_t> bins;
  double weight = 0.0;
  std::size_t count = 0;
  std::vector<float> scales;
  std::vector<bool> flags;
  std::string label;
  std::optional<Prior> prior;
  std::vector<std::array<std::size_t, 2>> pairs;
  std::vector<std::map<int64_t, double>> offsets;
  std::vector<int8_t> signs;
  // The value here is false while the table's default is true, so a reader that left an absent
  // `enabled` untouched would be told apart from one that applied the default.
  bool enabled = false;
  uint64_t seed = 0;
};

// Row order counts three times: fields are written in it, the array form is matched to it by
// index, and an error names the first absent required field in it. Rows without a default are
// required. `count` and `enabled` fall back to 0 and true in both forms, while `prior` may be left
// out of an object but not passed over in an array.
const auto kSampleJson = json::record_of<Sample>(
    "struct Sample", json::field("id", &Sample::id, json::kU32),
    json::field("bins", &Sample::bins, json::list_of(json::kU16)),
    json::field("weight", &Sample::weight, json::kF64),
    json::field("count", &Sample::count, json::kUsize).or_default(),
    json::field("scales", &Sample::scales, json::list_of(json::kF32)),
    json::field("flags", &Sample::flags, json::list_of(json::kBool)),
    json::field("label", &Sample::label, json::kString),
    json::field("prior", &Sample::prior, json::optional_of(kPriorJson)).or_default_in_object_only(),
    json::field("pairs", &Sample::pairs, json::list_of(json::pair_of(json::kUsize))),
    json::field("offsets", &Sample::offsets,
                json::list_of(json::map_of<std::map<int64_t, double>>(json::kF64))),
    json::field("signs", &Sample::signs, json::list_of(json::kI8)),
    json::field("enabled", &Sample::enabled, json::kBool).or_default(true),
    json::field("seed", &Sample::seed, json::kU64));

// The values sit where a lossy path would show: 65535 is the top of uint16_t, the quote in the
// label needs an escape, and the empty inner list and map must survive.
Sample example_sample() {
  Sample s;
  s.id = 7;
  s.bins = {0, 65535, 3};
  s.weight = 0.5;
  s.count = 2;
  // Must be written as 0.1; printed by way of a double, this single would come out as
  // 0.10000000149011612.
  s.scales = {0.1f};
  s.flags = {true, false};
  s.label = "a\"b";
  // The sign of the zero has to survive, which a comparison of texts shows although -0.0 == 0.0
  // holds.
  s.prior = Prior{-0.0, {{1.0, 2.5}, {}}};
  s.pairs = {{3, 7}};
  s.offsets = {{{-3, 0.25}}, {}};
  s.signs = {-1, 0, 1};
  s.enabled = false;
  // The largest uint64_t. A detour through a double, which is exact for all integers only up to
  // 2^53, would turn it into 18446744073709551616.
  s.seed = 18446744073709551615ull;
  return s;
}

const char kSampleText[] =
    R"({"id":7,"bins":[0,65535,3],"weight":0.5,"count":2,"scales":[0.1],"flags":[true,false],)"
    R"("label":"a\"b","prior":{"mean":-0.0,"edges":[[1.0,2.5],[]]},"pairs":[[3,7]],)"
    R"("offsets":[{"-3":0.25},{}],"signs":[-1,0,1],"enabled":false,"seed":18446744073709551615})";

// Reads a Sample document into a copy of `start` and gives "ok <written back>" or the message.
std::string sample_outcome(std::string_view text, const Sample& start = Sample{}) {
  Sample s = start;
  const Status status = json::read_json(text, kSampleJson, s);
  if (!status.is_ok()) return status.message();
  return "ok " + json::write_json(kSampleJson, s);
}

TEST(JsonCodecTest, RecordIsWrittenAsObjectInFieldOrder) {
  EXPECT_EQ(json::write_json(kSampleJson, example_sample()), kSampleText);
}

// The three forms must collapse to one canonical text. The last one shows that keys match by exact
// case: "Mean":1 and "Id":"no" pass as unknown keys, while "Id" taken for `id` would be an error.
TEST(JsonCodecTest, RecordReadsInEveryForm) {
  const std::string expected = std::string("ok ") + kSampleText;
  const char* forms[] = {
      kSampleText,
      // Array form: the fields in declaration order.
      R"([7,[0,65535,3],0.5,2,[0.1],[true,false],"a\"b",[-0.0,[[1.0,2.5],[]]],[[3,7]],)"
      R"([{"-3":0.25},{}],[-1,0,1],false,18446744073709551615])",
      // Keys in another order, unknown keys of any shape (also repeated), and whitespace.
      "{ \"seed\" : 18446744073709551615 ,\n \"extra\":[1,{\"x\":[null,\"y\"]}],\r\n"
      R"("signs":[-1,0,1],"offsets":[{"-3":0.25},{}],"pairs":[[3,7]],"extra":{},)"
      R"("prior":{"edges":[[1.0,2.5],[]],"mean":-0.0,"Mean":1},"label":"a\"b","Id":"no",)"
      R"("flags":[true,false],"scales":[0.1],"count":2,"weight":0.5,"bins":[0,65535,3],)"
      R"("enabled":false,"id":7}  )",
  };
  for (const char* text : forms) EXPECT_EQ(sample_outcome(text), expected) << text;
}

// The input leaves out `count`, `prior` and `enabled`, which start as 2, a Prior and false; the
// result must show 0, null and true. The empty lists must likewise replace the old contents.
TEST(JsonCodecTest, AbsentFieldsTakeTheirDefaults) {
  // A target that holds other values first: defaults are set, not merely left alone.
  Sample start = example_sample();
  start.enabled = false;
  EXPECT_EQ(sample_outcome(R"({"id":1,"bins":[],"weight":0,"scales":[],"flags":[],"label":"",)"
                           R"("pairs":[],"offsets":[],"signs":[],"seed":0})",
                           start),
            R"(ok {"id":1,"bins":[],"weight":0.0,"count":0,"scales":[],"flags":[],"label":"",)"
            R"("prior":null,"pairs":[],"offsets":[],"signs":[],"enabled":true,"seed":0})");
}

// Columns count bytes from 1 and are compared with the message: the last byte of a bad number
// ({"id":-1} gives 8), the closing quote of a repeated key, the closing brace for a missing field.
// `"bins":x` reports the duplicate and not the malformed x, so that check comes before the value
// is read.
TEST(JsonCodecTest, RecordErrors) {
  struct Case {
    std::string text;
    const char* message;
  };
  // In the array form the reported length is the index of the first element neither given nor
  // defaulted. [7,[],0.5] supplies 0 to 2, index 3 takes its default and index 4 has none, so the
  // message says 4 although three elements were given.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      // The first absent field in declaration order is named, at the closing brace.
      {R"({"id":1,"bins":[],"label":""})", "missing field `weight` at line 1 column 29"},
      {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"bins":[],"bins":x})", "duplicate field `bins` at line 1 column 24"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Sample with 13 elements at line 1 column 2"},
      // Missing array elements with a default are skipped over: `count` (3) has one.
      {"[7,[],0.5]",
       "invalid length 4, expected struct Sample with 13 elements at line 1 column 10"},
      // `prior` (7) has a default only in the object form.
      {R"([7,[],0.5,2,[],[],""])",
       "invalid length 7, expected struct Sample with 13 elements at line 1 column 21"},
      {R"([7,[],0.5,2,[],[],"",null,[],[],[]])",
       "invalid length 12, expected struct Sample with 13 elements at line 1 column 35"},
      {R"([7,[],0.5,2,[],[],"",null,[],[],[],true,1, 99])",
       "trailing characters at line 1 column 44"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"id":1,})", "trailing comma at line 1 column 9"},
      {R"({"id" 1})", "expected `:` at line 1 column 7"},
      {R"({"id":1 "x":2})", "expected `,` or `}` at line 1 column 9"},
      {R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"prior":{"mean":0}})", "missing field `edges` at line 1 column 19"},
      {R"({"prior":5})", "invalid type: integer `5`, expected struct Prior at line 1 column 10"},
      {R"({"prior":nil})", "expected ident at line 1 column 11"},
      {R"({"flags":[1]})", "invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {R"({"signs":[128]})", "invalid value: integer `128`, expected i8 at line 1 column 13"},
      {R"({"pairs":[[1]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 13"},
      {R"({"scales":[null]})", "invalid type: null, expected f32 at line 1 column 15"},
      {R"({"seed":null})", "invalid type: null, expected u64 at line 1 column 12"},
      // A value skipped under an unknown key is checked for form only, and its levels do not
      // count toward the depth limit.
      {R"({"x":[1,}]})", "expected value at line 1 column 9"},
      {"{\"extra\":" + std::string(100000, '['),
       "EOF while parsing a list at line 1 column 100009"},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_outcome(c.text), c.message) << c.text;
}

// A record whose fields are only known at run time (a table of options): the engine with a
// visitor instead of a kind table.
TEST(JsonCodecTest, RuntimeFieldTable) {
  const JsonFieldSpec specs[] = {
      {"alpha", JsonAbsent::kDefault}, {"beta"}, {"gamma", JsonAbsent::kDefault}};
  const JsonRecordShape shape{"struct Options", specs};
  // The engine knows fields by index: the first callback reads the value of field i, the second
  // fills in field i when it is absent. The slots are listed after a failure too, which exposes
  // partial effects.
  auto read = [&](std::string_view text) {
    // -1.0 marks a slot that was neither read nor defaulted; no input below contains it.
    std::vector<double> values(3, -1.0);
    JsonCursor r(text);
    const bool ok = read_json_record(
        r, shape, [&](JsonCursor& reader, std::size_t i) { return read_f64(reader, values[i]); },
        [&](std::size_t i) { values[i] = 0.5; });
    std::string out = ok && finish_json(r) ? "ok" : r.error;
    for (double v : values) {
      out += ' ';
      out += std::to_string(v);
    }
    return out;
  };
  EXPECT_EQ(read(R"({"gamma":3,"beta":2})"), "ok 0.500000 2.000000 3.000000");
  EXPECT_EQ(read("[1,2,3]"), "ok 1.000000 2.000000 3.000000");
  // The missing `beta` ends the record before the default of `gamma` is applied, so that slot
  // keeps its -1.
  EXPECT_EQ(read(R"({"alpha":1})"),
            "missing field `beta` at line 1 column 11 1.000000 -1.000000 -1.000000");
  // Missing trailing elements that all have defaults leave the array complete.
  EXPECT_EQ(read("[1,2]"), "ok 1.000000 2.000000 0.500000");
  EXPECT_EQ(read("[1]"),
            "invalid length 1, expected struct Options with 3 elements at line 1 column 3 "
            "1.000000 -1.000000 -1.000000");
}

// An example tagged union over std::variant: a newtype variant and two struct variants.
struct Identity {
  uint32_t column = 0;
};
struct Ratio {
  uint32_t i = 0;
  uint32_t j = 0;
  double eps_floor = 0.0;
};
struct SqrtAbs {
  uint32_t i = 0;
};
using Derived = std::variant<Identity, Ratio, SqrtAbs>;

// The payload kind decides the shape after the tag. member_of makes `Identity` carry a bare
// number, as in {"Identity":3}, while the record kinds are written as objects and may be read from
// arrays too. The first argument of record_of is the name that errors give as expected.
const auto kDerivedJson = json::variant_of<Derived>(
    json::variant_case("Identity", json::member_of(&Identity::column, json::kU32)),
    json::variant_case(
        "Ratio", json::record_of<Ratio>("struct variant Derived::Ratio",
                                        json::field("i", &Ratio::i, json::kU32),
                                        json::field("j", &Ratio::j, json::kU32),
                                        json::field("eps_floor", &Ratio::eps_floor, json::kF64))),
    json::variant_case("SqrtAbs",
                       json::record_of<SqrtAbs>("struct variant Derived::SqrtAbs",
                                                json::field("i", &SqrtAbs::i, json::kU32))));

// A value must be an object with exactly one known tag. The closing brace has to follow the
// payload, so a second tag is refused at its comma, column 22 in the case that adds "SqrtAbs"
// after "Ratio". A bare string counts as a tag without payload, and the message says which sort of
// payload was due.
TEST(JsonCodecTest, TaggedUnions) {
  const auto kind = json::list_of(kDerivedJson);
  auto outcome = [&](std::string_view text) {
    std::vector<Derived> defs;
    const Status s = json::read_json(text, kind, defs);
    return s.is_ok() ? "ok " + json::write_json(kind, defs) : s.message();
  };
  const std::string all =
      R"([{"Identity":3},{"Ratio":{"i":0,"j":2,"eps_floor":0.001}},{"SqrtAbs":{"i":4}}])";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string one_of = "expected one of `Identity`, `Ratio`, `SqrtAbs`";
  const Case cases[] = {
      {all, "ok " + all},
      {"[]", "ok []"},
      {R"([{"Identity":4294967295}])", R"(ok [{"Identity":4294967295}])"},
      {R"([ { "SqrtAbs" : [3] } ])", R"(ok [{"SqrtAbs":{"i":3}}])"},
      {R"([{"Ratio":[0,2,0.001]}])", R"(ok [{"Ratio":{"i":0,"j":2,"eps_floor":0.001}}])"},
      {R"([{"Ratio":{"j":2,"i":0,"Diff":[1],"eps_floor":0.001}}])",
       R"(ok [{"Ratio":{"i":0,"j":2,"eps_floor":0.001}}])"},
      {R"([{"Identity":4294967296}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {R"([{"Identity":-1}])", "invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {R"([{"Identity":[]}])", "invalid type: sequence, expected u32 at line 1 column 14"},
      {R"([{"SqrtAbs":[]}])",
       "invalid length 0, expected struct variant Derived::SqrtAbs with 1 element at line 1 "
       "column 14"},
      {R"([{"Ratio":{"i":0,"j":2}}])", "missing field `eps_floor` at line 1 column 23"},
      {R"([{"Ratio":5}])",
       "invalid type: integer `5`, expected struct variant Derived::Ratio at line 1 column 11"},
      {R"([{"Ratio":[0,2,0.001],"SqrtAbs":{}}])", "expected value at line 1 column 22"},
      {R"(["SqrtAbs"])", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {R"(["Identity"])",
       "invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"(["ratio"])", "unknown variant `ratio`, " + one_of + " at line 1 column 8"},
      {R"([{"Ratio ":1}])", "unknown variant `Ratio `, " + one_of + " at line 1 column 10"},
      {R"([{"\u0000":1}])", "unknown variant `\\u0000`, " + one_of + " at line 1 column 10"},
      {"[{}]", "expected value at line 1 column 3"},
      {"[{1:2}]", "key must be a string at line 1 column 3"},
      {R"([{"Identity" 3}])", "expected `:` at line 1 column 14"},
      {"[5]", "expected value at line 1 column 2"},
      {"[null]", "expected value at line 1 column 2"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"([{"Identity":3)", "EOF while parsing an object at line 1 column 14"},
      {R"([{"Identity")", "EOF while parsing an object at line 1 column 12"},
      {R"([{"Ratio":)", "EOF while parsing a value at line 1 column 10"},
      {"[{", "EOF while parsing an object at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Mutated documents: whatever the bytes, the reader ends with a value or with one message
// carrying a position, and never looks outside its buffer (the input is copied into an
// allocation of exactly its size, so a memory checker sees any stray read). A value that
// reads must write back to a text that reads to the same value.
TEST(JsonCodecTest, MutatedInputsEndInValueOrError) {
  // Column 0 is allowed, as it occurs for empty input. regex_match must cover the whole message
  // and `.` does not match a line break, so a message spread over two lines fails as well.
  const std::regex message_form(".+ at line [1-9][0-9]* column [0-9]+");
  const std::string seeds[] = {
      kSampleText,
      R"([7,[0,65535,3],0.5,2,[0.1],[true,false],"a\"b",[-0.0,[[1.0,2.5],[]]],[[3,7]],)"
      R"([{"-3":0.25},{}],[-1,0,1],false,18446744073709551615])",
  };
  const char* const tokens[] = {"[",    "]",    "{",       "}", ",",  ":",   "\"",
                                "\\",   "\\u",  "\\ud800", "-", "0",  "1e",  ".",
                                "null", "true", "1e999",   " ", "\n", "\xff"};
  Rng rng(90210);
  int values = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text = seeds[rng.uniform_below(2)];
    const uint32_t edits = 1 + rng.uniform_below(4);
    // An erase or a cut can leave nothing, and then there is no valid position to draw, so further
    // edits stop.
    for (uint32_t e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng.uniform_below(static_cast<uint32_t>(text.size()));
      switch (rng.uniform_below(5)) {
        case 0:
          text[at] = static_cast<char>(rng.uniform_below(256));
          break;
        case 1:
          text.erase(at, 1 + rng.uniform_below(8));
          break;
        case 2:
          text.insert(at, tokens[rng.uniform_below(std::size(tokens))]);
          break;
        case 3:
          text.resize(at);
          break;
        default: {
          // Repeats 1 to 16 bytes from elsewhere in the text, which can double keys, brackets or
          // digits.
          const std::size_t from = rng.uniform_below(static_cast<uint32_t>(text.size()));
          text.insert(at, text.substr(from, 1 + rng.uniform_below(16)));
        }
      }
    }
    // A size of zero is legal here, so an emptied document still gives a valid, empty view. No
    // terminating null follows the data; the reader has to go by length.
    auto exact = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), exact.get());
    const std::string_view view(exact.get(), text.size());

    Sample s;
    const Status status = json::read_json(view, kSampleJson, s);
    if (status.is_ok()) {
      ++values;
      const std::string again = json::write_json(kSampleJson, s);
      Sample t;
      ASSERT_TRUE(json::read_json(again, kSampleJson, t).is_ok()) << again;
      // Texts are compared because Sample has no operator==; this also tells -0.0 from 0.0.
      ASSERT_EQ(json::write_json(kSampleJson, t), again);
    } else {
      ASSERT_TRUE(std::regex_match(status.message(), message_form))
          << text << " -> " << status.message();
    }
    // The skipper knows no field table and may accept what the typed read refused, such as a
    // document with a missing field. The two results are therefore not compared.
    JsonCursor r(view);
    if (!(skip_value(r) && finish_json(r))) {
      ASSERT_TRUE(std::regex_match(r.error, message_form)) << text << " -> " << r.error;
    }
  }
  // Without at least one accepted document the write-back check above would never have run.
  EXPECT_GT(values, 0);
}

}  // namespace
}  // namespace orvane
