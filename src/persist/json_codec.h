// Declarative JSON codecs for the model file's records.
//
// A *kind* describes how one C++ value is written and read: it has a `Value` type, a
// `write(JsonOutput&, const Value&)` and a `read(JsonCursor&, Value&)` returning false after the
// reader recorded its error. Kinds compose, so a record codec is one table that serves both
// directions:
//
//   struct Leaf { uint32_t feature; std::vector<double> values; bool is_numeric; };
//   inline const auto kLeafJson = json::record_of<Leaf>(
//       "struct Leaf",
//       json::field("feature", &Leaf::feature, json::kU32),
//       json::field("values", &Leaf::values, json::list_of(json::kF64)),
//       json::field("is_numeric", &Leaf::is_numeric, json::kBool).or_default());
//   std::string text = json::write_json(kLeafJson, leaf);
//   Status s = json::read_json(text, kLeafJson, leaf);
//
// Records are written as objects with every field in table order and read as objects (any key
// order, unknown keys skipped, duplicates refused, defaults for absent fields that have one) or
// as arrays of the fields in table order. Kinds cover the model file's value kinds: the
// integers (named in messages "u8", "u16", "u32", "u64", "usize", "i8", "i64"), f64 and f32,
// bool, string, list, pair and triple (any fixed-size tuple), optional, maps from i64, records
// and tagged unions. Where a record's shape is only known at run time (a table of options), the
// record engine read_json_record takes the field list and a visitor instead of a kind table.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "persist/json_reader.h"
#include "persist/json_writer.h"
#include "platform/status.h"

