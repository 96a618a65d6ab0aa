/*
 * Maps the in-memory model types to and from their JSON form through tables. A table entry ties a
 * key to a member and to a kind that can write and read the member's type, so one table serves
 * both directions. Most types get a record_of or variant_of table; the model itself gets two
 * parallel arrays, kModelFieldSpecs (key and absence rule) and kModelFieldCodecs (functions), both
 * expanded from ORVANE_MODEL_FIELDS and sharing one index. The Kind methods near the end forward
 * to these tables, which is how a record nests another: the snapshot holds the model, and the
 * model holds trees and the training matrix.
 */
#include "persist/model_records.h"

#include <array>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {
namespace {

// ---- Kinds particular to the model's own types ----

// A flag kept as one byte (0 or 1) in memory and as `true`/`false` in the file.
struct ByteFlagKind {
  using Value = uint8_t;
  // Any nonzero byte is written as `true`, so a 2 in memory would come back from the file as 1.
  void write(JsonOutput& w, uint8_t flag) const { write_bool(w, flag != 0); }
  // The value is read into a local bool first, so `flag` keeps its old content when the read
  // fails.
  bool read(JsonCursor& r, uint8_t& flag) const {
    bool value = false;
    if (!read_bool(r, value)) return false;
    flag = value ? 1 : 0;
    return true;
  }
};
// Shared by the three flag lists of the BinnedData table.
constexpr auto kByteFlagList = json::list_of(ByteFlagKind{});

// ---- Tree records ----

const auto kCatLookupTable = json::record_of<CatLookup>(
    "struct CatLookup", json::field("feature", &CatLookup::feature, json::kU32),
    json::field("feature2", &CatLookup::feature2, json::kU32),
    json::field("feature3", &CatLookup::feature3, json::kU32),
    json::field("bin_values", &CatLookup::bin_values, json::list_of(json::kF64)),
    json::field("default_value", &CatLookup::default_value, json::kF64),
    json::field("is_numeric", &CatLookup::is_numeric, json::kBool),
    json::field("n_coarse_bins", &CatLookup::n_coarse_bins, json::kUsize),
    json::field("pair_stride", &CatLookup::pair_stride, json::kUsize),
    json::field("triple_stride", &CatLookup::triple_stride, json::kUsize));

// Tells std::vector types from the rest, so that tree_entry_kind can descend into nested lists. A
// type without a matching specialization counts as no list.
template <class>
inline constexpr bool kIsList = false;
template <class E>
inline constexpr bool kIsList<std::vector<E>> = true;

// The file kind of an entry of a tree list, by its C++ type. The u64 entries of the lists are
// bit masks and named "u64" in messages; the tree-wide u64 values are sizes ("usize").
template <class E>
constexpr auto tree_entry_kind() {
  // The comparisons are on exact types, with no conversions: the width of the C++ type selects the
  // kind, so changing a member's integer type in the field list also changes the kind used for it
  // in the file.
  if constexpr (std::is_same_v<E, uint8_t>) {
    return json::kU8;
  } else if constexpr (std::is_same_v<E, uint16_t>) {
    return json::kU16;
  } else if constexpr (std::is_same_v<E, uint32_t>) {
    return json::kU32;
  } else if constexpr (std::is_same_v<E, uint64_t>) {
    return json::kU64;
  } else if constexpr (std::is_same_v<E, double>) {
    return json::kF64;
  } else if constexpr (std::is_same_v<E, float>) {
    return json::kF32;
  } else if constexpr (std::is_same_v<E, bool>) {
    return json::kBool;
  } else if constexpr (std::is_same_v<E, std::optional<CatLookup>>) {
    // Goes through the public kind json::kCatLookup, whose methods forward to kCatLookupTable,
    // instead of naming the table here.
    return json::optional_of(json::kCatLookup);
  } else if constexpr (kIsList<E>) {
    // Recurses one level per nested vector. For an entry type std::vector<uint32_t> this gives
    // list_of(kU32), and ORVANE_TREE_LIST_FIELD wraps it once more, so the member is handled as a
    // list of lists of u32.
    return json::list_of(tree_entry_kind<typename E::value_type>());
  } else {
    // The condition depends on E, so it is evaluated only when this branch is instantiated. A tree
    // list with a new entry type therefore stops the build here until a branch is added above.
    static_assert(sizeof(E) == 0, "tree list entry of a type without a file kind");
  }
}

// Counterpart of tree_entry_kind for members that exist once per tree: here V is the type of the
// whole member, not of a list entry, so no outer list_of is added.
template <class V>
constexpr auto tree_value_kind() {
  if constexpr (std::is_same_v<V, uint64_t>) {
    return json::kUsize;
  } else if constexpr (std::is_same_v<V, QuadPairList>) {
    // The tuple is built for the list's own value_type, so the element type is taken from
    // QuadPairList and need not be repeated here.
    return json::list_of(
        json::tuple_of<typename QuadPairList::value_type>(json::kUsize, json::kUsize));
  } else {
    static_assert(sizeof(V) == 0, "tree-wide value of a type without a file kind");
  }
}

// The leading comma is needed because the expansion directly follows the record's name in the
// record_of call. The key is the member's name turned into a string, so renaming a DecisionTree
// member also renames its key and changes the file format. Further arguments of the field list are
// accepted and ignored.
#define ORVANE_TREE_LIST_FIELD(name, type, ...) \
  , json::field(#name, &DecisionTree::name, json::list_of(tree_entry_kind<type>()))
// `initial` is part of the field list's signature but plays no role in the table. `type` is the
// type of the member itself here, whereas for the list macro it is the entry type.
#define ORVANE_TREE_VALUE_FIELD(name, type, initial) \
  , json::field(#name, &DecisionTree::name, tree_value_kind<type>())
// ORVANE_TREE_FIELDS takes four macros; the first three groups are all lists and get the same
// treatment, the last holds the tree-wide values. The table follows the order of that field list.
const auto kDecisionTreeTable = json::record_of<DecisionTree>(
    "struct DecisionTree" ORVANE_TREE_FIELDS(ORVANE_TREE_LIST_FIELD, ORVANE_TREE_LIST_FIELD,
                                             ORVANE_TREE_LIST_FIELD, ORVANE_TREE_VALUE_FIELD));
#undef ORVANE_TREE_LIST_FIELD
#undef ORVANE_TREE_VALUE_FIELD

const auto kVerticalPriorTable = json::record_of<VerticalPrior>(
    "struct VerticalPrior", json::field("mean", &VerticalPrior::mean, json::kF64),
    json::field("edges", &VerticalPrior::edges, json::list_of(json::list_of(json::kF64))),
    json::field("effects", &VerticalPrior::effects, json::list_of(json::list_of(json::kF64))));

// ---- Virtual feature definitions: a tagged union named by kind ----

using V = VirtualFeatureDef;

// The payload record of a kind with two fields of the shapes (column, column) or
// (column, threshold); the pairs of kinds that share a shape share this routine.
template <class D, class M2, class K2>
constexpr auto two_field_payload(std::string_view name, std::string_view second,
                                 M2 D::*second_member, K2 second_kind) {
  // The first key is fixed as "i" while the caller names the second: Diff gets "i" and "j",
  // HingePos gets "i" and "threshold", Log1p gets "i" and "shift".
  return json::record_of<D>(name, json::field("i", &D::i, json::kU32),
                            json::field(second, second_member, second_kind));
}

// GatedAbove and GatedBelow have the same keys and types, so in the file only the case name tells
// them apart.
template <class D>
constexpr auto gated_payload(std::string_view name) {
  return json::record_of<D>(name, json::field("gate_i", &D::gate_i, json::kU32),
                            json::field("value_j", &D::value_j, json::kU32),
                            json::field("threshold", &D::threshold, json::kF64));
}

// CatMeanBy and CatStdBy: `default_value` is stored under the key "default".
template <class D>
constexpr auto level_table_payload(std::string_view name) {
  // CatDevBy has the same shape but stores its numbers under "means" and "default_mean", which is
  // why it has a record of its own in kVirtualFeatureKinds instead of using this routine.
  return json::record_of<D>(name, json::field("num_i", &D::num_i, json::kU32),
                            json::field("cat_j", &D::cat_j, json::kU32),
                            json::field("levels", &D::levels, json::list_of(json::kF64)),
                            json::field("values", &D::values, json::list_of(json::kF64)),
                            json::field("default", &D::default_value, json::kF64));
}

template <class D>
constexpr auto one_column_payload(std::string_view name) {
  return json::record_of<D>(name, json::field("i", &D::i, json::kU32));
}

// The case names and payload keys are part of the file format, so changing one breaks the reading
// of existing files. Identity is the only case whose payload is a bare member: its column number
// stands there without a record around it. The longer "struct variant ..." strings name the
// payload records and are separate from the case names.
const auto kVirtualFeatureKinds = json::variant_of<V::Kind>(
    json::variant_case("Identity", json::member_of(&V::Identity::column, json::kU32)),
    json::variant_case("Ratio", json::record_of<V::Ratio>(
                                    "struct variant VirtualFeatureDef::Ratio",
                                    json::field("i", &V::Ratio::i, json::kU32),
                                    json::field("j", &V::Ratio::j, json::kU32),
                                    json::field("eps_floor", &V::Ratio::eps_floor, json::kF64))),
    json::variant_case("Diff", two_field_payload<V::Diff>("struct variant VirtualFeatureDef::Diff",
                                                          "j", &V::Diff::j, json::kU32)),
    json::variant_case(
        "Product", two_field_payload<V::Product>("struct variant VirtualFeatureDef::Product", "j",
                                                 &V::Product::j, json::kU32)),
    json::variant_case("HingePos", two_field_payload<V::HingePos>(
                                       "struct variant VirtualFeatureDef::HingePos", "threshold",
                                       &V::HingePos::threshold, json::kF64)),
    json::variant_case("HingeNeg", two_field_payload<V::HingeNeg>(
                                       "struct variant VirtualFeatureDef::HingeNeg", "threshold",
                                       &V::HingeNeg::threshold, json::kF64)),
    json::variant_case(
        "GatedAbove", gated_payload<V::GatedAbove>("struct variant VirtualFeatureDef::GatedAbove")),
    json::variant_case(
        "GatedBelow", gated_payload<V::GatedBelow>("struct variant VirtualFeatureDef::GatedBelow")),
    json::variant_case("CatMeanBy", level_table_payload<V::CatMeanBy>(
                                        "struct variant VirtualFeatureDef::CatMeanBy")),
    json::variant_case("CatDevBy",
                       json::record_of<V::CatDevBy>(
                           "struct variant VirtualFeatureDef::CatDevBy",
                           json::field("num_i", &V::CatDevBy::num_i, json::kU32),
                           json::field("cat_j", &V::CatDevBy::cat_j, json::kU32),
                           json::field("levels", &V::CatDevBy::levels, json::list_of(json::kF64)),
                           json::field("means", &V::CatDevBy::means, json::list_of(json::kF64)),
                           json::field("default_mean", &V::CatDevBy::default_mean, json::kF64))),
    json::variant_case(
        "CatStdBy", level_table_payload<V::CatStdBy>("struct variant VirtualFeatureDef::CatStdBy")),
    json::variant_case(
        "Log1p", two_field_payload<V::Log1p>("struct variant VirtualFeatureDef::Log1p", "shift",
                                             &V::Log1p::shift, json::kF64)),
    json::variant_case("SqrtAbs",
                       one_column_payload<V::SqrtAbs>("struct variant VirtualFeatureDef::SqrtAbs")),
    json::variant_case("Square",
                       one_column_payload<V::Square>("struct variant VirtualFeatureDef::Square")),
    json::variant_case(
        "Walsh2",
        json::record_of<V::Walsh2>(
            "struct variant VirtualFeatureDef::Walsh2", json::field("i", &V::Walsh2::i, json::kU32),
            json::field("threshold_i", &V::Walsh2::threshold_i, json::kF64),
            json::field("j", &V::Walsh2::j, json::kU32),
            json::field("threshold_j", &V::Walsh2::threshold_j, json::kF64))),
    json::variant_case(
        "Walsh3",
        json::record_of<V::Walsh3>(
            "struct variant VirtualFeatureDef::Walsh3", json::field("i", &V::Walsh3::i, json::kU32),
            json::field("threshold_i", &V::Walsh3::threshold_i, json::kF64),
            json::field("j", &V::Walsh3::j, json::kU32),
            json::field("threshold_j", &V::Walsh3::threshold_j, json::kF64),
            json::field("k", &V::Walsh3::k, json::kU32),
            json::field("threshold_k", &V::Walsh3::threshold_k, json::kF64))));

// ---- The training matrix ----

using B = BinnedData;
// A member that is not listed here does not reach the file. The two FillLaterVector members need
// list_into with their container type, where the plain lists use list_of. Only `signal_gate` is
// marked or_default, so it is the one key of this record that is declared as optional.
const auto kBinnedDataTable = json::record_of<BinnedData>(
    "struct BinnedData",
    json::field("bin_indices", &B::bin_indices,
                json::list_into<FillLaterVector<uint16_t>>(json::kU16)),
    json::field("bin_edges", &B::bin_edges, json::list_of(json::list_of(json::kF64))),
    json::field("n_features", &B::n_features, json::kUsize),
    json::field("n_rows", &B::n_rows, json::kUsize),
    json::field("is_categorical", &B::is_categorical, kByteFlagList),
    json::field("feature_has_missing", &B::feature_has_missing, kByteFlagList),
    json::field("feature_non_missing_count", &B::feature_non_missing_count,
                json::list_of(json::kU32)),
    json::field("non_missing_offsets", &B::non_missing_offsets, json::list_of(json::kUsize)),
    json::field("non_missing_row_indices", &B::non_missing_row_indices, json::list_of(json::kU32)),
    json::field("non_missing_bin_values", &B::non_missing_bin_values, json::list_of(json::kU16)),
    json::field("cll_hash_bins", &B::cll_hash_bins,
                json::list_into<FillLaterVector<uint16_t>>(json::kU16)),
    json::field("cll_is_categorical", &B::cll_is_categorical, kByteFlagList),
    json::field("cll_n_bins", &B::cll_n_bins, json::list_of(json::kUsize)),
    json::field("n_raw_features", &B::n_raw_features, json::kUsize),
    json::field("virtual_first_id", &B::virtual_first_id, json::kUsize),
    json::field("virtual_defs", &B::virtual_defs, json::list_of(json::kVirtualFeatureDef)),
    json::field("split_pessimism", &B::split_pessimism, json::kF64),
    json::field("cat_prototype_bins", &B::cat_prototype_bins, json::kUsize),
    json::field("cat_audit_strength", &B::cat_audit_strength, json::kF64),
    json::field("split_contrast_penalty", &B::split_contrast_penalty, json::kF64),
    json::field("signal_gate", &B::signal_gate, json::kF64).or_default());

// ---- The model record: one table entry per field of ORVANE_MODEL_FIELDS ----

template <class>
struct MemberOf;
// Splits a pointer-to-member type: for `double OrvaneModel::*` it yields `double`. The primary
// template has no definition, so using it with anything but a member pointer fails to compile.
template <class C, class M>
struct MemberOf<M C::*> {
  using Type = M;
};

// Tells whether two member pointers name the same member, including pointers to members of
// different types.
template <auto A, auto B2>
constexpr bool same_member() {
  // Pointers to members of unrelated types cannot be compared with ==, so the types are compared
  // first and the comparison is discarded at compile time when they differ.
  if constexpr (std::is_same_v<decltype(A), decltype(B2)>) {
    return A == B2;
  } else {
    return false;
  }
}

// The file kind of a model field, by its C++ type. Two u64 fields are named "u64" rather than
// "usize" in messages (`seed`, and the row bitsets of `tree_in_sample`).
template <auto Member>
constexpr auto model_field_kind() {
  using M = typename MemberOf<decltype(Member)>::Type;
  // The tests by member must stay ahead of the tests by type. `seed` is a u64 field and would
  // otherwise be caught by the uint64_t branch below and get kUsize.
  if constexpr (same_member<Member, &OrvaneModel::seed>()) {
    return json::kU64;
  } else if constexpr (same_member<Member, &OrvaneModel::tree_in_sample>()) {
    return json::list_of(json::list_of(json::kU64));
  } else if constexpr (std::is_same_v<M, double>) {
    return json::kF64;
  } else if constexpr (std::is_same_v<M, uint64_t>) {
    return json::kUsize;
  } else if constexpr (std::is_same_v<M, uint8_t>) {
    return json::kU8;
  } else if constexpr (std::is_same_v<M, bool>) {
    return json::kBool;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return json::kString;
  } else if constexpr (std::is_same_v<M, std::vector<double>>) {
    return json::list_of(json::kF64);
  } else if constexpr (std::is_same_v<M, std::vector<bool>>) {
    return json::list_of(json::kBool);
  } else if constexpr (std::is_same_v<M, std::vector<int8_t>>) {
    return json::list_of(json::kI8);
  } else if constexpr (std::is_same_v<M, std::vector<uint32_t>>) {
    return json::list_of(json::kU32);
  } else if constexpr (std::is_same_v<M, U64List>) {
    return json::list_of(json::kUsize);
  } else if constexpr (std::is_same_v<M, U64ListList>) {
    return json::list_of(json::list_of(json::kUsize));
  } else if constexpr (std::is_same_v<M, F64ListList>) {
    return json::list_of(json::list_of(json::kF64));
  } else if constexpr (std::is_same_v<M, FeaturePairList>) {
    return json::list_of(json::pair_of(json::kUsize));
  } else if constexpr (std::is_same_v<M, FeatureTripleList>) {
    return json::list_of(json::triple_of(json::kUsize));
  } else if constexpr (std::is_same_v<M, CtrMapList>) {
    return json::list_of(json::sorted_map_of<CtrMap>(json::kF64));
  } else if constexpr (std::is_same_v<M, CfeTableList>) {
    // Each map entry holds a pair, a number followed by a list of numbers; the outer list has one
    // map per table.
    return json::list_of(
        json::sorted_map_of<CfeTable>(json::tuple_of<std::pair<double, std::vector<double>>>(
            json::kF64, json::list_of(json::kF64))));
  } else if constexpr (std::is_same_v<M, TreeList>) {
    return json::list_of(json::kDecisionTree);
  } else if constexpr (std::is_same_v<M, BinnedSlot>) {
    // The optional training matrix of the model: `null` when absent.
    return json::optional_into<BinnedSlot>(json::kBinnedData);
  } else if constexpr (std::is_same_v<M, VerticalPrior>) {
    return json::kVerticalPrior;
  } else {
    // A model field of a new type stops the build here. Adding a branch above gives it a file
    // kind, and the codec array then picks it up without further changes.
    static_assert(sizeof(M) == 0, "model field of a type without a file kind");
  }
}

// Keeps the kind as a static constant, so the lambdas in model_field_codec can reach it by type
// alone. They need no captures, which is what allows their conversion to plain function pointers.
template <auto Member>
struct ModelFieldKind {
  static constexpr auto kind = model_field_kind<Member>();
};

// The value of an absent field: that of its kind (zero, false, empty, none), except the two
// switches whose absence means on.
template <auto Member>
void set_model_field_default(OrvaneModel& m) {
  using M = typename MemberOf<decltype(Member)>::Type;
  // Must be `if constexpr`: the function is instantiated for each model field, and assigning
  // `true` would not compile for fields such as lists of lists.
  if constexpr (same_member<Member, &OrvaneModel::cfe_counter>() ||
                same_member<Member, &OrvaneModel::cfe_aggmax>()) {
    m.*Member = true;
  } else {
    // Overwrites whatever the field held before, so reading into a used model leaves no old value
    // behind. M{} is the empty value of the type; the `value` argument that ORVANE_MODEL_FIELDS
    // gives for a field is not consulted.
    m.*Member = M{};
  }
}

// The operations of one model field with its type erased. The fields have many C++ types, yet
// these signatures are the same for all of them, so a field can be picked by a run-time index.
struct ModelFieldCodec {
  void (*write)(JsonOutput& w, const OrvaneModel& m);
  bool (*read)(JsonCursor& r, OrvaneModel& m);
  void (*set_default)(OrvaneModel& m);
};

// Builds the entry for one member. The member is a template argument, so each instantiation yields
// its own three functions and the entry carries no other data.
template <auto Member>
constexpr ModelFieldCodec model_field_codec() {
  return {
      [](JsonOutput& w, const OrvaneModel& m) { ModelFieldKind<Member>::kind.write(w, m.*Member); },
      [](JsonCursor& r, OrvaneModel& m) { return ModelFieldKind<Member>::kind.read(r, m.*Member); },
      &set_model_field_default<Member>};
}

// Each field expands to +1, so the sum below becomes 0 +1 +1 ... with one term per field.
#define ORVANE_COUNT_OPTION(name) +1
#define ORVANE_COUNT_VALUE(name, type, value) +1
constexpr std::size_t kModelFieldCount =
    0 ORVANE_MODEL_FIELDS(ORVANE_COUNT_OPTION, ORVANE_COUNT_VALUE, ORVANE_COUNT_VALUE);
#undef ORVANE_COUNT_OPTION
#undef ORVANE_COUNT_VALUE
// Guards the hand-counted positions in model_field_absent. Adding or removing a field shifts those
// after it, so the positions there must be revised together with this number. Swapping two fields
// leaves the count at 230 and passes, so the positions need checking by hand in that case.
static_assert(kModelFieldCount == 230);

#define ORVANE_CODEC_OPTION(name) model_field_codec<&OrvaneModel::name>(),
#define ORVANE_CODEC_VALUE(name, type, value) model_field_codec<&OrvaneModel::name>(),
// Expanded from the same list as kModelFieldSpecs, so entry i of both arrays concerns the same
// field. The reader and the writer rely on this.
constexpr std::array<ModelFieldCodec, kModelFieldCount> kModelFieldCodecs = {
    ORVANE_MODEL_FIELDS(ORVANE_CODEC_OPTION, ORVANE_CODEC_VALUE, ORVANE_CODEC_VALUE)};
#undef ORVANE_CODEC_OPTION
#undef ORVANE_CODEC_VALUE

// What an absent field does, by position: the fields that older files may lack take their
// default; `binned` may be left out of the object form only (an array must place it, if only
// as null, before the fields after it).
constexpr JsonAbsent model_field_absent(std::size_t i) {
  // Positions count from 0 in the order of ORVANE_MODEL_FIELDS, and ranges include both ends: 56
  // and 79 take the default, while 55 and 80 are required. In all, 38 positions are defaulted, 218
  // has its own rule and the other 191 are required.
  const bool defaulted = i == 5 || i == 6 || i == 7 || i == 22 || i == 34 || (i >= 56 && i <= 79) ||
                         i == 84 || i == 85 || i == 96 || (i >= 125 && i <= 129) || i == 170;
  if (defaulted) return JsonAbsent::kDefault;
  if (i == 218) return JsonAbsent::kDefaultInObjectOnly;
  return JsonAbsent::kRequired;
}

// Runs at compile time and fills one entry per field, with `i` counting up in step with the
// expansion of the field list.
constexpr std::array<JsonFieldSpec, kModelFieldCount> make_model_specs() {
  std::array<JsonFieldSpec, kModelFieldCount> specs{};
  std::size_t i = 0;
// The comma operator finishes the assignment before `i` grows, so the slot and the absence rule
// use the same position. The key is the member's name, so renaming a model member changes the file
// format.
#define ORVANE_SPEC_OPTION(name) specs[i] = {#name, model_field_absent(i)}, ++i;
#define ORVANE_SPEC_VALUE(name, type, value) specs[i] = {#name, model_field_absent(i)}, ++i;
  ORVANE_MODEL_FIELDS(ORVANE_SPEC_OPTION, ORVANE_SPEC_VALUE, ORVANE_SPEC_VALUE)
#undef ORVANE_SPEC_OPTION
#undef ORVANE_SPEC_VALUE
  return specs;
}
constexpr std::array<JsonFieldSpec, kModelFieldCount> kModelFieldSpecs = make_model_specs();

// The version is only decoded here and not compared with anything, so a record with another number
// can still be read if its model has the expected shape. Rejecting it is up to the caller.
const auto kModelSnapshotTable = json::record_of<ModelSnapshot>(
    "struct ModelSnapshot",
    json::field("format_version", &ModelSnapshot::format_version, json::kU32),
    json::field("model", &ModelSnapshot::model, json::kOrvaneModel));

}  // namespace

namespace json {

// These methods are defined here because the tables are local to this file. Other records can nest
// a CatLookup through its kind without seeing the table.
void CatLookupKind::write(JsonOutput& w, const CatLookup& v) const { kCatLookupTable.write(w, v); }
bool CatLookupKind::read(JsonCursor& r, CatLookup& v) const { return kCatLookupTable.read(r, v); }

void DecisionTreeKind::write(JsonOutput& w, const DecisionTree& v) const {
  kDecisionTreeTable.write(w, v);
}
bool DecisionTreeKind::read(JsonCursor& r, DecisionTree& v) const {
  return kDecisionTreeTable.read(r, v);
}

void VerticalPriorKind::write(JsonOutput& w, const VerticalPrior& v) const {
  kVerticalPriorTable.write(w, v);
}
bool VerticalPriorKind::read(JsonCursor& r, VerticalPrior& v) const {
  return kVerticalPriorTable.read(r, v);
}

void VirtualFeatureDefKind::write(JsonOutput& w, const VirtualFeatureDef& v) const {
  // Only the `kind` member, the tagged union, is handed to the table, so the definition appears in
  // the file as the bare variant with no record around it.
  kVirtualFeatureKinds.write(w, v.kind);
}
bool VirtualFeatureDefKind::read(JsonCursor& r, VirtualFeatureDef& v) const {
  return kVirtualFeatureKinds.read(r, v.kind);
}

void BinnedDataKind::write(JsonOutput& w, const BinnedData& v) const {
  kBinnedDataTable.write(w, v);
}
bool BinnedDataKind::read(JsonCursor& r, BinnedData& v) const {
  // The row-major copy is never stored: a matrix read from a file starts without it.
  release_row_major_bins(v);
  // Runs after the release above, so even a read that fails partway cannot leave an old row-major
  // copy beside newly read bins.
  return kBinnedDataTable.read(r, v);
}

void OrvaneModelKind::write(JsonOutput& w, const OrvaneModel& v) const { write_model_json(w, v); }
bool OrvaneModelKind::read(JsonCursor& r, OrvaneModel& v) const {
  // read_json_record works with positions in kModelFieldSpecs and calls back with them: the first
  // callback reads field i, the second gives field i its default. Values go straight into `v`, so
  // after a failure it may hold a mix of old and new fields and should be discarded.
  return read_json_record(
      r, JsonRecordShape{"struct OrvaneModel", kModelFieldSpecs},
      [&](JsonCursor& reader, std::size_t i) { return kModelFieldCodecs[i].read(reader, v); },
      [&](std::size_t i) { kModelFieldCodecs[i].set_default(v); });
}

void ModelSnapshotKind::write(JsonOutput& w, const ModelSnapshot& v) const {
  kModelSnapshotTable.write(w, v);
}
bool ModelSnapshotKind::read(JsonCursor& r, ModelSnapshot& v) const {
  return kModelSnapshotTable.read(r, v);
}

}  // namespace json

// The span refers to a constant array with static storage, so it stays valid for the whole run.
// Its positions are those of ORVANE_MODEL_FIELDS.
std::span<const JsonFieldSpec> model_field_specs() { return kModelFieldSpecs; }

// Writes all fields in list order, including those that a reader could fill in by default. If
// `nan_field` is given, it receives the key of the first field that contained a NaN. The caller
// must pass it empty, since a string that already has content is left alone.
void write_model_json(JsonOutput& w, const OrvaneModel& model, std::string* nan_field) {
  begin_object(w);
  for (std::size_t i = 0; i < kModelFieldCount; ++i) {
    // The counter belongs to the output and may already be above zero, so the field is judged by
    // the change. If it goes from 2 to 5 while the field is written, that field added three NaNs.
    const std::size_t nan_before = w.nan_count;
    write_key(w, kModelFieldSpecs[i].name);
    kModelFieldCodecs[i].write(w, model);
    // The emptiness test keeps the first name when later fields also hold NaNs. Writing goes on
    // regardless, so the object is completed and the caller decides what to do with the text.
    if (nan_field != nullptr && nan_field->empty() && w.nan_count != nan_before) {
      *nan_field = kModelFieldSpecs[i].name;
    }
  }
  end_object(w);
}

}  // namespace orvane
