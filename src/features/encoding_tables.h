// Value types of the fitted categorical encodings that the model record owns.
//
// The feature-engineering layer fills these tables; the model record needs only their names and
// shapes, so they are plain aliases that a map of another kind (for example one hashed with a
// per-process random key) can replace without touching the record. Model files write the
// entries in ascending key order, so the iteration order of the map never reaches a file.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane {

// Signed 64-bit category (or tuple) key to one value: ordered-CTR tables and the categorical
// offset maps of "binary" models.
using CtrMap = std::unordered_map<int64_t, double>;

// Key to (count, per-output values): the tables of the cat fold evidence encoding.
using CfeTable = std::unordered_map<int64_t, std::pair<double, std::vector<double>>>;

}  // namespace orvane