namespace orvane {

// ---- The record and tagged-union engines (shape given at run time) ----

// What an absent field does: fail, take its default, or take it only in the object form (in
// the array form a missing element without a default is "invalid length").
enum class JsonAbsent : uint8_t { kRequired, kDefault, kDefaultInObjectOnly };

struct JsonFieldSpec {
  std::string_view name;
  JsonAbsent absent = JsonAbsent::kRequired;
};

struct JsonRecordShape {
  // The record's name text in messages, e.g. "struct DecisionTree"; the element-count text
  // is this text followed by " with N elements".
  std::string_view name;
  std::span<const JsonFieldSpec> fields;
};

struct JsonRecordVisitor {
  void* context;
  // Reads the value of field `index` at the reader's position.
  bool (*read_field)(void* context, JsonCursor& r, std::size_t index);
  // Gives absent field `index` its default.
  void (*set_default)(void* context, std::size_t index);
};

// Reads one record in object or array form; each field is read at most once and every field
// is either read or defaulted when this returns true.
bool read_json_record(JsonCursor& r, const JsonRecordShape& shape, const JsonRecordVisitor& v);

template <class ReadField, class SetDefault>
bool read_json_record(JsonCursor& r, const JsonRecordShape& shape, ReadField&& read_field,
                      SetDefault&& set_default) {
  struct Context {
    ReadField& read;
    SetDefault& set;
  } context{read_field, set_default};
  const JsonRecordVisitor visitor{&context,
                                  [](void* c, JsonCursor& reader, std::size_t i) -> bool {
                                    return static_cast<Context*>(c)->read(reader, i);
                                  },
                                  [](void* c, std::size_t i) { static_cast<Context*>(c)->set(i); }};
  return read_json_record(r, shape, visitor);
}

struct JsonVariantSpec {
  std::string_view name;
  // A struct variant carries named fields (its payload is a record); otherwise it is a newtype
  // variant whose payload is one value.
  bool has_fields = false;
};

// Reads a tagged union: an object with exactly one key, the variant's name, whose value is the
// payload (read by read_payload(context, r, index) at the reader's position). A bare string
// naming a variant is refused as a unit variant.
bool read_json_tagged_union(JsonCursor& r, std::span<const JsonVariantSpec> variants, void* context,
                            bool (*read_payload)(void* context, JsonCursor& r, std::size_t index));

template <class ReadPayload>
bool read_json_tagged_union(JsonCursor& r, std::span<const JsonVariantSpec> variants,
                            ReadPayload&& read_payload) {
  using Payload = std::remove_reference_t<ReadPayload>;
  return read_json_tagged_union(r, variants,
                                const_cast<void*>(static_cast<const void*>(&read_payload)),
                                [](void* c, JsonCursor& reader, std::size_t i) -> bool {
                                  return (*static_cast<Payload*>(c))(reader, i);
                                });
}

// Reads an array of exactly n elements, element i by read_element(r, i). A shorter array is
// "invalid length <elements present>, expected <length_text>", a longer one
// "trailing characters", another value "invalid type: ..., expected <type_text>".
template <class ReadElement>
bool read_json_fixed_array(JsonCursor& r, std::size_t n, std::string_view type_text,
                           std::string_view length_text, ReadElement&& read_element) {
  if (!begin_array(r, type_text)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const JsonStep step = next_in_array(r, i == 0);
    if (step == JsonStep::kError) return false;
    if (step == JsonStep::kEnd) {
      return fail_at(
          r, r.cur - 1,
          "invalid length " + std::to_string(i) + ", expected " + std::string(length_text));
    }
    if (!read_element(r, i)) return false;
  }
  const JsonStep step = next_in_array(r, n == 0);
  if (step == JsonStep::kItem) return fail_at(r, r.cur, "trailing characters");
  return step == JsonStep::kEnd;
}

namespace json {

// ---- Scalar kinds ----

template <class T>
struct UnsignedKind {
  using Value = T;
  std::string_view name;
  void write(JsonOutput& w, T v) const { write_u64(w, static_cast<uint64_t>(v)); }
  bool read(JsonCursor& r, T& v) const {
    uint64_t x = 0;
    if (!read_unsigned(r, std::numeric_limits<T>::max(), name, x)) return false;
    v = static_cast<T>(x);
    return true;
  }
};

template <class T>
struct SignedKind {
  using Value = T;
  std::string_view name;
  void write(JsonOutput& w, T v) const { write_i64(w, static_cast<int64_t>(v)); }
  bool read(JsonCursor& r, T& v) const {
    int64_t x = 0;
    if (!read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name, x)) {
      return false;
    }
    v = static_cast<T>(x);
    return true;
  }
};

struct F64Kind {
  using Value = double;
  void write(JsonOutput& w, double v) const { write_f64(w, v); }
  bool read(JsonCursor& r, double& v) const { return read_f64(r, v); }
};

struct F32Kind {
  using Value = float;
  void write(JsonOutput& w, float v) const { write_f32(w, v); }
  bool read(JsonCursor& r, float& v) const { return read_f32(r, v); }
};

struct BoolKind {
  using Value = bool;
  void write(JsonOutput& w, bool v) const { write_bool(w, v); }
  bool read(JsonCursor& r, bool& v) const { return read_bool(r, v); }
};

struct StringKind {
  using Value = std::string;
  void write(JsonOutput& w, const std::string& v) const { write_string(w, v); }
  bool read(JsonCursor& r, std::string& v) const { return read_string(r, v); }
};

inline constexpr UnsignedKind<uint8_t> kU8{"u8"};
inline constexpr UnsignedKind<uint16_t> kU16{"u16"};
inline constexpr UnsignedKind<uint32_t> kU32{"u32"};
inline constexpr UnsignedKind<uint64_t> kU64{"u64"};
inline constexpr UnsignedKind<std::size_t> kUsize{"usize"};
inline constexpr SignedKind<int8_t> kI8{"i8"};
inline constexpr SignedKind<int64_t> kI64{"i64"};
inline constexpr F64Kind kF64{};
inline constexpr F32Kind kF32{};
inline constexpr BoolKind kBool{};
inline constexpr StringKind kString{};

// ---- Composite kinds ----

// A JSON array of any length into a std::vector (Vector: one of another allocator).
template <class K, class Vector = std::vector<typename K::Value>>
struct ListKind {
  using Value = Vector;
  K element;
  void write(JsonOutput& w, const Value& v) const {
    begin_array(w);
    for (const auto& e : v) element.write(w, e);
    end_array(w);
  }
  bool read(JsonCursor& r, Value& v) const {
    v.clear();
    if (!begin_array(r, "a sequence")) return false;
    for (bool first = true;; first = false) {
      const JsonStep step = next_in_array(r, first);
      if (step != JsonStep::kItem) return step == JsonStep::kEnd;
      // Through a local, so std::vector<bool> works like every other list.
      typename K::Value e{};
      if (!element.read(r, e)) return false;
      v.push_back(std::move(e));
    }
  }
};

template <class K>
constexpr ListKind<K> list_of(K element) {
  return {element};
}

// The same into a vector type of the caller's: list_into<FillLaterVector<uint16_t>>(kU16).
template <class Vector, class K>
constexpr ListKind<K, Vector> list_into(K element) {
  static_assert(std::is_same_v<typename Vector::value_type, typename K::Value>);
  return {element};
}

// `null` for an absent value, else the value itself (Optional: std::optional, or another holder
// with its has-value test, reset and emplace, such as OptionalBox).
template <class K, class Optional = std::optional<typename K::Value>>
struct OptionalKind {
  using Value = Optional;
  K element;
  void write(JsonOutput& w, const Value& v) const {
    if (v) {
      element.write(w, *v);
    } else {
      write_null(w);
    }
  }
  bool read(JsonCursor& r, Value& v) const {
    bool is_null = false;
    if (!read_null_if_present(r, is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    return element.read(r, v.emplace());
  }
};

template <class K>
constexpr OptionalKind<K> optional_of(K element) {
  return {element};
}

// The same into a holder type of the caller's: optional_into<BinnedSlot>(kBinnedData).
template <class Optional, class K>
constexpr OptionalKind<K, Optional> optional_into(K element) {
  return {element};
}

// "a tuple of size N" for small N.
template <std::size_t N>
struct TupleText {
  static_assert(N >= 1 && N <= 9);
  static constexpr char text[] = {'a',
                                  ' ',
                                  't',
                                  'u',
                                  'p',
                                  'l',
                                  'e',
                                  ' ',
                                  'o',
                                  'f',
                                  ' ',
                                  's',
                                  'i',
                                  'z',
                                  'e',
                                  ' ',
                                  static_cast<char>('0' + N),
                                  '\0'};
};

// A JSON array of exactly sizeof...(Ks) elements into a value whose parts std::get reaches
// (std::pair, std::tuple, std::array).
template <class V, class... Ks>
struct TupleKind {
  using Value = V;
  static constexpr std::size_t kSize = sizeof...(Ks);
  std::tuple<Ks...> parts;

  void write(JsonOutput& w, const V& v) const {
    begin_array(w);
    write_parts(w, v, std::index_sequence_for<Ks...>{});
    end_array(w);
  }
  bool read(JsonCursor& r, V& v) const {
    constexpr std::string_view text = TupleText<kSize>::text;
    return read_json_fixed_array(r, kSize, text, text, [&](JsonCursor& reader, std::size_t i) {
      return read_part(reader, v, i, std::index_sequence_for<Ks...>{});
    });
  }

 private:
  template <std::size_t... I>
  void write_parts(JsonOutput& w, const V& v, std::index_sequence<I...>) const {
    (std::get<I>(parts).write(w, std::get<I>(v)), ...);
  }
  template <std::size_t... I>
  bool read_part(JsonCursor& r, V& v, std::size_t i, std::index_sequence<I...>) const {
    bool ok = false;
    ((i == I ? (ok = std::get<I>(parts).read(r, std::get<I>(v)), true) : false) || ...);
    return ok;
  }
};

template <class V, class... Ks>
constexpr TupleKind<V, Ks...> tuple_of(Ks... parts) {
  return {{parts...}};
}

// Pairs and triples of one kind, as std::array.
template <class K>
constexpr auto pair_of(K k) {
  return tuple_of<std::array<typename K::Value, 2>>(k, k);
}
template <class K>
constexpr auto triple_of(K k) {
  return tuple_of<std::array<typename K::Value, 3>>(k, k, k);
}

// A map from i64: keys as quoted decimals; entries in the map's own iteration order; on
// reading, a repeated key's later entry replaces the earlier one. Map is any map type with
// int64_t keys, iteration over pairs and insert_or_assign.
template <class Map, class K>
struct MapKind {
  using Value = Map;
  K element;
  void write(JsonOutput& w, const Map& m) const {
    begin_object(w);
    for (const auto& [k, v] : m) {
      write_key_i64(w, k);
      element.write(w, v);
    }
    end_object(w);
  }
  bool read(JsonCursor& r, Map& m) const {
    m.clear();
    if (!begin_object(r, "a map")) return false;
    for (bool first = true;; first = false) {
      const JsonStep step = next_in_object(r, first);
      if (step != JsonStep::kItem) return step == JsonStep::kEnd;
      int64_t key = 0;
      if (!read_i64_key(r, key) || !read_colon(r)) return false;
      typename K::Value v{};
      if (!element.read(r, v)) return false;
      m.insert_or_assign(key, std::move(v));
    }
  }
};

template <class Map, class K>
constexpr MapKind<Map, K> map_of(K element) {
  return {element};
}

// As MapKind, but entries are written in ascending key order whatever the map's own order, so
// that a hash map (whose iteration order may differ between runs and processes) always gives
// the same text.
template <class Map, class K>
struct SortedMapKind {
  using Value = Map;
  MapKind<Map, K> map;
  void write(JsonOutput& w, const Map& m) const {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& entry : m) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    begin_object(w);
    for (const auto* entry : entries) {
      write_key_i64(w, entry->first);
      map.element.write(w, entry->second);
    }
    end_object(w);
  }
  bool read(JsonCursor& r, Map& m) const { return map.read(r, m); }
};

template <class Map, class K>
constexpr SortedMapKind<Map, K> sorted_map_of(K element) {
  return {{element}};
}

// A value stored as one of its members: a one-field struct written as that field's value
// (the payload of a newtype variant).
template <class T, class M, class K>
struct MemberKind {
  using Value = T;
  M T::*member;
  K kind;
  void write(JsonOutput& w, const T& v) const { kind.write(w, v.*member); }
  bool read(JsonCursor& r, T& v) const { return kind.read(r, v.*member); }
};

template <class T, class M, class K>
constexpr MemberKind<T, M, K> member_of(M T::*member, K kind) {
  static_assert(std::is_same_v<M, typename K::Value>, "member type and kind disagree");
  return {member, kind};
}

// ---- Records ----

struct NoDefault {
  template <class M>
  void apply(M&) const {}
};
struct ValueInitDefault {
  template <class M>
  void apply(M& m) const {
    m = M{};
  }
};
template <class D>
struct GivenDefault {
  D value;
  template <class M>
  void apply(M& m) const {
    m = value;
  }
};

template <class Rec, class M, class K, class D = NoDefault>
struct Field {
  std::string_view name;
  M Rec::*member;
  K kind;
  D fallback{};
  JsonAbsent absent = JsonAbsent::kRequired;

