#include "model/fold_evidence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "features/row_tuple_keys.h"
#include "model/derived_columns.h"
#include "platform/numeric.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

// Evidence is shrunk toward zero by n / (1.32 s + n); the dual-prior evidence uses a prior
// sixteen times stronger.
constexpr double kShrink = 1.32;
constexpr double kDualStrength = 16.0;
// Aggregates divide sums over tuples by count^0.723: more tuples add evidence, but less than
// linearly, since tuples of the same columns repeat each other.
constexpr double kAggregateExponent = 0.723;
constexpr std::size_t kMaxSingles = 64;
constexpr std::size_t kTopForPairs = 12;
constexpr std::size_t kTopForLarger = 6;
// Training rows a key needs before its evidence enters the training columns (build_one_table).
constexpr double kLeastEvidenceRows = 8.0;

double logit(double q) {
  const double c = clamp_keep_nan(q, 1e-6, 0.999999);
  return std::log(c / (1.0 - c));
}

// Evidence caps by arity: combinations of more columns have rarer keys and get a lower cap.
double evidence_cap(std::size_t arity) { return arity == 1 ? 3.605 : arity == 2 ? 2.699 : 2.02; }

// The aggregates' classes: single columns (1), pairs (2), three or more columns (3).
std::size_t arity_class(std::size_t arity) { return std::clamp<std::size_t>(arity, 1, 3); }

// The encodings of "binary" and "multiclass" measure their deviations on the logit scale.
bool logit_mode(Task task) { return task == Task::kBinary || task == Task::kMulticlass; }

// What the evidence formulas need of the encoding: its smoothing, scale and means.
struct EvidenceRule {
  double s = 20.0;
  bool logit_scale = false;
  std::span<const double> means;
  // Which optional per-tuple columns are made: the others are neither computed nor held.
  bool dual_prior = false;
  bool counter = false;

  double deviation(double p, double m, double cap) const {
    if (!logit_scale) return p - m;
    return clamp_keep_nan(logit(p) - logit(m), -cap, cap);
  }
  // The evidence of a key seen n times with target sum t, for output k.
  double evidence(double t, double n, std::size_t k, double cap) const {
    const double m = means[k];
    const double p = (t + s * m) / (s + n);
    return n / (kShrink * s + n) * deviation(p, m, cap);
  }
  // The same under a prior sixteen times stronger.
  double dual_evidence(double t, double n, std::size_t k, double cap) const {
    const double m = means[k];
    const double p2 = (t + kDualStrength * s * m) / (kDualStrength * s + n);
    return n / (kDualStrength * s + n) * deviation(p2, m, cap);
  }
};

// One tuple's evidence over the rows: E and D row-major (n_rows x n_out), C per row; D and C
// only when the layout has their columns.
struct TupleEvidence {
  std::vector<double> e, d, c;
  std::size_t arity = 0;

  TupleEvidence() = default;
  TupleEvidence(std::size_t a, std::size_t n_rows, std::size_t n_out, const EvidenceRule& rule)
      : e(n_rows * n_out, 0.0), arity(a) {
    if (rule.dual_prior) d.assign(n_rows * n_out, 0.0);
    if (rule.counter) c.assign(n_rows, 0.0);
  }

  // Row r's values for a key seen n times with target sums t[0 .. n_out).
  void set_row(const EvidenceRule& rule, std::size_t r, std::size_t n_out, const double* t,
               double n, double cap) {
    for (std::size_t k = 0; k < n_out; ++k) {
      e[r * n_out + k] = rule.evidence(t[k], n, k, cap);
      if (rule.dual_prior) d[r * n_out + k] = rule.dual_evidence(t[k], n, k, cap);
    }
    set_count(rule, r, n);
  }
  // Row r's count column alone, for a key seen n times.
  void set_count(const EvidenceRule& rule, std::size_t r, double n) {
    if (rule.counter) c[r] = std::log(1.0 + floor_at(n, 0.0));
  }
};

// Highest score first; NaN scores after every number, so the order stays a strict weak order.
template <class Record>
void rank_by_score(std::vector<Record>& records) {
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    return !a_nan && a.score > b.score;
  });
}

