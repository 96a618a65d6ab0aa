// The records of the model file and their codecs: trees with their lookup leaves, the vertical
// prior, the training BinnedData with its virtual feature definitions, the 230-field model
// record and the ModelSnapshot envelope.
//
// Every record is written as an object with all its fields in declaration order and read as an
// object (any key order, unknown keys skipped) or as an array of its fields (json_codec.h).
// Integer-keyed maps are written in ascending key order, so one model always gives one text.
// Reading checks JSON kinds and ranges only; relations between fields are the business of
// model_validation.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "features/vertical_prior.h"
#include "persist/json_codec.h"
#include "record/model.h"
#include "tree/binned_data.h"
#include "tree/decision_tree.h"
#include "tree/virtual_feature.h"

namespace orvane {

// The only version this build writes and reads.
inline constexpr uint32_t kModelFormatVersion = 1;

// The top-level record of a model file.
struct ModelSnapshot {
  uint32_t format_version = kModelFormatVersion;
  OrvaneModel model;
};

namespace json {

// Kinds (json_codec.h) of the model file's records; their tables live in model_records.cc.
#define ORVANE_RECORD_KIND(Kind, Type)                  \
  struct Kind {                                         \
    using Value = Type;                                 \
    void write(JsonOutput& w, const Type& value) const; \
    bool read(JsonCursor& r, Type& value) const;        \
  };
ORVANE_RECORD_KIND(CatLookupKind, CatLookup)
ORVANE_RECORD_KIND(DecisionTreeKind, DecisionTree)
ORVANE_RECORD_KIND(VerticalPriorKind, VerticalPrior)
ORVANE_RECORD_KIND(VirtualFeatureDefKind, VirtualFeatureDef)
ORVANE_RECORD_KIND(BinnedDataKind, BinnedData)
ORVANE_RECORD_KIND(OrvaneModelKind, OrvaneModel)
ORVANE_RECORD_KIND(ModelSnapshotKind, ModelSnapshot)
#undef ORVANE_RECORD_KIND

inline constexpr CatLookupKind kCatLookup{};
inline constexpr DecisionTreeKind kDecisionTree{};
inline constexpr VerticalPriorKind kVerticalPrior{};
inline constexpr VirtualFeatureDefKind kVirtualFeatureDef{};
inline constexpr BinnedDataKind kBinnedData{};
inline constexpr OrvaneModelKind kOrvaneModel{};
inline constexpr ModelSnapshotKind kModelSnapshot{};

}  // namespace json

// The model record's 230 fields in declaration order, each with what its absence means.
std::span<const JsonFieldSpec> model_field_specs();

// Appends the model record's object text to the writer. When `nan_field` is given it receives
// the name of the first field that holds a NaN (written `null`, which no float field reads
// back), or stays empty.
void write_model_json(JsonOutput& w, const OrvaneModel& model, std::string* nan_field = nullptr);

}  // namespace orvane