  void write(JsonOutput& w, const Rec& rec) const {
    write_key(w, name);
    kind.write(w, rec.*member);
  }
  bool read(JsonCursor& r, Rec& rec) const { return kind.read(r, rec.*member); }
  void set_default(Rec& rec) const { fallback.apply(rec.*member); }

  // Absent in either form: the value-initialised value (zero, false, empty).
  constexpr Field<Rec, M, K, ValueInitDefault> or_default() const {
    return {name, member, kind, {}, JsonAbsent::kDefault};
  }
  // Absent in either form: the given value.
  template <class D2>
  constexpr Field<Rec, M, K, GivenDefault<D2>> or_default(D2 value) const {
    return {name, member, kind, {value}, JsonAbsent::kDefault};
  }
  // Absent from an object: the value-initialised value; missing from the array form: an error.
  constexpr Field<Rec, M, K, ValueInitDefault> or_default_in_object_only() const {
    return {name, member, kind, {}, JsonAbsent::kDefaultInObjectOnly};
  }
};

template <class Rec, class M, class K>
constexpr Field<Rec, M, K> field(std::string_view name, M Rec::*member, K kind) {
  static_assert(std::is_same_v<M, typename K::Value>, "member type and kind disagree");
  return {name, member, kind};
}

template <class Rec, class... Fields>
struct RecordKind {
  using Value = Rec;
  static constexpr std::size_t kFieldCount = sizeof...(Fields);
  std::string_view name;
  std::tuple<Fields...> fields;
  std::array<JsonFieldSpec, kFieldCount> specs;