struct ScoredTuple {
  double score = 0.0;
  std::vector<uint64_t> tuple;
};

// The fit's rows and target, shared by the scorers and the tables.
struct EvidenceData {
  std::span<const double> x;
  std::size_t n_rows = 0, n_cols = 0;
  std::vector<double> target;  // n_rows x n_out
  std::size_t n_out = 1;
  std::vector<double> means;
  double s = 20.0;
};

// Scores every candidate tuple (pairs, triples and quadruples alike), in parallel, each task
// hashing its own keys.
std::vector<ScoredTuple> score_tuple_key_candidates(
    const EvidenceData& d, const std::vector<std::vector<uint64_t>>& tuples) {
  return parallel_map(tuples.size(), 1, [&](std::size_t i) {
    const std::vector<uint64_t> keys = hash_row_tuples(d.x, d.n_rows, d.n_cols, tuples[i]);
    return ScoredTuple{score_key_grouping(keys, d.target, d.n_out, d.means, d.s), tuples[i]};
  });
}

std::vector<ScoredTuple> score_single_key_candidates(const EvidenceData& d,
                                                     std::span<const uint64_t> columns) {
  std::vector<std::vector<uint64_t>> tuples;
  for (uint64_t j : columns) tuples.push_back({j});
  return score_tuple_key_candidates(d, tuples);
}

// The candidate tuples of `size` columns drawn from `top` in lexicographic position order.
std::vector<std::vector<uint64_t>> combinations(std::span<const uint64_t> top, std::size_t size) {
  std::vector<std::vector<uint64_t>> out;
  std::vector<std::size_t> pos(size);
  std::iota(pos.begin(), pos.end(), 0);
  const std::size_t n = top.size();
  if (size > n) return out;
  while (true) {
    std::vector<uint64_t> t;
    for (std::size_t p : pos) t.push_back(top[p]);
    out.push_back(std::move(t));
    std::size_t i = size;
    while (i > 0 && pos[i - 1] == n - size + (i - 1)) --i;
    if (i == 0) break;
    ++pos[i - 1];
    for (std::size_t j = i; j < size; ++j) pos[j] = pos[j - 1] + 1;
  }
  return out;
}

// Scores the candidates and appends to `chosen`, best first, those among the first `cap`
// records that score above zero.
void accept_best(const EvidenceData& d, const std::vector<std::vector<uint64_t>>& candidates,
                 uint64_t cap, std::vector<std::vector<uint64_t>>& chosen) {
  std::vector<ScoredTuple> scored = score_tuple_key_candidates(d, candidates);
  rank_by_score(scored);
  const std::size_t n = std::min<uint64_t>(scored.size(), cap);
  for (std::size_t i = 0; i < n; ++i) {
    if (scored[i].score > 0.0) chosen.push_back(std::move(scored[i].tuple));
  }
}

struct FoldEvidenceTable {
  TupleEvidence evidence;
  CfeTable table;
};

