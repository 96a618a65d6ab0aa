/*
 * Turns flagged categorical columns into numeric target statistics. Fitting scores each column by
 * how far its smoothed per-level label means improve on the overall mean, keeps the best and
 * encodes them; outside multiclass it then does the same for pairs, and for binary labels triples,
 * of the kept columns. The tables go into parallel vectors of the model, where position ties a
 * column to its prior and maps, so combinations can be scored only after the singles are stored.
 * Applying looks keys up in those tables and emits columns in the order the fit returned them:
 * singles, pairs, triples.
 */
#include "model/ordered_ctr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "features/ordered_ctr_stats.h"
#include "model/derived_columns.h"
#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/status.h"

namespace orvane {
namespace {

// Rates are held inside these bounds before a logarithm is taken, since log(p) at 0 or log(1 - p)
// at 1 would be minus infinity.
constexpr double kLow = 1e-6, kHigh = 0.999999;

double clamp_rate(double p) { return clamp_keep_nan(p, kLow, kHigh); }

// Keys grouped in order of first appearance, with per-group counts and sums accumulated in row
// order. Scores add up over the groups in this order, which does not depend on any hashing, so
// near-tied candidates rank alike in every process.
struct OrderedGroups {
  // Maps a key to its position in the three vectors below. Scoring loops walk those positions, not
  // this map, whose iteration order is unspecified.
  std::unordered_map<int64_t, uint32_t> index;
  std::vector<uint64_t> count;
  std::vector<double> sum;
  std::vector<double> base;  // pairs and triples: the sum of the members' mean values

