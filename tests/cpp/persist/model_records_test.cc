/*
 * Checks the JSON form of the persisted records (trees, lookup leaves, the vertical prior, virtual
 * feature definitions, binned data and the whole model) by writing a value, reading text back and
 * comparing texts or exact error messages. Most tests go through outcome(), which reads with a
 * record kind and writes the result again, or read_ok(), which hands back the value for field
 * checks. Altered inputs come from one valid text: top_level_entries() cuts it into pairs, a test
 * edits the pairs, and object_of() or array_of() joins them again. Many expectations therefore
 * rest on the declaration order of the fields, because the array form carries no keys.
 */
#include "persist/model_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "persist/json_codec.h"
#include "platform/rng.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// "ok <text written back>" or the reader's message.
template <class K>
std::string outcome(const K& kind, std::string_view text) {
  typename K::Value value{};
  // Reading and then writing lets one string comparison cover both directions. Input in array
  // form, with shuffled keys or with extra keys comes back as the ordered compact object, so the
  // expected text is the canonical one and not the input.
  const Status s = json::read_json(text, kind, value);
  if (!s) return s.message();
  return "ok " + json::write_json(kind, value);
}

// Reads text that is expected to be valid. A failed read is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value, so the caller still gets whatever was read
// and its own checks go on to run.
template <class K>
typename K::Value read_ok(const K& kind, std::string_view text) {
  typename K::Value value{};
  const Status s = json::read_json(text, kind, value);
  EXPECT_TRUE(s.is_ok()) << s.message() << " in " << text;
  return value;
}