// One tuple's full-data table and training evidence. A key's training evidence is the value
// the model serves for it (apply_fold_evidence), from all its rows, once the key holds
// kLeastEvidenceRows rows; a rarer key gives none (its count column is still filled).
//
// Out-of-fold values (each row's from the rows of its key in the other folds) would keep a row's
// own label out, but they serve badly: a key's rows get one value per fold, each lower where its
// own fold's labels run higher, so the trees tell a key's folds apart and fit every fold's
// noise, while the model serves all the key's rows one value, from all its rows, at the edge of
// those values. The served training loss then climbs with the rounds (1.5x its lowest over 300
// rounds on a few hundred rows, the held-out loss a third above the fit without the encoding).
// A frequent key's value, from all its rows, reads its own rows' labels no more than a split on
// the column's levels does; a rare key's would read them much more, and gives nothing instead.
FoldEvidenceTable build_one_table(const EvidenceData& d, const EvidenceRule& rule,
                                  std::span<const uint64_t> tuple) {
  const std::size_t n = d.n_rows, k_out = d.n_out;
  const std::vector<uint64_t> keys = hash_row_tuples(d.x, n, d.n_cols, tuple);
  std::unordered_map<uint64_t, uint32_t> group_of;
  std::vector<uint64_t> group_key;
  std::vector<uint32_t> row_group(n, UINT32_MAX);
  std::vector<double> count, sum;
  for (std::size_t r = 0; r < n; ++r) {
    if (keys[r] == kMissingTupleKey) continue;
    auto [it, fresh] = group_of.try_emplace(keys[r], static_cast<uint32_t>(group_key.size()));
    if (fresh) {
      group_key.push_back(keys[r]);
      count.push_back(0.0);
      sum.resize(sum.size() + k_out, 0.0);
    }
    const std::size_t g = it->second;
    row_group[r] = static_cast<uint32_t>(g);
    count[g] += 1.0;
    for (std::size_t k = 0; k < k_out; ++k) sum[g * k_out + k] += d.target[r * k_out + k];
  }
  FoldEvidenceTable out{TupleEvidence(tuple.size(), n, k_out, rule), {}};
  TupleEvidence& ev = out.evidence;
  const double cap = evidence_cap(ev.arity);
  for (std::size_t r = 0; r < n; ++r) {
    if (row_group[r] == UINT32_MAX) continue;
    const std::size_t g = row_group[r];
    if (count[g] >= kLeastEvidenceRows) {
      ev.set_row(rule, r, k_out, sum.data() + g * k_out, count[g], cap);
    } else {
      ev.set_count(rule, r, count[g]);
    }
  }
  for (std::size_t g = 0; g < group_key.size(); ++g) {
    out.table[static_cast<int64_t>(group_key[g])] = {
        count[g], std::vector<double>(sum.begin() + static_cast<std::ptrdiff_t>(g * k_out),
                                      sum.begin() + static_cast<std::ptrdiff_t>((g + 1) * k_out))};
  }
  return out;
}

// Every chosen tuple's table and training evidence, in parallel, in tuple order.
std::vector<FoldEvidenceTable> build_fold_evidence_tables(
    const EvidenceData& d, const EvidenceRule& rule,
    const std::vector<std::vector<uint64_t>>& tuples) {
  return parallel_map(tuples.size(), 1,
                      [&](std::size_t i) { return build_one_table(d, rule, tuples[i]); });
}

// The columns of the encoding from the per-tuple evidence, in their fixed layout.
struct LayoutFlags {
  bool dual_prior = false, counter = false, aggmax = true, logit = false;
};

std::vector<std::vector<double>> evidence_columns(std::vector<TupleEvidence>& tuples,
                                                  std::size_t n_rows, std::size_t n_out,
                                                  std::span<const double> means,
                                                  const LayoutFlags& flags) {
  std::vector<std::vector<double>> out;
  const double divisor =
      std::pow(static_cast<double>(std::max<std::size_t>(tuples.size(), 1)), kAggregateExponent);
  // Mean of E over a set of tuples around base, and, with aggmax, its largest E.
  auto aggregate = [&](std::size_t k, double base, double div, auto in_set, bool with_max) {
    std::vector<double> mean(n_rows, 0.0), top(n_rows, -std::numeric_limits<double>::infinity());
    for (const TupleEvidence& t : tuples) {
      if (!in_set(t)) continue;
      for (std::size_t r = 0; r < n_rows; ++r) {
        const double e = t.e[r * n_out + k];
        mean[r] += e;
        if (e > top[r]) top[r] = e;
      }
    }
    for (std::size_t r = 0; r < n_rows; ++r) mean[r] = base + mean[r] / div;
    out.push_back(std::move(mean));
    if (with_max) {
      for (double& v : top) v = std::isfinite(v) ? v : 0.0;
      out.push_back(std::move(top));
    }
  };
  auto all = [](const TupleEvidence&) { return true; };
  if (n_out == 1) {
    for (TupleEvidence& t : tuples) {
      out.push_back(t.e);  // the aggregates below still read E
      if (flags.dual_prior) out.push_back(std::move(t.d));
      if (flags.counter) out.push_back(std::move(t.c));
    }
    const double base = flags.logit ? logit(means[0]) : means[0];
    aggregate(0, base, divisor, all, /*with_max=*/false);
    for (std::size_t cls = 1; cls <= 3; ++cls) {
      auto in_class = [cls](const TupleEvidence& t) { return arity_class(t.arity) == cls; };
      const std::size_t n_c =
          static_cast<std::size_t>(std::count_if(tuples.begin(), tuples.end(), in_class));
      if (n_c == 0) continue;
      aggregate(0, base, std::pow(static_cast<double>(n_c), kAggregateExponent), in_class,
                flags.aggmax);
    }
    return out;
  }
  for (std::size_t k = 0; k < n_out; ++k) {
    aggregate(k, logit(means[k]), divisor, all, flags.aggmax);
  }
  return out;
}