  // Returns the position of the key's group, adding an empty group for a new key. The next
  // position is count.size() before the push, so the three vectors must grow together.
  std::size_t group(int64_t key) {
    auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(count.size()));
    if (fresh) {
      count.push_back(0);
      sum.push_back(0.0);
      base.push_back(0.0);
    }
    return it->second;
  }
  std::size_t size() const { return count.size(); }
};

// Binary log-likelihood of n rows with S positives at rate p.
double log_likelihood(double s_pos, double n, double p) {
  // Needs p strictly between 0 and 1: at p = 0 with no positives the first term would be 0 times
  // minus infinity, a NaN. Example: 3 positives of 4 rows at p = 0.5 give 4 log(0.5), about -2.77.
  return s_pos * std::log(p) + (n - s_pos) * std::log(1.0 - p);
}

struct Candidate {
  double score = 0.0;
  // A pair leaves the third position at 0, and it is not read for arity 2.
  std::array<std::size_t, 3> members{};  // positions in the kept single list (pairs, triples)
  uint64_t column = 0;                   // singles: the raw column
};

// Highest score first; equal scores keep generation order (scores are finite).
void rank(std::vector<Candidate>& c) {
  std::stable_sort(c.begin(), c.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

struct CtrSettings {
  uint64_t min_count = 1;         // a: least count of a key that counts in a score
  uint64_t min_rows_per_key = 5;  // b
  double smooth = 30.0;
  uint64_t top = 16;
  uint64_t passes = 1;
};

// Turns the model's options into usable limits. A minimum count of 0 becomes 1 per key and 5
// average rows per key; 3 gives 3 and 5; 8 gives 8 and 8.
CtrSettings ctr_settings(const OrvaneModel& m) {
  CtrSettings c;
  c.min_count = std::max<uint64_t>(m.ordered_ctr_min_count, 1);
  c.min_rows_per_key = std::max<uint64_t>(m.ordered_ctr_min_count, 5);
  // NaN is tested on its own because std::max would return it when it is the first argument. A
  // positive value keeps the denominators smooth + n above zero.
  c.smooth = std::isnan(m.ordered_ctr_smooth) ? 1e-12 : std::max(m.ordered_ctr_smooth, 1e-12);
  c.top = m.ordered_ctr_top_features;
  c.passes = std::max<uint64_t>(m.ordered_ctr_permutations, 1);
  return c;
}

std::vector<int64_t> column_keys(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                                 std::size_t j) {
  std::vector<int64_t> keys(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) keys[r] = level_key(x[r * n_cols + j]);
  return keys;
}

// A key absent from the table, such as a level not seen in training, gets the fallback.
double lookup(const CtrMap& map, int64_t key, double fallback) {
  const auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

// The single-column, pair and triple work of the tasks other than "multiclass".
class SingleOutputFit {
 public:
  SingleOutputFit(OrvaneModel& m, Task task, const TrainingRows& rows)
      : m_(m),
        x_(rows.x),
        y_(rows.y),
        n_rows_(rows.n_rows),
        n_cols_(rows.n_cols),
        c_(ctr_settings(m)),
        binary_(task == Task::kBinary) {}

  // Runs the whole fit in a fixed order: prior, single scores, single encodings, pairs, triples.
  // The later steps read what the earlier ones left in the model and in the members.
  std::vector<std::vector<double>> run() {
    // Negative zero is the exact identity of floating-point addition: starting from +0.0 would
    // turn a sum of only -0.0 labels into +0.0.
    double total = -0.0;
    for (std::size_t r = 0; r < n_rows_; ++r) total += y_[r];
    prior_ = total / static_cast<double>(n_rows_);
    m_.ordered_ctr_prior = prior_;
    // Only the logarithms use the clamped rate; the stored prior and the smoothing keep the plain
    // label mean.
    const double p0 = clamp_rate(prior_);
    l1_ = std::log(p0);
    l0_ = std::log(1.0 - p0);

    std::vector<Candidate> singles;
    for (std::size_t j = 0; j < n_cols_; ++j) {
      if (!flagged_categorical(m_.cat_features, j)) continue;
      if (const std::optional<double> g = single_score(j)) singles.push_back({*g, {}, j});
    }
    rank(singles);
    singles.resize(std::min<std::size_t>(singles.size(), c_.top));
    if (singles.empty()) return {};

    // One generator passes through the singles, pairs and triples in turn, so changing the order
    // or number of encodings can change later results under the same seed.
    Rng rng(m_.seed ^ 0xC7A5CE57ULL);
    for (const Candidate& c : singles) {
      const std::vector<int64_t> keys = column_keys(x_, n_rows_, n_cols_, c.column);
      OrderedCtrEncoding enc = encode(keys, rng);
      // The copy must come before the move on the next line. It stays behind because the residuals
      // of pairs and triples subtract these training values.
      value_columns_.push_back(enc.values);
      out_.push_back(std::move(enc.values));
      out_.push_back(std::move(enc.log_counts));
      // The priors, both maps and kept_ each gain one entry per column, so one position addresses
      // the same column in all of them; member_value relies on this.
      m_.ordered_ctr_priors.push_back(prior_);
      m_.ordered_ctr_maps.push_back(std::move(enc.value_map));
      m_.ordered_ctr_count_maps.push_back(std::move(enc.count_map));
      kept_.push_back(c.column);
    }
    // Copied rather than moved, because the combinations still translate positions through kept_.
    m_.ordered_ctr_features = kept_;

    // With a single kept column the loops inside yield no pair.
    fit_combinations(2, rng);
    if (kept_.size() > 2 && binary_) fit_combinations(3, rng);
    return std::move(out_);
  }

 private:
  OrderedCtrEncoding encode(std::span<const int64_t> keys, Rng& rng) const {
    return ordered_ctr_fold_stats(keys, y_, n_rows_, c_.passes, rng, prior_, c_.smooth);
  }

  // Score of one single column; none when it is no candidate.
  std::optional<double> single_score(std::size_t j) const {
    OrderedGroups g;
    for (std::size_t r = 0; r < n_rows_; ++r) {
      const std::size_t i = g.group(level_key(x_[r * n_cols_ + j]));
      g.count[i] += 1;
      g.sum[i] += y_[r];
    }
    // A column with one level cannot separate rows, so it is no candidate.
    if (g.size() < 2) return std::nullopt;
    double score = 0.0;
    uint64_t counted = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
      // Rare keys are left out of the score only; the later encoding still receives their rows.
      if (g.count[i] < c_.min_count) continue;
      const double n = static_cast<double>(g.count[i]), s = g.sum[i];
      // The prior weighs as much as `smooth` extra rows. With prior 0.2, smooth 30 and 10 rows
      // summing to 8, v = (6 + 8) / 40 = 0.35.
      const double v = (prior_ * c_.smooth + s) / (c_.smooth + n);
      if (binary_) {
        const double p = clamp_rate(v);
        // The gain in log-likelihood from using the key's own rate instead of the prior; the
        // second part is log_likelihood at the prior, with its logarithms cached.
        score += log_likelihood(s, n, p) - (l1_ * s + l0_ * (n - s));
      } else {
        const double d = v - prior_;
        // Squared shift from the prior, weighted by rows: v = 0.35 against 0.2 with 10 rows adds
        // 0.0225 x 10 = 0.225.
        score += d * (d * n);
      }
      counted += g.count[i];
    }
    return accepted(score, counted);
  }

  std::optional<double> accepted(double score, uint64_t counted) const {
    // The counted keys must cover at least twice the minimum count. The saturating product keeps a
    // huge option value from wrapping to a small threshold. The finite test also gives rank its
    // ordering guarantee, as NaN scores would break the comparison.
    if (counted >= saturating_mul(2, c_.min_count) && std::isfinite(score) && score > 0.0) {
      return score;
    }
    return std::nullopt;
  }

  // `pos` holds positions in kept_, not raw columns. The values enter the key in that order, which
  // the stored feature list repeats so that applying can rebuild the same key.
  int64_t combo_key(std::size_t r, const std::array<std::size_t, 3>& pos, std::size_t arity) const {
    const double* row = x_.data() + r * n_cols_;
    const double a = row[kept_[pos[0]]], b = row[kept_[pos[1]]];
    return arity == 2 ? pair_key(a, b) : triple_key(a, b, row[kept_[pos[2]]]);
  }

  std::vector<int64_t> combo_keys(const std::array<std::size_t, 3>& pos, std::size_t arity) const {
    std::vector<int64_t> keys(n_rows_);
    for (std::size_t r = 0; r < n_rows_; ++r) keys[r] = combo_key(r, pos, arity);
    return keys;
  }

  // Score of a pair or triple of kept singles (positions in the kept list); none when it is no
  // candidate. The keys are not kept: the few selected combinations compute theirs again.
  std::optional<double> combo_score(const std::array<std::size_t, 3>& pos,
                                    std::size_t arity) const {
    OrderedGroups g;
    // Remembers each row's group, so the second pass need not build the keys again. The first pass
    // only counts distinct keys, which lets a sparse combination be rejected before any member
    // lookup.
    std::vector<uint32_t> group_of(n_rows_);
    for (std::size_t r = 0; r < n_rows_; ++r) {
      group_of[r] = static_cast<uint32_t>(g.group(combo_key(r, pos, arity)));
    }
    const std::size_t d = g.size();
    // Requires enough rows per distinct key on average: 1000 rows over 250 keys give 4, below the
    // smallest limit of 5, so the combination is dropped.
    if (d < 2 || static_cast<double>(n_rows_) / static_cast<double>(d) <
                     static_cast<double>(c_.min_rows_per_key)) {
      return std::nullopt;
    }
    for (std::size_t r = 0; r < n_rows_; ++r) {
      const double* row = x_.data() + r * n_cols_;
      const std::size_t i = group_of[r];
      double base = 0.0;
      if (arity == 2) {
        const double va = member_value(pos[0], row), vb = member_value(pos[1], row);
        base = (va + vb) * 0.5;
      } else {
        const double va = member_value(pos[0], row), vb = member_value(pos[1], row),
                     vc = member_value(pos[2], row);
        base = ((va + vb) + vc) / 3.0;
      }
      g.count[i] += 1;
      g.sum[i] += y_[r];
      g.base[i] += base;
    }
    double score = 0.0;
    uint64_t counted = 0;
    for (std::size_t i = 0; i < d; ++i) {
      if (g.count[i] < c_.min_count) continue;
      const double n = static_cast<double>(g.count[i]), s = g.sum[i];
      const double v = (prior_ * c_.smooth + s) / (c_.smooth + n);
      // The group's mean of what its members predict on their own. Scoring against q instead of
      // the prior credits a combination only for what it adds beyond that average.
      const double q = g.base[i] / n;
      if (binary_ || arity == 3) {
        score += log_likelihood(s, n, clamp_rate(v)) - log_likelihood(s, n, clamp_rate(q));
      } else {
        // Example: v = 0.35 and q = 0.25 over 10 rows add 0.01 x 10 = 0.1.
        score += (v - q) * ((v - q) * n);
      }
      counted += g.count[i];
    }
    return accepted(score, counted);
  }

  // Reads the stored single table, so the singles' maps must be in the model before any
  // combination is scored.
  double member_value(std::size_t pos, const double* row) const {
    return lookup(m_.ordered_ctr_maps[pos], level_key(row[kept_[pos]]), prior_);
  }

  // Scores every combination of the given arity, then encodes the best ones and stores their
  // tables. Positions rise within a combination, so each set is tried once: 4 kept columns make 6
  // pairs or 4 triples. Positions follow score rank, so the raw columns need not ascend.
  void fit_combinations(std::size_t arity, Rng& rng) {
    const std::size_t k = kept_.size();
    std::vector<Candidate> cands;
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = i + 1; j < k; ++j) {
        if (arity == 2) {
          if (auto g = combo_score({i, j, 0}, 2)) cands.push_back({*g, {i, j, 0}, 0});
          continue;
        }
        for (std::size_t l = j + 1; l < k; ++l) {
          if (auto g = combo_score({i, j, l}, 3)) cands.push_back({*g, {i, j, l}, 0});
        }
      }
    }
    rank(cands);
    // The limit applies to pairs and triples separately, not to their total.
    cands.resize(std::min<std::size_t>(cands.size(), c_.top));
    for (const Candidate& c : cands) {
      const std::vector<int64_t> keys = combo_keys(c.members, arity);
      OrderedCtrEncoding enc = encode(keys, rng);
      // What the combination's value adds to the mean of its members' training values. It must be
      // computed before enc.values is moved out below.
      std::vector<double> residual(n_rows_);
      const std::vector<double>& ca = value_columns_[c.members[0]];
      const std::vector<double>& cb = value_columns_[c.members[1]];
      if (arity == 2) {
        for (std::size_t r = 0; r < n_rows_; ++r) {
          residual[r] = enc.values[r] - (ca[r] + cb[r]) / 2.0;
        }
        // Stores raw column numbers, in key order; sorting them here would make the applied keys
        // differ from the fitted ones.
        m_.ordered_ctr_pair_features.push_back({kept_[c.members[0]], kept_[c.members[1]]});
        m_.ordered_ctr_pair_maps.push_back(std::move(enc.value_map));
        m_.ordered_ctr_pair_count_maps.push_back(std::move(enc.count_map));
      } else {
        const std::vector<double>& cc = value_columns_[c.members[2]];
        for (std::size_t r = 0; r < n_rows_; ++r) {
          residual[r] = enc.values[r] - ((ca[r] + cb[r]) + cc[r]) / 3.0;
        }
        m_.ordered_ctr_triple_features.push_back(
            {kept_[c.members[0]], kept_[c.members[1]], kept_[c.members[2]]});
        m_.ordered_ctr_triple_maps.push_back(std::move(enc.value_map));
        m_.ordered_ctr_triple_count_maps.push_back(std::move(enc.count_map));
      }
      // Each combination gives three columns in this order, which apply_combinations has to match.
      out_.push_back(std::move(enc.values));
      out_.push_back(std::move(enc.log_counts));
      out_.push_back(std::move(residual));
    }
  }

  OrvaneModel& m_;
  std::span<const double> x_, y_;
  std::size_t n_rows_, n_cols_;
  CtrSettings c_;
  bool binary_;
  double prior_ = 0.0, l1_ = 0.0, l0_ = 0.0;
  std::vector<uint64_t> kept_;                      // raw columns of the kept singles
  std::vector<std::vector<double>> value_columns_;  // their training value columns
  std::vector<std::vector<double>> out_;
};

// A label's class: the label rounded (halves away from zero) when it is finite and not
// negative; none otherwise.
std::optional<double> usable_class(double label) {
  // Examples: 1.5 gives 2, 0.4 gives 0, and -0.2 gives none because the sign is tested before
  // rounding.
  if (!std::isfinite(label) || label < 0.0) return std::nullopt;
  return std::round(label);
}

// Fits one table per kept column and class, each against a 0/1 indicator of that class. No pairs
// or triples are made here.
std::vector<std::vector<double>> fit_multiclass(OrvaneModel& m, std::span<const double> x,
                                                std::span<const double> y, std::size_t n_rows,
                                                std::size_t n_cols) {
  const CtrSettings c = ctr_settings(m);
  // Stays at -1 when no label is usable, which ends the fit without tables.
  double top_label = -1.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (const auto u = usable_class(y[r])) top_label = std::max(top_label, *u);
  }
  if (top_label < 0.0) return {};
  // The class count behind a label the fit accepted is bounded by the fit's class limit.
  const std::size_t k = saturating_cast<std::size_t>(top_label) + 1;
  if (k < 2) return {};
  // Labels counting for a class: within 1e-6 of their class number.
  std::vector<int64_t> label_class(n_rows, -1);
  std::vector<double> class_count(k, 0.0);
  double counted = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const auto u = usable_class(y[r]);
    // The bound on the class protects the index into class_count. A label of 1.2 can raise the
    // class count through rounding but is not counted for class 1.
    if (!u || !(*u < static_cast<double>(k)) || !(std::fabs(y[r] - *u) <= 1e-6)) continue;
    label_class[r] = static_cast<int64_t>(*u);
    class_count[label_class[r]] += 1.0;
    counted += 1.0;
  }
  if (counted == 0.0) return {};
  std::vector<double> class_prior(k);
  // A class number that no label carries gets 1e-6 rather than 0, so its logarithm stays finite.
  for (std::size_t cl = 0; cl < k; ++cl) class_prior[cl] = clamp_rate(class_count[cl] / counted);
  // The general fallback is uniform over the classes; each table's own class prior goes into
  // ordered_ctr_priors.
  m.ordered_ctr_prior = 1.0 / static_cast<double>(k);

  std::vector<Candidate> cands;
  if (y.size() == n_rows) {
    for (std::size_t j = 0; j < n_cols; ++j) {
      if (!flagged_categorical(m.cat_features, j)) continue;
      OrderedGroups g;
      std::vector<double> per_class;  // k per group
      for (std::size_t r = 0; r < n_rows; ++r) {
        if (label_class[r] < 0) continue;
        const std::size_t i = g.group(level_key(x[r * n_cols + j]));
        // Class cl of group i sits at i * k + cl. Growing at the end keeps earlier counts in place
        // because k is fixed, and new groups start at zero.
        if (per_class.size() < g.size() * k) per_class.resize(g.size() * k, 0.0);
        g.count[i] += 1;
        per_class[i * k + static_cast<std::size_t>(label_class[r])] += 1.0;
      }
      if (g.size() < 2) continue;
      double score = 0.0;
      uint64_t total = 0;
      for (std::size_t i = 0; i < g.size(); ++i) {
        if (g.count[i] < c.min_count) continue;
        const double n = static_cast<double>(g.count[i]);
        double a = 0.0, cross = 0.0;
        for (std::size_t cl = 0; cl < k; ++cl) {
          const double nc = per_class[i * k + cl];
          // A class absent from the group would add zero to both sums.
          if (!(nc > 0.0)) continue;
          const double p0 = clamp_rate(class_prior[cl]);
          // With 8 of 10 rows in the class, p0 = 0.5 and smooth 30, the rate is (8 + 15) / 40 =
          // 0.575.
          const double p = clamp_rate((nc + c.smooth * p0) / (c.smooth + n));
          a -= nc * std::log(p0);
          cross -= nc * std::log(p);
        }
        // The drop in cross-entropy from class priors to the group's smoothed rates; positive when
        // the level tells something about the class.
        score += a - cross;
        total += g.count[i];
      }
      if (total >= saturating_mul(2, c.min_count) && std::isfinite(score) && score > 0.0) {
        cands.push_back({score, {}, j});
      }
    }
  }
  rank(cands);
  // The limit counts raw columns. Each one yields k tables and 2k output columns, so 16 columns
  // with 3 classes give 96.
  cands.resize(std::min<std::size_t>(cands.size(), c.top));
  if (cands.empty()) return {};

  Rng rng(m.seed ^ 0xC7A5CE57ULL);
  std::vector<std::vector<double>> out;
  std::vector<double> indicator(n_rows);
  for (const Candidate& cand : cands) {
    const std::vector<int64_t> keys = column_keys(x, n_rows, n_cols, cand.column);
    for (std::size_t cl = 0; cl < k; ++cl) {
      for (std::size_t r = 0; r < n_rows; ++r) {
        const auto u = usable_class(y[r]);
        // The buffer is shared by all encodings, so every row is rewritten for each class.
        indicator[r] = u && *u == static_cast<double>(cl) ? 1.0 : 0.0;
      }
      OrderedCtrEncoding enc =
          ordered_ctr_fold_stats(keys, indicator, n_rows, c.passes, rng, class_prior[cl], c.smooth);
      out.push_back(std::move(enc.values));
      out.push_back(std::move(enc.log_counts));
      // The same column is listed k times in a row, once per class. Applying goes by position,
      // which picks the matching class prior and maps.
      m.ordered_ctr_features.push_back(cand.column);
      m.ordered_ctr_priors.push_back(class_prior[cl]);
      m.ordered_ctr_maps.push_back(std::move(enc.value_map));
      m.ordered_ctr_count_maps.push_back(std::move(enc.count_map));
    }
  }
  return out;
}

