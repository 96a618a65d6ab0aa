/*
 * Reads JSON records and tagged unions whose shape is given at run time, passing each value to a
 * callback by its index in the field or variant table. read_json_record consumes the opening
 * bracket and hands over to the object or the array reader, which call the visitor for present
 * fields and then for defaults. read_json_tagged_union matches the single key to a variant before
 * its payload is read. A false return ends the read at once, and nothing already stored through
 * the callbacks is undone.
 */
#include "persist/json_codec.h"

namespace orvane {
namespace {

// The largest size_t, which no table index can reach.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Which fields an object has given so far: on the stack for any record of the model file, on
// the heap beyond.
class FieldFlags {
 public:
  explicit FieldFlags(std::size_t n) {
    // Four inline words cover 256 fields. A record of 300 needs (300 + 63) / 64 = 5 words and goes
    // to the heap.
    if (n > kInline * 64) {
      heap_.assign((n + 63) / 64, 0);
      words_ = heap_.data();
    }
  }
  bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }

 private:
  static constexpr std::size_t kInline = 4;
  uint64_t inline_[kInline] = {};
  std::vector<uint64_t> heap_;
  // Points into this object or its heap_, so a FieldFlags must not be copied: the copy would keep
  // using the source's words.
  uint64_t* words_ = inline_;
};

// Fields are usually met in declaration order, so the one after the last field found is tried
// first; a full scan finds the rest.
std::size_t find_field(std::span<const JsonFieldSpec> fields, std::string_view key,
                       std::size_t hint) {
  // After the last field the hint equals fields.size(), hence the bounds test before the lookup.
  if (hint < fields.size() && fields[hint].name == key) return hint;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return i;
  }
  return kNotFound;
}

std::string length_text(const JsonRecordShape& shape) {
  const std::size_t n = shape.fields.size();
  return std::string(shape.name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

bool read_object_form(JsonCursor& r, const JsonRecordShape& shape, const JsonRecordVisitor& v) {
  const std::size_t n = shape.fields.size();
  FieldFlags seen(n);
  std::size_t hint = 0;
  for (bool first = true;; first = false) {
    const JsonStep step = next_in_object(r, first);
    if (step == JsonStep::kError) return false;
    if (step == JsonStep::kEnd) break;
    std::string_view key;
    if (!read_key(r, key)) return false;
    const std::size_t i = find_field(shape.fields, key, hint);
    if (i == kNotFound) {
      // The value still has to be consumed to reach the next key. The hint stays as it was, so an
      // unknown key between two known ones does not cost a full scan.
      if (!read_colon(r) || !skip_value(r)) return false;
      continue;
    }
    // Tested before the second value is read, so it never reaches the visitor and cannot overwrite
    // the first.
    if (seen.test(i)) {
      return fail_at(r, r.cur - 1, "duplicate field `" + std::string(shape.fields[i].name) + "`");
    }
    if (!read_colon(r)) return false;
    seen.set(i);
    if (!v.read_field(v.context, r, i)) return false;
    hint = i + 1;
  }
  const char* close = r.cur - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (seen.test(i)) continue;
    // Only kRequired fails here; kDefaultInObjectOnly takes its default just as kDefault does.
    // Fields ahead of the first missing required one have already been given theirs.
    if (shape.fields[i].absent == JsonAbsent::kRequired) {
      return fail_at(r, close, "missing field `" + std::string(shape.fields[i].name) + "`");
    }
    v.set_default(v.context, i);
  }
  return true;
}

bool read_array_form(JsonCursor& r, const JsonRecordShape& shape, const JsonRecordVisitor& v) {
  const std::size_t n = shape.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const JsonStep step = next_in_array(r, i == 0);
    if (step == JsonStep::kError) return false;
    if (step == JsonStep::kItem) {
      if (!v.read_field(v.context, r, i)) return false;
      continue;
    }
    // The array ended early: the missing fields take their defaults; the first one without
    // a default is reported by its position.
    const char* close = r.cur - 1;
    for (std::size_t j = i; j < n; ++j) {
      // Stricter than the object form: kDefaultInObjectOnly fails too. The length reported is the
      // failing field's index, not the number of elements present: with three fields, one element
      // given, the second defaulted and the third required, the message says "invalid length 2".
      if (shape.fields[j].absent != JsonAbsent::kDefault) {
        return fail_at(r, close,
                       "invalid length " + std::to_string(j) + ", expected " + length_text(shape));
      }
      v.set_default(v.context, j);
    }
    return true;
  }
  // Every field has been read, so the next step must be the end. With no fields this is the first
  // step in the array, which is why n == 0 is passed as the first flag.
  const JsonStep step = next_in_array(r, n == 0);
  if (step == JsonStep::kItem) return fail_at(r, r.cur, "trailing characters");
  return step == JsonStep::kEnd;
}