// Rows per task of a tuple's lookups: a model with few tuples still spreads its rows over the
// pool. Every row is computed alone, so the split never changes a value.
constexpr std::size_t kLookupGrain = 8192;

// Every used tuple's evidence from its full-data table, in parallel over tuples and row blocks,
// in tuple order.
std::vector<TupleEvidence> fold_evidence_row_stats(const OrvaneModel& m, const EvidenceRule& rule,
                                                   std::span<const double> x, std::size_t n_rows,
                                                   std::size_t n_cols, std::size_t used) {
  const std::size_t n_out = static_cast<std::size_t>(m.cfe_n_out);
  ORVANE_CHECK(x.size() / std::max<std::size_t>(n_cols, 1) >= n_rows,
               "cat fold evidence: the matrix lacks rows");
  return parallel_map(used, 1, [&](std::size_t t) {
    const std::vector<uint64_t>& tuple = m.cfe_tuples[t];
    const CfeTable& table = m.cfe_tables[t];
    TupleEvidence ev(tuple.size(), n_rows, n_out, rule);
    if (table.empty()) return ev;
    const double cap = evidence_cap(ev.arity);
    parallel_for_chunks(n_rows, kLookupGrain, [&](std::size_t begin, std::size_t end) {
      const std::vector<uint64_t> keys =
          hash_row_tuples(x.subspan(begin * n_cols), end - begin, n_cols, tuple);
      for (std::size_t r = begin; r < end; ++r) {
        const uint64_t key = keys[r - begin];
        if (key == kMissingTupleKey) continue;
        const auto it = table.find(static_cast<int64_t>(key));
        if (it == table.end()) continue;
        const auto& [n, sums] = it->second;
        ORVANE_CHECK(sums.size() >= n_out, "cat fold evidence: a table entry lacks sums");
        ev.set_row(rule, r, n_out, sums.data(), n, cap);
      }
    });
    return ev;
  });
}

LayoutFlags layout_flags(const OrvaneModel& m, bool logit_scale) {
  return {m.cfe_dual_prior, m.cfe_counter, m.cfe_aggmax, logit_scale};
}

// The class of a label among k classes: negative and NaN labels count as class 0.
std::size_t label_class(double y, std::size_t k) {
  if (!(y >= 0.0)) return 0;
  if (std::isinf(y)) return k - 1;
  return std::min<std::size_t>(saturating_cast<std::size_t>(std::round(y)), k - 1);
}

// The training target: the labels, or one-hot classes for "multiclass" (none when the labels
// give fewer than two classes).
bool fill_target(Task task, std::span<const double> y, EvidenceData& d) {
  const std::size_t n = d.n_rows;
  if (task == Task::kMulticlass) {
    double top = -1.0;
    for (std::size_t r = 0; r < n; ++r) {
      if (std::isfinite(y[r]) && y[r] >= 0.0) top = std::max(top, std::round(y[r]));
    }
    if (top < 0.0) return false;
    // The class limit of a multiclass fit bounds the labels that reach here.
    const std::size_t k = saturating_cast<std::size_t>(top) + 1;
    if (k < 2) return false;
    d.n_out = k;
    d.target.assign(n * k, 0.0);
    for (std::size_t r = 0; r < n; ++r) d.target[r * k + label_class(y[r], k)] = 1.0;
  } else {
    ORVANE_CHECK(y.size() >= n, "cat fold evidence: fewer labels than rows");
    d.n_out = 1;
    d.target.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
  }
  d.means.assign(d.n_out, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t k = 0; k < d.n_out; ++k) d.means[k] += d.target[r * d.n_out + k];
  }
  for (double& v : d.means) v /= static_cast<double>(n);
  return true;
}

}  // namespace