std::optional<std::size_t> first_position(const std::vector<uint64_t>& list, uint64_t f) {
  const auto it = std::find(list.begin(), list.end(), f);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

// The applied single value of a pair's or triple's member: prior0 when the column has no
// single entry with a table.
double member_applied(const OrvaneModel& m, std::optional<std::size_t> pos, double v) {
  // A combination can name a column whose single entry or table is missing; the general prior then
  // stands in for that member.
  if (!pos || *pos >= m.ordered_ctr_maps.size()) return m.ordered_ctr_prior;
  return lookup(m.ordered_ctr_maps[*pos], level_key(v), m.ordered_ctr_prior);
}

// The stored tables of the pairs (N = 2) or triples (N = 3).
template <std::size_t N>
struct CombinationTables {
  // These are references into the model, so the model must outlive the struct.
  const std::vector<std::array<uint64_t, N>>& features;
  const std::vector<CtrMap>& maps;
  const std::vector<CtrMap>& count_maps;
};

// The overloads let the template pick the key function by arity; the value order must be the one
// used in fitting.
int64_t combination_key(const std::array<double, 2>& v) { return pair_key(v[0], v[1]); }
int64_t combination_key(const std::array<double, 3>& v) { return triple_key(v[0], v[1], v[2]); }

// The applied columns of each combination with a table whose columns the rows have: value, log
// count, and the residual against the mean of its members' applied single values.
template <std::size_t N>
void apply_combinations(const OrvaneModel& m, const CombinationTables<N>& tables,
                        std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                        std::vector<std::vector<double>>& out) {
  const double prior0 = m.ordered_ctr_prior;
  for (std::size_t k = 0; k < tables.features.size(); ++k) {
    const std::array<uint64_t, N>& f = tables.features[k];
    // A skipped combination adds no columns at all, so the output narrows when the rows lack one
    // of its raw columns.
    if (std::any_of(f.begin(), f.end(), [&](uint64_t c) { return c >= n_cols; }) ||
        k >= tables.maps.size()) {
      continue;
    }
    std::array<std::optional<std::size_t>, N> pos;
    // Resolved once per combination, since the search through the feature list does not depend on
    // the row.
    for (std::size_t i = 0; i < N; ++i) pos[i] = first_position(m.ordered_ctr_features, f[i]);
    const CtrMap* counts = k < tables.count_maps.size() ? &tables.count_maps[k] : nullptr;
    std::vector<double> value(n_rows), log_count(n_rows), residual(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      std::array<double, N> v;
      for (std::size_t i = 0; i < N; ++i) v[i] = x[r * n_cols + f[i]];
      const int64_t key = combination_key(v);
      // For an unseen combination the value is the prior while the members may still be known:
      // prior 0.2 with members 0.3 and 0.5 leaves a residual of 0.2 - 0.4 = -0.2.
      value[r] = lookup(tables.maps[k], key, prior0);
      log_count[r] = counts != nullptr ? lookup(*counts, key, 0.0) : 0.0;
      // Starts from the first member and adds left to right, the same order of additions as in the
      // fit's residual.
      double members = member_applied(m, pos[0], v[0]);
      for (std::size_t i = 1; i < N; ++i) members += member_applied(m, pos[i], v[i]);
      residual[r] = value[r] - members / static_cast<double>(N);
    }
    out.push_back(std::move(value));
    out.push_back(std::move(log_count));
    out.push_back(std::move(residual));
  }
}

}  // namespace