  void write(JsonOutput& w, const Rec& rec) const {
    begin_object(w);
    std::apply([&](const auto&... f) { (f.write(w, rec), ...); }, fields);
    end_object(w);
  }

  bool read(JsonCursor& r, Rec& rec) const {
    static constexpr auto readers = make_readers(std::index_sequence_for<Fields...>{});
    static constexpr auto defaulters = make_defaulters(std::index_sequence_for<Fields...>{});
    return read_json_record(
        r, JsonRecordShape{name, specs},
        [&](JsonCursor& reader, std::size_t i) { return readers[i](*this, reader, rec); },
        [&](std::size_t i) { defaulters[i](*this, rec); });
  }

 private:
  template <std::size_t... I>
  static constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<bool (*)(const RecordKind&, JsonCursor&, Rec&), kFieldCount>{
        +[](const RecordKind& k, JsonCursor& r, Rec& rec) {
          return std::get<I>(k.fields).read(r, rec);
        }...};
  }
  template <std::size_t... I>
  static constexpr auto make_defaulters(std::index_sequence<I...>) {
    return std::array<void (*)(const RecordKind&, Rec&), kFieldCount>{
        +[](const RecordKind& k, Rec& rec) { std::get<I>(k.fields).set_default(rec); }...};
  }
};

template <class Rec, class... Fields>
constexpr RecordKind<Rec, Fields...> record_of(std::string_view name, Fields... fields) {
  return {name, {fields...}, {JsonFieldSpec{fields.name, fields.absent}...}};
}

template <class K>
inline constexpr bool kIsRecordKind = false;
template <class Rec, class... Fields>
inline constexpr bool kIsRecordKind<RecordKind<Rec, Fields...>> = true;

// ---- Tagged unions over std::variant ----

// Alternative i of the variant is written and read under the name of case i. A case whose
// kind is a record is a struct variant; any other kind makes a newtype variant.
template <class K>
struct Case {
  std::string_view name;
  K kind;
};

template <class K>
constexpr Case<K> variant_case(std::string_view name, K kind) {
  return {name, kind};
}

template <class V, class... Ks>
struct VariantKind {
  using Value = V;
  static constexpr std::size_t kCount = sizeof...(Ks);
  static_assert(std::variant_size_v<V> == kCount, "one case per alternative");
  std::tuple<Case<Ks>...> cases;
  std::array<JsonVariantSpec, kCount> specs;