void reset_fold_evidence(OrvaneModel& m) {
  m.cfe_tuples.clear();
  m.cfe_tables.clear();
  m.cfe_prior.clear();
  m.cfe_n_out = 0;
}

uint64_t evidence_fold_count(std::size_t n_rows, uint64_t requested) {
  const uint64_t f = std::min<uint64_t>(std::max<uint64_t>(requested, 2), n_rows / 8);
  return std::min<uint64_t>(std::max<uint64_t>(f, 2), 16);
}

std::vector<uint8_t> evidence_folds(std::size_t n_rows, uint64_t requested, uint64_t seed) {
  const uint64_t n_folds = evidence_fold_count(n_rows, requested);
  std::vector<uint32_t> perm(n_rows);
  std::iota(perm.begin(), perm.end(), 0u);
  if (n_rows > 1) {
    Rng rng(seed);
    rng.shuffle(std::span<uint32_t>(perm));
  }
  std::vector<uint8_t> folds(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) folds[perm[i]] = static_cast<uint8_t>(i % n_folds);
  return folds;
}

double evidence_smoothing(double cfe_smooth) {
  return std::isnan(cfe_smooth) ? 1e-6 : std::max(cfe_smooth, 1e-6);
}

std::vector<std::vector<double>> fit_fold_evidence(OrvaneModel& m, Task task,
                                                   const TrainingRows& rows) {
  const std::span<const double> x = rows.x;
  const std::size_t n_rows = rows.n_rows, n_cols = rows.n_cols;
  reset_fold_evidence(m);
  if (n_rows < 40 || !m.cat_fold_evidence || n_cols == 0) return {};
  std::vector<uint64_t> columns;
  for (std::size_t j = 0; j < n_cols; ++j) {
    if (flagged_categorical(m.cat_features, j)) columns.push_back(j);
  }
  if (columns.empty()) return {};
  ORVANE_CHECK(x.size() / n_cols >= n_rows, "cat fold evidence: the matrix lacks rows");

  EvidenceData d;
  d.x = x;
  d.n_rows = n_rows;
  d.n_cols = n_cols;
  if (!fill_target(task, rows.y, d)) return {};
  d.s = evidence_smoothing(m.cfe_smooth);

  std::vector<ScoredTuple> singles = score_single_key_candidates(d, columns);
  rank_by_score(singles);
  std::vector<std::vector<uint64_t>> chosen;
  std::vector<uint64_t> top;
  for (ScoredTuple& s : singles) {
    if (!(s.score > 0.0) || chosen.size() == kMaxSingles) continue;
    if (top.size() < kTopForPairs) top.push_back(s.tuple[0]);
    chosen.push_back(std::move(s.tuple));
  }
  if (chosen.empty()) return {};
  const std::size_t n_singles = chosen.size();
  const std::span<const uint64_t> top6(top.data(), std::min(top.size(), kTopForLarger));
  if (m.cfe_max_pairs > 0 && n_singles >= 2) {
    accept_best(d, combinations(top, 2), m.cfe_max_pairs, chosen);
  }
  if (m.cfe_max_triples > 0 && n_singles >= 3) {
    accept_best(d, combinations(top6, 3), m.cfe_max_triples, chosen);
  }
  if (m.cfe_max_quads > 0 && n_singles >= 4) {
    accept_best(d, combinations(top6, 4), m.cfe_max_quads, chosen);
  }

  const EvidenceRule rule{d.s, logit_mode(task), d.means, m.cfe_dual_prior, m.cfe_counter};
  std::vector<FoldEvidenceTable> built = build_fold_evidence_tables(d, rule, chosen);
  std::vector<TupleEvidence> evidence;
  for (FoldEvidenceTable& b : built) {
    evidence.push_back(std::move(b.evidence));
    m.cfe_tables.push_back(std::move(b.table));
  }
  std::vector<std::vector<double>> out =
      evidence_columns(evidence, n_rows, d.n_out, d.means, layout_flags(m, logit_mode(task)));
  m.cfe_tuples = std::move(chosen);
  m.cfe_prior = d.means;
  m.cfe_n_out = d.n_out;
  return out;
}