// Clears all tables together, because fitting appends to them and a leftover entry would shift the
// positions that link them.
void reset_ordered_ctr(OrvaneModel& m) {
  m.ordered_ctr_features.clear();
  m.ordered_ctr_priors.clear();
  m.ordered_ctr_maps.clear();
  m.ordered_ctr_count_maps.clear();
  m.ordered_ctr_pair_features.clear();
  m.ordered_ctr_pair_maps.clear();
  m.ordered_ctr_pair_count_maps.clear();
  m.ordered_ctr_triple_features.clear();
  m.ordered_ctr_triple_maps.clear();
  m.ordered_ctr_triple_count_maps.clear();
  m.ordered_ctr_prior = 0.0;
}

std::vector<std::vector<double>> fit_ordered_ctr(OrvaneModel& m, Task task,
                                                 const TrainingRows& rows) {
  const std::span<const double> x = rows.x, y = rows.y;
  const std::size_t n_rows = rows.n_rows, n_cols = rows.n_cols;
  // Comes before the early return, so a fit with the option off also removes tables of a previous
  // fit.
  reset_ordered_ctr(m);
  if (n_cols == 0 || n_rows == 0 || !m.ordered_ctr || m.ordered_ctr_top_features == 0) return {};
  // Dividing avoids the overflow that n_rows * n_cols could have; n_cols is not zero after the
  // return above.
  ORVANE_CHECK(x.size() / n_cols >= n_rows && y.size() >= n_rows,
               "ordered CTR: the matrix or the labels lack rows");
  if (task == Task::kMulticlass) return fit_multiclass(m, x, y, n_rows, n_cols);
  return SingleOutputFit(m, task, rows).run();
}