  void write(JsonOutput& w, const V& v) const {
    write_case(w, v, std::index_sequence_for<Ks...>{});
  }
  bool read(JsonCursor& r, V& v) const {
    static constexpr auto readers = make_readers(std::index_sequence_for<Ks...>{});
    return read_json_tagged_union(
        r, specs, [&](JsonCursor& reader, std::size_t i) { return readers[i](*this, reader, v); });
  }

 private:
  template <std::size_t... I>
  void write_case(JsonOutput& w, const V& v, std::index_sequence<I...>) const {
    ((v.index() == I ? (begin_object(w), write_key(w, std::get<I>(cases).name),
                        std::get<I>(cases).kind.write(w, std::get<I>(v)), end_object(w), true)
                     : false) ||
     ...);
  }
  template <std::size_t... I>
  static constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<bool (*)(const VariantKind&, JsonCursor&, V&), kCount>{
        +[](const VariantKind& k, JsonCursor& r, V& v) {
          std::variant_alternative_t<I, V> alt{};
          if (!std::get<I>(k.cases).kind.read(r, alt)) return false;
          v = std::move(alt);
          return true;
        }...};
  }
};

template <class V, class... Ks>
constexpr VariantKind<V, Ks...> variant_of(Case<Ks>... cases) {
  return {{cases...}, {JsonVariantSpec{cases.name, kIsRecordKind<Ks>}...}};
}

// ---- Whole documents ----

// The compact text of one value.
template <class K>
std::string write_json(const K& kind, const typename K::Value& v) {
  JsonOutput w;
  kind.write(w, v);
  return take_json_text(w);
}

// Reads one whole document holding a value of the kind; only whitespace may follow it. On
// failure the status carries the reader's message with its position and `out` may hold part
// of what was read.
template <class K>
Status read_json(std::string_view text, const K& kind, typename K::Value& out) {
  JsonCursor r(text);
  if (kind.read(r, out) && finish_json(r)) return Status::ok();
  return Status::runtime_error(std::move(r.error));
}

}  // namespace json
}  // namespace orvane