std::vector<std::vector<double>> apply_fold_evidence(const OrvaneModel& m,
                                                     std::span<const double> x, std::size_t n_rows,
                                                     std::size_t n_cols) {
  const std::size_t n_out = static_cast<std::size_t>(m.cfe_n_out);
  if (m.cfe_tuples.empty() || n_rows == 0 || n_out == 0) return {};
  ORVANE_CHECK(m.cfe_prior.size() >= n_out, "cat fold evidence: fewer priors than outputs");
  const std::size_t used = std::min(m.cfe_tuples.size(), m.cfe_tables.size());
  const bool logit = logit_mode(task_of(m.task));
  const EvidenceRule rule{evidence_smoothing(m.cfe_smooth), logit, m.cfe_prior, m.cfe_dual_prior,
                          m.cfe_counter};
  std::vector<TupleEvidence> evidence = fold_evidence_row_stats(m, rule, x, n_rows, n_cols, used);
  return evidence_columns(evidence, n_rows, n_out, m.cfe_prior, layout_flags(m, logit));
}

std::vector<std::vector<double>> apply_fold_evidence_residuals(const OrvaneModel& m,
                                                               std::span<const double> x,
                                                               std::size_t n_rows,
                                                               std::size_t n_cols) {
  const std::size_t n_tables = m.cfe_resid_tables.size(), n_tuples = m.cfe_tuples.size();
  if (n_tables == 0 || n_rows == 0 || n_tuples == 0) return {};
  const double s = evidence_smoothing(m.cfe_smooth), p0 = m.cfe_resid_prior;
  std::vector<std::vector<double>> out;
  std::vector<double> total(n_rows, 0.0);
  for (std::size_t t = 0; t < std::min(n_tables, n_tuples); ++t) {
    const std::vector<uint64_t> keys = hash_row_tuples(x, n_rows, n_cols, m.cfe_tuples[t]);
    const CfeTable& table = m.cfe_resid_tables[t];
    std::vector<double> v(n_rows, 0.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (keys[r] == kMissingTupleKey) continue;
      const auto it = table.find(static_cast<int64_t>(keys[r]));
      if (it == table.end()) continue;
      const auto& [n, sums] = it->second;
      ORVANE_CHECK(!sums.empty(), "residual evidence: a table entry without a sum");
      v[r] = n / (kShrink * s + n) * ((s * p0 + sums[0]) / (s + n) - p0);
      total[r] += v[r];
    }
    out.push_back(std::move(v));
  }
  const double divisor = std::pow(static_cast<double>(n_tuples), kAggregateExponent);
  for (double& a : total) a = p0 + a / divisor;
  out.push_back(std::move(total));
  return out;
}

uint64_t fold_evidence_column_count(const OrvaneModel& m) {
  uint64_t count = 0;
  const uint64_t n_out = m.cfe_n_out;
  const std::size_t used = std::min(m.cfe_tuples.size(), m.cfe_tables.size());
  if (!m.cfe_tuples.empty() && n_out > 0) {
    if (n_out == 1) {
      count += used * (1 + (m.cfe_dual_prior ? 1 : 0) + (m.cfe_counter ? 1 : 0)) + 1;
      bool seen[3] = {false, false, false};
      for (std::size_t t = 0; t < used; ++t) {
        seen[arity_class(m.cfe_tuples[t].size()) - 1] = true;
      }
      for (bool b : seen) count += b ? (m.cfe_aggmax ? 2 : 1) : 0;
    } else {
      count += n_out * (m.cfe_aggmax ? 2 : 1);
    }
  }
  if (!m.cfe_resid_tables.empty() && !m.cfe_tuples.empty()) {
    count += std::min(m.cfe_resid_tables.size(), m.cfe_tuples.size()) + 1;
  }
  return count;
}

}  // namespace orvane