std::vector<std::vector<double>> apply_ordered_ctr(const OrvaneModel& m, std::span<const double> x,
                                                   std::size_t n_rows, std::size_t n_cols) {
  std::vector<std::vector<double>> out;
  // A model without tables returns before the size check, so its matrix is not examined.
  if (m.ordered_ctr_features.empty() && m.ordered_ctr_pair_features.empty() &&
      m.ordered_ctr_triple_features.empty()) {
    return out;
  }
  // The floor of 1 prevents a division by zero when there are no columns.
  ORVANE_CHECK(n_rows == 0 || x.size() / std::max<std::size_t>(n_cols, 1) >= n_rows,
               "ordered CTR: the matrix lacks rows");
  const double prior0 = m.ordered_ctr_prior;
  auto at = [&](std::size_t r, uint64_t c) { return x[r * n_cols + c]; };
  for (std::size_t i = 0; i < m.ordered_ctr_features.size(); ++i) {
    const uint64_t f = m.ordered_ctr_features[i];
    if (f >= n_cols || i >= m.ordered_ctr_maps.size()) continue;
    // In a multiclass model this is the prior of the entry's class; the general prior serves only
    // when the list is too short.
    const double prior = i < m.ordered_ctr_priors.size() ? m.ordered_ctr_priors[i] : prior0;
    const CtrMap* counts =
        i < m.ordered_ctr_count_maps.size() ? &m.ordered_ctr_count_maps[i] : nullptr;
    std::vector<double> value(n_rows), log_count(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const int64_t key = level_key(at(r, f));
      value[r] = lookup(m.ordered_ctr_maps[i], key, prior);
      log_count[r] = counts != nullptr ? lookup(*counts, key, 0.0) : 0.0;
    }
    out.push_back(std::move(value));
    out.push_back(std::move(log_count));
  }
  // Pairs go before triples, as in the fit, so each column keeps its place in the training matrix.
  apply_combinations<2>(
      m, {m.ordered_ctr_pair_features, m.ordered_ctr_pair_maps, m.ordered_ctr_pair_count_maps}, x,
      n_rows, n_cols, out);
  apply_combinations<3>(
      m,
      {m.ordered_ctr_triple_features, m.ordered_ctr_triple_maps, m.ordered_ctr_triple_count_maps},
      x, n_rows, n_cols, out);
  return out;
}

uint64_t ordered_ctr_column_count(const OrvaneModel& m) {
  // Entries without a value map produce nothing when applied, hence the minimum. Three singles,
  // three pairs and one triple give 6 + 9 + 3 = 18. The count assumes rows that have every raw
  // column named in the tables.
  return 2 * std::min(m.ordered_ctr_features.size(), m.ordered_ctr_maps.size()) +
         3 * std::min(m.ordered_ctr_pair_features.size(), m.ordered_ctr_pair_maps.size()) +
         3 * std::min(m.ordered_ctr_triple_features.size(), m.ordered_ctr_triple_maps.size());
}

}  // namespace orvane