// The top-level entries of a compact object text, as (key, value text) pairs.
std::vector<std::pair<std::string, std::string>> top_level_entries(const std::string& text) {
  // A small scanner that does not use the reader under test. It relies on compact text, with no
  // spaces around keys, colons or commas, and on keys without escapes. For {"a":1,"b":[2]} the
  // first key quote is at 1 and its closing quote at 3, so the value starts at 5 and ends at the
  // comma at 6; the next round starts at 7.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 1;
  while (i < text.size() && text[i] != '}') {
    const std::size_t key_end = text.find('"', i + 1);
    std::string key = text.substr(i + 1, key_end - i - 1);
    std::size_t j = key_end + 2;  // after `":`
    const std::size_t start = j;
    int depth = 0;
    bool in_string = false;
    for (; j < text.size(); ++j) {
      // Brackets, braces and commas count only outside strings, and a comma ends the value only at
      // depth 0, so [[0.5,"inf"],[-1.0,2.0]] stays one value.
      const char c = text[j];
      if (in_string) {
        // Steps over the escaped character, so an escaped quote does not end the string.
        if (c == '\\')
          ++j;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"')
        in_string = true;
      else if (c == '[' || c == '{')
        ++depth;
      else if (c == ']' || c == '}') {
        // A closing brace at depth 0 belongs to the outer object, not to the value, and so ends
        // the last entry.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    out.emplace_back(std::move(key), text.substr(start, j - start));
    // After a comma the scan moves to the next key; otherwise i stays on the closing brace, which
    // ends the outer loop.
    i = text[j] == ',' ? j + 1 : j;
  }
  return out;
}

// Joins the pairs in the order given and keeps repeated keys, which is what lets tests build
// shuffled objects and duplicate fields. Values are pasted in as raw text, so they may also be
// malformed JSON.
std::string object_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    // A length above 1 means an entry already follows the opening brace.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + "}";
}

// Drops the keys and writes the first count values, so the entries must be in declaration order
// for the result to be a valid array form. A count below the full number gives the truncated
// arrays of the length tests; count must not exceed entries.size().
std::string array_of(const std::vector<std::pair<std::string, std::string>>& entries,
                     std::size_t count) {
  std::string out = "[";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += ',';
    out += entries[k].second;
  }
  return out + "]";
}

// A single leaf of value 0 without ramp terms.
DecisionTree leaf_without_ramps() {
  DecisionTree t = testing_util::one_leaf_tree(0.0);
  // The expected text below has "ramp_k":0, so the value is set here and does not depend on what
  // the helper gives.
  t.ramp_k = 0;
  return t;
}

// ---------------------------------------------------------------------------------------------
// Trees, lookup leaves, the vertical prior

constexpr char kLeafTreeText[] =
    R"({"split_features":[4294967295],"split_bins":[0],"values":[0.0],"left_children":[0],)"
    R"("right_children":[0],"missing_goes_left":[true],"is_oblique_split":[false],)"
    R"("is_cat_split":[false],"cat_left_masks":[[]],"oblique_features":[4294967295,4294967295],)"
    R"("oblique_weights":[0.0,0.0],"oblique_thresholds":[0.0],"cat_lookups":[null],)"
    R"("ramp_slopes":[],"ramp_features":[],"ramp_k":0,"leaf_pair_slopes":[],)"
    R"("leaf_pair_features":[],"quad_slopes":[],"quad_pairs":[],"quad_n_interactions":0,)"
    R"("node_h_sum":[0.0],"node_count":[0],"cat_pair_feat2":[4294967295],)"
    R"("cat_pair_bucket_map_a":[[]],"cat_pair_bucket_map_b":[[]],"cat_pair_cell_mask":[0],)"
    R"("cat_pair_k_buckets":[0]})";

TEST(TreeRecordTest, OneLeafTreeTextAndReadBack) {
  const DecisionTree t = leaf_without_ramps();
  EXPECT_EQ(json::write_json(json::kDecisionTree, t), kLeafTreeText);
  EXPECT_EQ(outcome(json::kDecisionTree, kLeafTreeText), std::string("ok ") + kLeafTreeText);
  // The array form: the 28 values in declaration order.
  const auto entries = top_level_entries(kLeafTreeText);
  // Stops the test if the scanner did not find 28 entries, since array_of() indexes them without a
  // check.
  ASSERT_EQ(entries.size(), 28u);
  EXPECT_EQ(outcome(json::kDecisionTree, array_of(entries, 28)),
            std::string("ok ") + kLeafTreeText);
  // Keys in another order, with an extra key, read as the ordered object.
  auto shuffled = entries;
  std::reverse(shuffled.begin(), shuffled.end());
  // The extra value holds a nested array and object, so skipping an unknown key has to pass over a
  // whole structure and not just one token.
  shuffled.insert(shuffled.begin() + 5, {"extra", R"([1,{"a":null}])"});
  EXPECT_EQ(outcome(json::kDecisionTree, object_of(shuffled)), std::string("ok ") + kLeafTreeText);
}

TEST(TreeRecordTest, RichTreeRoundTrip) {
  DecisionTree t = leaf_without_ramps();
  t.split_features = {0, kLeafNode, kLeafNode};
  t.values = {0.5, -kInf, 1e-7};
  // The float fields are written with the shortest digits that give the same float back: 0.1f
  // appears as 0.1, not as the longer digits of its double value. 16777216 is 2^24 and still gets
  // its ".0".
  t.oblique_weights = {0.1f, -std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 0.0f, 0.0f};
  t.oblique_thresholds = {0.3f, 16777216.0f, 1e-7f};
  // The largest 64-bit value has no exact double, so it survives the round trip only if integers
  // are read and written as integers.
  t.cat_left_masks = {{18446744073709551615ull, 1}, {}, {}};
  CatLookup l;
  l.feature = 3;
  l.bin_values = {0.25, -0.0};
  l.default_value = -1.5;
  l.is_numeric = true;
  l.n_coarse_bins = 4;
  l.pair_stride = 18446744073709551615ull;
  t.cat_lookups = {std::nullopt, l, std::nullopt};
  t.quad_pairs = {{3, 7}, {2, 5}};
  t.quad_n_interactions = 2;
  t.cat_pair_bucket_map_a = {{0, 255}, {}, {1}};
  const std::string text = json::write_json(json::kDecisionTree, t);
  EXPECT_NE(text.find(R"("oblique_thresholds":[0.3,16777216.0,1e-7])"), std::string::npos);
  EXPECT_NE(text.find(R"("oblique_weights":[0.1,"-inf",0.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("values":[0.5,"-inf",1e-7])"), std::string::npos);
  EXPECT_NE(text.find(R"("quad_pairs":[[3,7],[2,5]])"), std::string::npos);
  EXPECT_NE(text.find(R"("cat_lookups":[null,{"feature":3,"feature2":4294967295,)"),
            std::string::npos);
  const DecisionTree back = read_ok(json::kDecisionTree, text);
  // Comparing the texts covers the fields of the tree at once; the two checks after it look at the
  // values themselves, a float and an infinity, which text equality alone would not pin down.
  EXPECT_EQ(json::write_json(json::kDecisionTree, back), text);
  EXPECT_EQ(back.oblique_thresholds[0], 0.3f);
  EXPECT_EQ(back.values[1], -kInf);
}

TEST(TreeRecordTest, Errors) {
  const auto entries = top_level_entries(kLeafTreeText);
  // Replaces the value of one key by raw text and leaves the order alone. A key that is not among
  // the entries changes nothing.
  auto with = [&](const std::string& key, const std::string& value) {
    auto e = entries;
    for (auto& [k, v] : e) {
      if (k == key) v = value;
    }
    return object_of(e);
  };
  // Builds the object without the named keys. When several are gone, the reader names the first in
  // declaration order: with node_count and values both dropped, the message is about values.
  auto without = [&](std::initializer_list<std::string> keys) {
    std::vector<std::pair<std::string, std::string>> e;
    for (const auto& entry : entries) {
      if (std::find(keys.begin(), keys.end(), entry.first) == keys.end()) e.push_back(entry);
    }
    return object_of(e);
  };
  auto duplicated = entries;
  // Entry 2 is values, after split_features and split_bins, hence the field named in the duplicate
  // message.
  duplicated.push_back(entries[2]);
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages here are only the beginning of the expected text; the position that follows is
  // checked separately, so the cases need no column numbers. In the second case the text goes in
  // before the last character, the closing bracket, which makes a 29th element: too many elements
  // give "trailing characters", too few give "invalid length".
  const Case cases[] = {
      {array_of(entries, 27), "invalid length 27, expected struct DecisionTree with 28 elements"},
      {array_of(entries, 28).insert(array_of(entries, 28).size() - 1, ",[]"),
       "trailing characters"},
      {object_of(duplicated), "duplicate field `values`"},
      {without({"node_count", "values"}), "missing field `values`"},
      {with("cat_lookups", "[nul]"), "expected ident"},
      {with("split_bins", "[65536]"), "invalid value: integer `65536`, expected u16"},
      {with("values", "[null]"), "invalid type: null, expected f64"},
      {with("oblique_weights", "[null,0.0]"), "invalid type: null, expected f32"},
      {with("values", R"(["Infinity"])"), "invalid type: string \"Infinity\", expected f64"},
      {with("cat_lookups", "[5]"), "invalid type: integer `5`, expected struct CatLookup"},
      {with("cat_lookups", "[[3]]"), "invalid length 1, expected struct CatLookup with 9 elements"},
      {"7", "invalid type: integer `7`, expected struct DecisionTree"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(json::kDecisionTree, c.text);
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.text;
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  }
}

// Both forms are read, but the array comes back as the object, because the writer has a single
// form.
TEST(TreeRecordTest, CatLookupForms) {
  const char object[] =
      R"({"feature":2,"feature2":4294967295,"feature3":4294967295,"bin_values":[0.5,-1.0],)"
      R"("default_value":0.25,"is_numeric":false,"n_coarse_bins":0,"pair_stride":3,)"
      R"("triple_stride":0})";
  const char array[] = "[2,4294967295,4294967295,[0.5,-1.0],0.25,false,0,3,0]";
  EXPECT_EQ(outcome(json::kCatLookup, object), std::string("ok ") + object);
  EXPECT_EQ(outcome(json::kCatLookup, array), std::string("ok ") + object);
}

// The positions in the messages are those of the closing character: the object without effects is
// 23 characters long and the error is at column 23, and "[0.5]" fails at column 5.
TEST(TreeRecordTest, VerticalPriorForms) {
  EXPECT_EQ(outcome(json::kVerticalPrior, R"({"mean":0.0,"edges":[],"effects":[]})"),
            R"(ok {"mean":0.0,"edges":[],"effects":[]})");
  EXPECT_EQ(outcome(json::kVerticalPrior, "[0.5,[[1.0,2.0]],[[0.1,-0.1,0.0]]]"),
            R"(ok {"mean":0.5,"edges":[[1.0,2.0]],"effects":[[0.1,-0.1,0.0]]})");
  EXPECT_EQ(outcome(json::kVerticalPrior, R"({"mean":0.0,"edges":[]})"),
            "missing field `effects` at line 1 column 23");
  EXPECT_EQ(outcome(json::kVerticalPrior, "[0.5]"),
            "invalid length 1, expected struct VerticalPrior with 3 elements at line 1 column 5");
}

// ---------------------------------------------------------------------------------------------
// Virtual feature definitions

constexpr json::ListKind<json::VirtualFeatureDefKind> kDefList{json::kVirtualFeatureDef};

TEST(VirtualFeatureRecordTest, EveryKindRoundTrips) {
  using V = VirtualFeatureDef;
  // One value for each of the 16 kinds named in the "unknown variant" message further down. A new
  // kind needs an entry here and its name in that list, in the same order.
  const std::vector<V> defs = {
      {V::Identity{4294967295u}},
      {V::Ratio{0, 2, 0.001}},
      {V::Diff{1, 2}},
      {V::Product{3, 4}},
      {V::HingePos{0, -1.5}},
      {V::HingeNeg{0, 1e16}},
      {V::GatedAbove{1, 2, 0.5}},
      {V::GatedBelow{2, 1, -0.0}},
      {V::CatMeanBy{0, 1, {1.0, 2.0}, {0.5, 0.25}, 0.125}},
      {V::CatDevBy{0, 1, {}, {}, 3.0}},
      {V::CatStdBy{0, 1, {-2.0}, {1.0}, 2.0}},
      {V::Log1p{5, 0.1}},
      {V::SqrtAbs{6}},
      {V::Square{7}},
      {V::Walsh2{0, 1.0, 1, 2.0}},
      {V::Walsh3{0, 1.0, 1, 2.0, 2, 3.0}},
  };
  const std::string text = json::write_json(kDefList, defs);
  EXPECT_TRUE(
      text.starts_with(R"([{"Identity":4294967295},{"Ratio":{"i":0,"j":2,"eps_floor":0.001}},)"))
      << text;
  // The keys differ between related kinds: CatMeanBy writes "values" and "default", while CatDevBy
  // writes "means" and "default_mean". They are part of the file format, so renaming one would
  // make stored text unreadable.
  EXPECT_NE(text.find(R"({"CatMeanBy":{"num_i":0,"cat_j":1,"levels":[1.0,2.0],)"
                      R"("values":[0.5,0.25],"default":0.125}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"CatDevBy":{"num_i":0,"cat_j":1,"levels":[],"means":[],)"
                      R"("default_mean":3.0}})"),
            std::string::npos);
  EXPECT_EQ(read_ok(kDefList, text), defs);
}

TEST(VirtualFeatureRecordTest, ReaderCases) {
  using V = VirtualFeatureDef;
  // A definition is an object with one key, the kind, whose content may be an object or an array
  // of the fields in order. Inside the object form, key order is free and unknown keys such as x
  // are skipped.
  EXPECT_EQ(read_ok(kDefList, R"([{"SqrtAbs":[3]}])"), (std::vector<V>{{V::SqrtAbs{3}}}));
  EXPECT_EQ(read_ok(kDefList, R"([{"Ratio":{"j":2,"i":0,"x":[1],"eps_floor":0.5}}])"),
            (std::vector<V>{{V::Ratio{0, 2, 0.5}}}));
  EXPECT_EQ(read_ok(kDefList, R"([ { "Identity" : 7 } ])"), (std::vector<V>{{V::Identity{7}}}));
  EXPECT_TRUE(read_ok(kDefList, "[]").empty());
  const std::string names =
      "one of `Identity`, `Ratio`, `Diff`, `Product`, `HingePos`, `HingeNeg`, `GatedAbove`, "
      "`GatedBelow`, `CatMeanBy`, `CatDevBy`, `CatStdBy`, `Log1p`, `SqrtAbs`, `Square`, "
      "`Walsh2`, `Walsh3`";
  struct Case {
    std::string text;
    std::string message;
  };
  // The content must fit the kind: Identity takes a bare u32, so 4294967296, which is 2^32, and -1
  // are out of range and an array is the wrong type. A second kind in the same object is rejected,
  // and so is a bare string, even when it names a real kind. Kind names are case sensitive, as
  // "ratio" shows.
  const Case cases[] = {
      {R"([{"Identity":4294967296}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"Identity":-1}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"Identity":[1]}])", "invalid type: sequence, expected u32"},
      {R"([{"SqrtAbs":[]}])",
       "invalid length 0, expected struct variant VirtualFeatureDef::SqrtAbs with 1 element"},
      {R"([{"Walsh2":{"i":0,"threshold_i":1.0,"j":1}}])", "missing field `threshold_j`"},
      {R"([{"Ratio":{"i":0,"j":2,"eps_floor":0.5},"Diff":{"i":0,"j":1}}])", "expected value"},
      {R"(["Square"])", "invalid type: unit variant, expected struct variant"},
      {R"(["Identity"])", "invalid type: unit variant, expected newtype variant"},
      {R"(["ratio"])", "unknown variant `ratio`, expected " + names},
      {R"([{"Cube":{"i":0}}])", "unknown variant `Cube`, expected " + names},
      {R"([{}])", "expected value"},
      {R"([{1:2}])", "key must be a string"},
      {R"([{"Diff" {"i":0,"j":1}}])", "expected `:`"},
      {R"([{"Diff":5}])",
       "invalid type: integer `5`, expected struct variant "
       "VirtualFeatureDef::Diff"},
      {R"([{"Diff":[0,1,2]}])", "trailing characters"},
      {R"([{"Diff":{"i":0,"i":1,"j":2}}])", "duplicate field `i`"},
      {R"([5])", "expected value"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(kDefList, c.text);
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------
// BinnedData

BinnedData small_binned() {
  BinnedData b;
  // Two rows by two features give four bins; 65535 is the largest value a u16 bin can hold.
  b.bin_indices = {0, 65535, 1, 0};
  b.bin_edges = {{0.5, kInf}, {-1.0, 2.0}};
  b.n_features = 2;
  b.n_rows = 2;
  // These flags are bytes of 0 and 1 in memory and are written as false and true.
  b.is_categorical = {0, 1};
  b.feature_has_missing = {1, 0};
  b.feature_non_missing_count = {1, 2};
  b.non_missing_offsets = {0, 1, 1};
  b.non_missing_row_indices = {0};
  b.non_missing_bin_values = {0};
  b.cll_hash_bins = {0, 0, 1, 0};
  b.cll_is_categorical = {0, 1};
  b.cll_n_bins = {0, 3};
  b.n_raw_features = 2;
  b.split_pessimism = 0.25;
  b.cat_prototype_bins = 3;
  b.signal_gate = 0.5;
  // Filled so that the test can see it left out: the expected text has no such key, and the value
  // read back has it empty.
  b.row_major_bins = {1, 2, 3, 4};
  return b;
}

TEST(BinnedRecordTest, TextAndForms) {
  const std::string text = json::write_json(json::kBinnedData, small_binned());
  // The keys small_binned() does not set, such as virtual_first_id and cat_audit_strength, show
  // the initial values of the struct.
  EXPECT_EQ(text,
            R"({"bin_indices":[0,65535,1,0],"bin_edges":[[0.5,"inf"],[-1.0,2.0]],"n_features":2,)"
            R"("n_rows":2,"is_categorical":[false,true],"feature_has_missing":[true,false],)"
            R"("feature_non_missing_count":[1,2],"non_missing_offsets":[0,1,1],)"
            R"("non_missing_row_indices":[0],"non_missing_bin_values":[0],)"
            R"("cll_hash_bins":[0,0,1,0],"cll_is_categorical":[false,true],"cll_n_bins":[0,3],)"
            R"("n_raw_features":2,"virtual_first_id":18446744073709551615,"virtual_defs":[],)"
            R"("split_pessimism":0.25,"cat_prototype_bins":3,"cat_audit_strength":0.0,)"
            R"("split_contrast_penalty":0.0,"signal_gate":0.5})");
  BinnedData back = read_ok(json::kBinnedData, text);
  EXPECT_TRUE(back.row_major_bins.empty());
  EXPECT_EQ(json::write_json(json::kBinnedData, back), text);

  auto entries = top_level_entries(text);
  ASSERT_EQ(entries.size(), 21u);
  // Without signal_gate, in both forms, it reads as 0.0.
  auto no_gate = entries;
  // signal_gate is the last field, so removing the last entry drops it from the object, and a
  // count of 20 drops it from the array.
  no_gate.pop_back();
  // The text ends in "0.5}", four characters, which are replaced by "0.0}" to give what the writer
  // produces for the default.
  const std::string zero_gate = "ok " + text.substr(0, text.size() - 4) + "0.0}";
  EXPECT_EQ(outcome(json::kBinnedData, object_of(no_gate)), zero_gate);
  EXPECT_EQ(outcome(json::kBinnedData, array_of(entries, 20)), zero_gate);
  EXPECT_EQ(outcome(json::kBinnedData, array_of(entries, 21)), "ok " + text);
  // Other key order, a stored row-major copy and other extra keys are skipped.
  auto shuffled = entries;
  // Entry 7 becomes the first and the first seven move to the end, so no key stands at its
  // declared place.
  std::rotate(shuffled.begin(), shuffled.begin() + 7, shuffled.end());
  shuffled.push_back({"row_major_bins", "[9,9,9,9]"});
  EXPECT_EQ(outcome(json::kBinnedData, object_of(shuffled)), "ok " + text);

  auto null_gate = entries;
  // Only an absent signal_gate takes the default; a null that is present is a type error.
  null_gate.back().second = "null";
  EXPECT_EQ(outcome(json::kBinnedData, object_of(null_gate)).substr(0, 33),
            "invalid type: null, expected f64 ");
  // Thirteen values end before n_raw_features, the field at index 13, which has no default, so the
  // message gives 13.
  EXPECT_EQ(outcome(json::kBinnedData, array_of(entries, 13)).substr(0, 63),
            "invalid length 13, expected struct BinnedData with 21 elements ");
  EXPECT_EQ(outcome(json::kBinnedData, "true"),
            "invalid type: boolean `true`, expected struct BinnedData at line 1 column 4");
  auto bad_bin = entries;
  bad_bin[0].second = "[70000]";
  EXPECT_EQ(outcome(json::kBinnedData, object_of(bad_bin)).substr(0, 44),
            "invalid value: integer `70000`, expected u16");
}

// ---------------------------------------------------------------------------------------------
// The model record

TEST(ModelRecordFileTest, FieldTable) {
  const std::span<const JsonFieldSpec> specs = model_field_specs();
  ASSERT_EQ(specs.size(), 230u);
  OrvaneModel m;
  std::size_t i = 0;
  // The visitor and the spec table must list the fields in the same order, because other tests use
  // the index in the table to pick the matching entry of the written text.
  for_each_model_field(m, [&](const char* name, FieldOrigin, auto&) {
    EXPECT_EQ(specs[i].name, name) << i;
    ++i;
  });
  std::size_t required = 0, defaulted = 0;
  std::vector<std::string> with_default;
  for (const JsonFieldSpec& s : specs) {
    if (s.absent == JsonAbsent::kRequired) ++required;
    // Counts both kinds of default, the one valid in either form and the one valid only in
    // objects, so the two totals add up to 230.
    if (s.absent != JsonAbsent::kRequired) {
      ++defaulted;
      with_default.emplace_back(s.name);
    }
  }
  EXPECT_EQ(required, 191u);
  EXPECT_EQ(defaulted, 39u);
  // Fixed indices catch a field inserted or moved in the middle, which the totals alone would
  // miss. Moving a field changes the array form and the lengths in its error messages.
  EXPECT_EQ(specs[56].name, "cat_prototype_bins");
  EXPECT_EQ(specs[79].name, "cfe_n_out");
  EXPECT_EQ(specs[125].name, "residual_focus_alpha");
  EXPECT_EQ(specs[129].name, "residual_focus_redescend_tau");
  EXPECT_EQ(specs[170].name, "ordered_ctr_priors");
  EXPECT_EQ(specs[218].name, "binned");
  EXPECT_EQ(specs[218].absent, JsonAbsent::kDefaultInObjectOnly);
  EXPECT_EQ(with_default.front(), "vertical_init");
  EXPECT_EQ(with_default.back(), "binned");
}

// The file kinds of the 230 fields, counted from the messages their readers give for a value
// of another JSON kind (`{}` is a map, which no field but a record takes).
TEST(ModelRecordFileTest, FieldKindsAsTheFileNamesThem) {
  const OrvaneModel fresh;
  const std::string text = json::write_json(json::kOrvaneModel, fresh);
  std::map<std::string, int> kinds;
  for (const JsonFieldSpec& spec : model_field_specs()) {
    // Put the value `true` in the field and read the expected side of the message.
    std::string key = "\"";
    key.append(spec.name).append("\":");
    std::string changed = text;
    // The opening quote and the colon in the searched key keep it from matching part of a longer
    // name. The first match is the model's own field because binned is null in a fresh model; a
    // filled one would bring its own "n_features" in ahead of the model's.
    const std::size_t at = changed.find(key) + key.size();
    // Turns "seed":0 into "seed":true,"dummy":0. The old value moves to an unknown key that is
    // skipped, so the text stays well formed and the only possible error is the type of the field.
    changed.insert(at, "true,\"dummy\":");
    OrvaneModel m;
    const Status s = json::read_json(changed, json::kOrvaneModel, m);
    // A bool field accepts the value, so there is no message to take the kind from.
    std::string kind = "bool";
    if (!s.is_ok()) {
      // Nine is the length of "expected "; the kind runs from there up to " at line".
      const std::size_t from = s.message().find("expected ") + 9;
      kind = s.message().substr(from, s.message().find(" at line") - from);
    }
    ++kinds[kind];
  }
  // The counts add up to 230. Adding a field or changing its type means changing one of them.
  const std::map<std::string, int> expected = {{"f64", 87},
                                               {"usize", 52},
                                               {"bool", 46},
                                               {"a string", 8},
                                               {"a sequence", 32},
                                               {"u8", 2},
                                               {"u64", 1},
                                               {"struct VerticalPrior", 1},
                                               {"struct BinnedData", 1}};
  EXPECT_EQ(kinds, expected);
}

std::string model_text(const OrvaneModel& m) { return json::write_json(json::kOrvaneModel, m); }

TEST(ModelRecordFileTest, FreshModelTextAndRoundTrip) {
  const OrvaneModel m;
  const std::string text = model_text(m);
  EXPECT_EQ(text.substr(0, 63),
            R"({"max_depth":6,"learning_rate":0.3,"subsample_rate":1.0,"base_s)");
  EXPECT_NE(text.find(R"(,"seed":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"vertical_prior":{"mean":0.0,"edges":[],"effects":[]},)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(,"trees":[],"dart_tree_weights":[],"binned":null,"n_features":0,)"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"sumdiff_pairs":[],"sumdiff_edges":[]})"));
  const auto entries = top_level_entries(text);
  ASSERT_EQ(entries.size(), 230u);
  // The written order must equal the table order, since the array form is read by position.
  for (std::size_t k = 0; k < 230; ++k) EXPECT_EQ(entries[k].first, model_field_specs()[k].name);
  EXPECT_EQ(outcome(json::kOrvaneModel, text), "ok " + text);
  EXPECT_EQ(outcome(json::kOrvaneModel, array_of(entries, 230)), "ok " + text);
  auto reversed = entries;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(outcome(json::kOrvaneModel, object_of(reversed)), "ok " + text);
}

TEST(ModelRecordFileTest, AbsentFieldsTakeTheDefaultsOfTheirKind) {
  OrvaneModel start;
  // cfe_smooth has a default, so its entry is cut out below together with the 20.0, and the field
  // must read as 0.0.
  start.cfe_smooth = 20.0;
  const auto entries = top_level_entries(model_text(start));
  std::vector<std::pair<std::string, std::string>> required;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (model_field_specs()[k].absent == JsonAbsent::kRequired) required.push_back(entries[k]);
  }
  ASSERT_EQ(required.size(), 191u);
  OrvaneModel m = read_ok(json::kOrvaneModel, object_of(required));
  // These two flags default to true, unlike cfe_demote_raw, so a reader that gave every absent
  // bool false would fail here.
  EXPECT_TRUE(m.cfe_counter);
  EXPECT_TRUE(m.cfe_aggmax);
  EXPECT_FALSE(m.binned.has_value());
  EXPECT_EQ(m.residual_focus_mode, "");
  EXPECT_EQ(m.cfe_smooth, 0.0);
  EXPECT_EQ(m.vertical_init_cycles, 0u);
  EXPECT_EQ(m.main_effect_depth, 0u);
  EXPECT_EQ(m.cfe_folds, 0u);
  EXPECT_EQ(m.cfe_demote_raw, false);
  EXPECT_EQ(m.vertical_prior.mean, 0.0);
  EXPECT_TRUE(m.ordered_ctr_priors.empty());
}

TEST(ModelRecordFileTest, ObjectAndArrayFormErrors) {
  const OrvaneModel fresh;
  const std::string text = model_text(fresh);
  const auto entries = top_level_entries(text);
  auto without_last = entries;
  without_last.pop_back();
  auto gamma_twice = entries;
  gamma_twice.push_back({"gamma", "0.0"});
  auto drop = [&](std::initializer_list<const char*> keys) {
    std::vector<std::pair<std::string, std::string>> e;
    for (const auto& entry : entries) {
      if (std::find_if(keys.begin(), keys.end(), [&](const char* k) { return entry.first == k; }) ==
          keys.end()) {
        e.push_back(entry);
      }
    }
    return object_of(e);
  };
  auto with = [&](const std::string& key, const std::string& value) {
    auto e = entries;
    for (auto& [k, v] : e) {
      if (k == key) v = value;
    }
    return object_of(e);
  };
  const std::string count_text = ", expected struct OrvaneModel with 230 elements";
  struct Case {
    std::string text;
    std::string message;
  };
  // In the array form, fields after the end take their defaults until the first one without a
  // default, and the message gives the index of that field. Five values therefore report 8,
  // because fields 5 to 7 have defaults, and 60 values report 80, because 60 to 79 have them. At
  // 218 the field is binned, whose default holds for objects only, so the number stays 218.
  const Case cases[] = {
      {"{}", "missing field `max_depth` at line 1 column 2"},
      {drop({"learning_rate", "task"}), "missing field `learning_rate`"},
      {object_of(without_last), "missing field `sumdiff_edges`"},
      {object_of(gamma_twice), "duplicate field `gamma`"},
      {array_of(entries, 229), "invalid length 229" + count_text},
      {array_of(entries, 5), "invalid length 8" + count_text},
      {array_of(entries, 60), "invalid length 80" + count_text},
      {array_of(entries, 22), "invalid length 23" + count_text},
      {array_of(entries, 96), "invalid length 97" + count_text},
      {array_of(entries, 127), "invalid length 130" + count_text},
      {array_of(entries, 170), "invalid length 171" + count_text},
      // binned has no default in the array form.
      {array_of(entries, 218), "invalid length 218" + count_text},
      {"[]", "invalid length 0" + count_text},
      {array_of(entries, 230).insert(array_of(entries, 230).size() - 1, ",1"),
       "trailing characters"},
      {"null", "invalid type: null, expected struct OrvaneModel"},
      {with("seed", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("seed", "null"), "invalid type: null, expected u64"},
      {with("max_depth", "1.0"), "invalid type: floating point `1.0`, expected usize"},
      {with("complement_debias_mode", "256"), "invalid value: integer `256`, expected u8"},
      {with("monotone_constraints", "[128]"), "invalid value: integer `128`, expected i8"},
      {with("cat_features", "[1]"), "invalid type: integer `1`, expected a boolean"},
      {with("cfe_tables", R"([{"5":[1.0]}])"), "invalid length 1, expected a tuple of size 2"},
      {with("cat_offset_maps", R"([{"x":1.0}])"),
       "invalid value: expected key to be a number in quotes"},
      {with("tree_in_sample", "[[-1]]"), "invalid value: integer `-1`, expected u64"},
      {with("cfe_tuples", "[[-1]]"), "invalid value: integer `-1`, expected usize"},
      {with("binned", "7"), "invalid type: integer `7`, expected struct BinnedData"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(json::kOrvaneModel, c.text);
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.text.substr(0, 200);
  }
}

TEST(ModelRecordFileTest, ValuesThatRead) {
  const OrvaneModel fresh;
  const auto entries = top_level_entries(model_text(fresh));
  // Takes several replacements at once and returns the pairs rather than the text.
  auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    auto e = entries;
    for (auto& [k, v] : e) {
      for (const auto& [ck, cv] : changes) {
        if (k == ck) v = cv;
      }
    }
    return e;
  };
  // A whole number is accepted for a floating-point field, so 5 reads as 5.0, while the error
  // cases show that 1.0 is refused for an integer field. The seed is the largest u64.
  OrvaneModel m =
      read_ok(json::kOrvaneModel,
              object_of(with({{"seed", "18446744073709551615"},
                              {"cat_offset_maps", R"([{"3":0.5,"-7":-0.25,"3":0.75},{}])"},
                              {"cfe_tables", R"([{"17":[2.0,[0.25,0.75]]}])"},
                              {"ordered_ctr_triple_features", "[[0,1,4]]"},
                              {"monotone_constraints", "[-1,0,1]"},
                              {"learning_rate", "5"}})));
  EXPECT_EQ(m.seed, 18446744073709551615ull);
  ASSERT_EQ(m.cat_offset_maps.size(), 2u);
  // The key "3" occurs twice in the map and the later value, 0.75, wins, leaving two keys. A
  // repeated field of a record is an error instead.
  EXPECT_EQ(m.cat_offset_maps[0].size(), 2u);
  EXPECT_EQ(m.cat_offset_maps[0].at(3), 0.75);
  EXPECT_EQ(m.cat_offset_maps[0].at(-7), -0.25);
  EXPECT_EQ(m.cfe_tables[0].at(17).second, (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(m.ordered_ctr_triple_features[0][2], 4u);
  EXPECT_EQ(m.monotone_constraints, (std::vector<int8_t>{-1, 0, 1}));
  EXPECT_EQ(m.learning_rate, 5.0);
  // Unknown keys of any shape, repeated, are skipped; "Max_depth" is not max_depth.
  auto extra = entries;
  // The 99 would show up in max_depth if keys were matched without regard to case; the expected 6
  // is the value of a fresh model.
  extra.insert(extra.begin(), {"Max_depth", "99"});
  extra.push_back({"extra", R"({"a":[1,2,{}]})"});
  extra.push_back({"extra", "null"});
  EXPECT_EQ(read_ok(json::kOrvaneModel, object_of(extra)).max_depth, 6u);
  // null for binned, in the array form too.
  auto array_entries = entries;
  EXPECT_FALSE(read_ok(json::kOrvaneModel, array_of(array_entries, 230)).binned.has_value());
}

TEST(ModelRecordFileTest, MapsAreWrittenInAscendingKeyOrder) {
  OrvaneModel m;
  m.cat_offset_maps.resize(1);
  // The fixed seed gives the same keys on each run. They are full 64-bit patterns taken as signed,
  // so they include negative numbers, and they need to be distinct, because a repeated key would
  // appear twice in the expected text but once in the map.
  Rng rng(3);
  std::vector<int64_t> keys;
  for (int i = 0; i < 200; ++i) {
    const int64_t key = static_cast<int64_t>(rng.next_u64());
    keys.push_back(key);
    m.cat_offset_maps[0][key] = 0.5;
  }
  m.cfe_resid_tables.resize(1);
  m.cfe_resid_tables[0][5] = {1.0, {}};
  m.cfe_resid_tables[0][-5] = {2.0, {kInf}};
  // The order is numeric, not that of the key texts: as text, "10" would come before "9".
  std::sort(keys.begin(), keys.end());
  std::string expected = "\"cat_offset_maps\":[{";
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (k > 0) expected += ',';
    expected += '"' + std::to_string(keys[k]) + "\":0.5";
  }
  expected += "}]";
  const std::string text = model_text(m);
  EXPECT_NE(text.find(expected), std::string::npos);
  EXPECT_NE(text.find(R"("cfe_resid_tables":[{"-5":[2.0,["inf"]],"5":[1.0,[]]}])"),
            std::string::npos);
  // A copy whose maps were filled in another order writes the same text.
  OrvaneModel other;
  other.cat_offset_maps.resize(1);
  // Walking the sorted keys backwards inserts them in descending order, so equal texts show that
  // the output does not depend on how the map was filled.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) other.cat_offset_maps[0][*it] = 0.5;
  other.cfe_resid_tables = m.cfe_resid_tables;
  EXPECT_EQ(model_text(other), text);
}

TEST(ModelRecordFileTest, InfinitiesAndNaNAreStrings) {
  OrvaneModel m;
  m.val_losses = {kInf, -kInf, 1.0};
  std::string nan_field;
  JsonOutput w;
  write_model_json(w, m, &nan_field);
  // The field name is set only when a NaN is met; infinities have a text form of their own and
  // leave it empty.
  EXPECT_TRUE(nan_field.empty());
  const std::string text = take_json_text(w);
  EXPECT_NE(text.find(R"("val_losses":["inf","-inf",1.0])"), std::string::npos);
  EXPECT_EQ(read_ok(json::kOrvaneModel, text).val_losses, m.val_losses);

  // The NaNs are assigned in the opposite of their file order, so the name reported cannot simply
  // be the field set first. Both are counted, and only the first is named.
  m.feature_usage_ema = {std::nan("")};
  m.cfe_prior = {std::nan("")};
  JsonOutput w2;
  write_model_json(w2, m, &nan_field);
  EXPECT_EQ(nan_field, "cfe_prior");  // the first such field in file order
  EXPECT_EQ(w2.nan_count, 2u);
  EXPECT_NE(json_text(w2).find(R"("feature_usage_ema":["nan"])"), std::string::npos);
  // NaN compares unequal to itself, so the value is tested with isnan and not with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(read_ok(json::kOrvaneModel, json_text(w2)).feature_usage_ema[0]));
}

TEST(ModelRecordFileTest, InfinityTextsInFloatFields) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Exactly three spellings are taken, inf, -inf and nan, with case and sign as written. A refused
  // string is reported at its closing quote: in ["+inf"] that is column 7.
  const Case cases[] = {
      {R"(["inf","-inf",1.5])", "ok [\"inf\",\"-inf\",1.5]"},
      {R"([ "inf" ])", "ok [\"inf\"]"},
      {R"(["Infinity"])", "invalid type: string \"Infinity\", expected f64 at line 1 column 11"},
      {R"(["+inf"])", "invalid type: string \"+inf\", expected f64 at line 1 column 7"},
      {R"(["nan"])", "ok [\"nan\"]"},
      {R"(["NaN"])", "invalid type: string \"NaN\", expected f64 at line 1 column 6"},
      {R"(["-nan"])", "invalid type: string \"-nan\", expected f64 at line 1 column 7"},
      {R"(["in)", "EOF while parsing a string at line 1 column 4"},
      {R"([null])", "invalid type: null, expected f64 at line 1 column 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(json::list_of(json::kF64), c.text), c.result);
  EXPECT_EQ(outcome(json::list_of(json::kF32), R"(["-inf",0.1])"), "ok [\"-inf\",0.1]");
  EXPECT_EQ(outcome(json::list_of(json::kF32), R"(["nan"])"), "ok [\"nan\"]");
  EXPECT_EQ(outcome(json::list_of(json::kF32), R"(["x"])"),
            "invalid type: string \"x\", expected f32 at line 1 column 4");
  // An integer field does not take them.
  EXPECT_EQ(outcome(json::list_of(json::kU32), R"(["inf"])"),
            "invalid type: string \"inf\", expected u32 at line 1 column 6");
}

}  // namespace
}  // namespace orvane