std::size_t find_variant(std::span<const JsonVariantSpec> variants, std::string_view name) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name == name) return i;
  }
  return kNotFound;
}

// A name read from the file, shown with the file's own string escapes but without quotes.
std::string shown_name(std::string_view name) {
  std::string quoted;
  append_json_string(quoted, name);
  return quoted.substr(1, quoted.size() - 2);
}

bool fail_unknown_variant(JsonCursor& r, std::string_view name,
                          std::span<const JsonVariantSpec> variants) {
  std::string message = "unknown variant `" + shown_name(name) + "`, expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) message += ", ";
    message += '`';
    message += variants[i].name;
    message += '`';
  }
  return fail_at(r, r.cur - 1, message);
}

}  // namespace

bool read_json_record(JsonCursor& r, const JsonRecordShape& shape, const JsonRecordVisitor& v) {
  skip_ws(r);
  // The bracket is only looked at here, so any other value, or the end of the text, reaches
  // fail_invalid_type with the cursor unmoved.
  if (r.cur < r.end && (*r.cur == '{' || *r.cur == '[')) {
    const bool object = *r.cur == '{';
    if (!enter_json_level(r, r.cur)) return false;
    ++r.cur;
    return object ? read_object_form(r, shape, v) : read_array_form(r, shape, v);
  }
  return fail_invalid_type(r, shape.name);
}

bool read_json_tagged_union(JsonCursor& r, std::span<const JsonVariantSpec> variants, void* context,
                            bool (*read_payload)(void* context, JsonCursor& r, std::size_t index)) {
  skip_ws(r);
  if (r.cur == r.end) return fail_eof(r, "EOF while parsing a value");
  if (*r.cur == '"') {
    // A bare name would be a variant without payload, which no variant is.
    std::string_view name;
    if (!scan_string(r, name)) return false;
    // The name is looked up first, so an unknown one gets the list of variants rather than the
    // complaint about its form.
    const std::size_t i = find_variant(variants, name);
    if (i == kNotFound) return fail_unknown_variant(r, name, variants);
    return fail_at(r, r.cur - 1,
                   variants[i].has_fields ? "invalid type: unit variant, expected struct variant"
                                          : "invalid type: unit variant, expected newtype variant");
  }
  if (*r.cur != '{') return fail_at(r, r.cur, "expected value");
  if (!enter_json_level(r, r.cur)) return false;
  ++r.cur;
  skip_ws(r);
  if (r.cur == r.end) return fail_eof(r, "EOF while parsing an object");
  if (*r.cur == '}') return fail_at(r, r.cur, "expected value");
  if (*r.cur != '"') return fail_at(r, r.cur, "key must be a string");
  std::string_view name;
  if (!scan_string(r, name)) return false;
  // The payload's type depends on the variant, so the name must be resolved before anything after
  // the colon is read.
  const std::size_t i = find_variant(variants, name);
  if (i == kNotFound) return fail_unknown_variant(r, name, variants);
  if (!read_colon(r)) return false;
  if (!read_payload(context, r, i)) return false;
  // The object holds the one entry: its level ends with the payload, and only `}` may follow.
  --r.depth;
  skip_ws(r);
  if (r.cur == r.end) return fail_eof(r, "EOF while parsing an object");
  // A second entry is refused here: in {"A":1,"B":2}, with A a known variant, the cursor stands on
  // the comma after the payload and the read fails with "expected value".
  if (*r.cur != '}') return fail_at(r, r.cur, "expected value");
  ++r.cur;
  return true;
}

}  // namespace orvane
