// Value types of the fitted categorical encodings that the model record owns.
//
// PLACEHOLDER: the feature-engineering layer owns these tables and may replace the aliases
// (for example by a hash map with a per-process random key); the model record only needs
// their names and shapes. Model files write their entries in ascending key order, so the
// iteration order of whatever map is used never reaches a file.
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
