#include "boost/leaves/leaf_experts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "grow/leaves/leaf_shrinkage.h"
#include "platform/hash.h"
#include "platform/linear_solve.h"
#include "platform/numeric.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "tree/binned_walk.h"
#include "tree/compact_tree.h"
#include "tree/leaf_rows.h"

namespace orvane {
namespace {

constexpr uint64_t kMaxTerms = 4;
// Features whose codes a leaf gathers at once while it scores them: bounds the leaf's buffer
// at rows x 32 codes whatever the feature count.
constexpr std::size_t kScoreFeatureBlock = 32;
// Smallest step that counts as moving the leaf at all.
constexpr double kMinStep = 1e-9;

// One chosen feature of an expert and the standardisation of its codes in the leaf.
struct Term {
  uint32_t feature = 0;
  double mu = 0.0;
  double sd = 1.0;
};

struct ScoredFeature {
  double score = 0.0;
  Term term;
};

// An expert in bin units: c0 + sum of slope_j x code_j over the terms whose code is present.
struct LinearExpert {
  double c0 = 0.0;
  std::array<double, kMaxTerms> slope{};
};

// What a leaf's fit decided.
struct LeafVerdict {
  bool admitted = false;
  double value = 0.0;
  uint64_t k = 0;
  std::array<uint32_t, kMaxTerms> features{};
  std::array<double, kMaxTerms> slopes{};
};

// What every leaf's fit reads.
struct ExpertInputs {
  ExpertSettings settings;
  const BinnedData& binned;
  std::span<const double> g;
  std::span<const double> h;
  std::span<const double> s;
  std::span<const double> y;
  bool binary = false;                // the logistic loss, else the squared error
  std::span<const uint32_t> numeric;  // the numeric features, ascending
};

// The codes of `features` on `rows`, feature by feature: feature j of row i at
// out[j * rows.size() + i]. Reads a row's codes together from the row-major copy when the
// matrix has one (the rows of a leaf are scattered over the matrix).
void gather_codes(const BinnedData& b, std::span<const uint32_t> rows,
                  std::span<const uint32_t> features, std::vector<uint16_t>& out) {
  const std::size_t n = rows.size();
  const std::size_t k = features.size();
  out.resize(n * k);
  if (has_row_major_bins8(b)) {
    const std::size_t stride = static_cast<std::size_t>(b.row_major_stride8);
    for (std::size_t i = 0; i < n; ++i) {
      const uint8_t* row = b.row_major_bins8.data() + static_cast<std::size_t>(rows[i]) * stride;
      for (std::size_t j = 0; j < k; ++j) out[j * n + i] = row[features[j]];
    }
  } else if (has_row_major_bins(b)) {
    const std::size_t stride = static_cast<std::size_t>(b.n_features);
    for (std::size_t i = 0; i < n; ++i) {
      const uint16_t* row = b.row_major_bins.data() + static_cast<std::size_t>(rows[i]) * stride;
      for (std::size_t j = 0; j < k; ++j) out[j * n + i] = row[features[j]];
    }
  } else {
    for (std::size_t j = 0; j < k; ++j) {
      const uint16_t* column =
          b.bin_indices.data() + static_cast<std::size_t>(features[j]) * b.n_rows;
      for (std::size_t i = 0; i < n; ++i) out[j * n + i] = column[rows[i]];
    }
  }
}

double standardised(uint16_t code, const Term& t) {
  return code == kMissingBin ? 0.0 : (static_cast<double>(code) - t.mu) / t.sd;
}

// standardised() of a list of codes whose largest present code is `top`, into z. With fewer
// distinct codes than rows, each code's quotient is computed once and looked up: the same
// quotient either way, one division per code instead of one per row.
void standardise_codes(std::span<const uint16_t> codes, uint16_t top, const Term& t,
                       std::vector<double>& table, std::span<double> z) {
  if (static_cast<std::size_t>(top) >= codes.size()) {
    for (std::size_t i = 0; i < codes.size(); ++i) z[i] = standardised(codes[i], t);
    return;
  }
  table.resize(static_cast<std::size_t>(top) + 1);
  for (uint32_t c = 0; c <= top; ++c) table[c] = standardised(static_cast<uint16_t>(c), t);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    z[i] = codes[i] == kMissingBin ? 0.0 : table[codes[i]];
  }
}

// The largest present code of a list (0 when none is present).
uint16_t top_code(std::span<const uint16_t> codes) {
  uint16_t top = 0;
  for (uint16_t c : codes) {
    if (c != kMissingBin && c > top) top = c;
  }
  return top;
}

// The expert's output on row i of gathered codes (k terms over n rows).
double expert_output(const LinearExpert& e, std::size_t k, std::span<const uint16_t> codes,
                     std::size_t n, std::size_t i) {
  // The terms are summed apart and added to the intercept, as the walkers add ramp terms to a
  // leaf's value.
  double sum = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    const uint16_t c = codes[j * n + i];
    if (c != kMissingBin) sum += e.slope[j] * static_cast<double>(c);
  }
  return e.c0 + sum;
}

double row_loss(bool binary, double x, double y) {
  if (binary) {
    const double xc = clamp_keep_nan(x, -50.0, 50.0);
    return y > 0.5 ? std::log(1.0 + std::exp(-xc)) : std::log(1.0 + std::exp(xc));
  }
  const double d = x - y;
  return 0.5 * (d * d);
}

// The standardisation and score of feature f from its codes on the leaf's fit rows (g and h
// of those rows alongside), or false when the feature cannot serve: no code present, no spread,
// or no curvature along it.
bool score_feature(uint32_t f, std::span<const uint16_t> codes, std::span<const double> g,
                   std::span<const double> h, std::vector<double>& table, std::vector<double>& z,
                   ScoredFeature& out) {
  double sum = 0.0;
  uint64_t present = 0;
  uint16_t top = 0;
  for (uint16_t c : codes) {
    if (c != kMissingBin) {
      sum += static_cast<double>(c);
      ++present;
      if (c > top) top = c;
    }
  }
  if (present == 0) return false;
  const double mu = sum / static_cast<double>(present);
  double squares = 0.0;
  for (uint16_t c : codes) {
    if (c == kMissingBin) continue;
    const double d = static_cast<double>(c) - mu;
    squares += d * d;
  }
  const double sd = std::sqrt(squares / static_cast<double>(present));
  if (!(sd > 1e-9 && std::isfinite(sd))) return false;
  const Term term{f, mu, sd};
  z.resize(codes.size());
  standardise_codes(codes, top, term, table, z);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    s1 += z[i] * g[i];
    s2 += z[i] * z[i] * h[i];
  }
  if (!(s2 > 1e-12)) return false;
  out.score = std::fabs(s1) / std::sqrt(s2);
  out.term = term;
  return true;
}

// Score descending, ties by feature ascending; a NaN score ranks after every number.
bool ranks_before(const ScoredFeature& a, const ScoredFeature& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.term.feature < b.term.feature;
}

// The fit rows of a leaf: their gradients, hessians and the codes of the chosen terms.
struct FitRows {
  std::vector<double> g;
  std::vector<double> h;
  std::vector<double> z;  // the standardised code of term j on row i at j * n + i
  std::size_t size() const { return g.size(); }
};

// Ridge fit of one Newton step on the fit rows: row p keeps its own gradient and hessian and
// takes its features from the row `shift` places further down the list (0: its own). False when
// a coefficient is not finite.
bool fit_ridge(double ridge_lambda, std::span<const Term> terms, const FitRows& rows,
               uint64_t shift, LinearExpert& out) {
  const std::size_t k = terms.size();
  const std::size_t n = k + 1;
  std::array<double, (kMaxTerms + 1) * (kMaxTerms + 1)> a{};
  std::array<double, kMaxTerms + 1> b{};
  std::array<double, kMaxTerms + 1> x{};
  const std::size_t n_rows = rows.size();
  // shift < n_rows: the source row wraps at most once.
  std::size_t source = static_cast<std::size_t>(shift);
  for (std::size_t p = 0; p < n_rows; ++p, ++source) {
    if (source == n_rows) source = 0;
    x[0] = 1.0;
    for (std::size_t j = 0; j < k; ++j) x[j + 1] = rows.z[j * n_rows + source];
    const double w = floor_at(rows.h[p], 1e-6);
    const double target = -rows.g[p] / w;
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = r; c < n; ++c) a[r * n + c] += w * x[r] * x[c];
      b[r] += target * (w * x[r]);
    }
  }
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = r + 1; c < n; ++c) a[c * n + r] = a[r * n + c];
  }
  a[0] += 1e-8;
  for (std::size_t r = 1; r < n; ++r) a[r * n + r] += ridge_lambda;
  const std::vector<double> beta = solve_linear_system_or_zero(
      n, std::span<const double>(a.data(), n * n), std::span<const double>(b.data(), n));
  for (double v : beta) {
    if (!std::isfinite(v)) return false;
  }
  out.c0 = beta[0];
  for (std::size_t j = 0; j < k; ++j) {
    out.slope[j] = beta[j + 1] / terms[j].sd;
    out.c0 -= beta[j + 1] * terms[j].mu / terms[j].sd;
  }
  return true;
}

// The calibration rows of a leaf, with the lists every expert it evaluates reuses.
struct CalibrationRows {
  std::span<const uint32_t> rows;
  std::vector<double> g;
  std::vector<double> h;
  std::vector<uint16_t> codes;        // term j of row i at j * n + i
  std::vector<double> old_direction;  // learning_rate x the leaf's value
  double old_step = 0.0;
  std::vector<double> direction;  // learning_rate x the expert's output
  std::vector<double> gains;
};

// The expert's direction on the calibration rows, row p taking its features from the row
// `shift` places further down, its step, and each row's gain over the old step along the leaf's
// constant. Returns the step.
double calibration_gains(const ExpertInputs& in, const LinearExpert& e, std::size_t k,
                         uint64_t shift, CalibrationRows& cal) {
  const std::size_t n = cal.rows.size();
  const double lr = in.settings.learning_rate;
  cal.direction.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    cal.direction[p] =
        lr * expert_output(e, k, cal.codes, n, static_cast<std::size_t>((p + shift) % n));
  }
  const double step = clamped_newton_step(cal.g, cal.h, cal.direction, in.settings.alpha_max);
  cal.gains.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    const uint32_t r = cal.rows[p];
    const double s = in.s[r];
    const double y = in.y[r];
    const double base = row_loss(in.binary, s, y);
    const double gain_new = base - row_loss(in.binary, s + step * cal.direction[p], y);
    const double gain_old = base - row_loss(in.binary, s + cal.old_step * cal.old_direction[p], y);
    cal.gains[p] = gain_new - gain_old;
  }
  return step;
}

// The largest trimmed gain that the expert's features reach on rows shifted out of place, and
// at least 0; NaN when a trial's gains are not numbers.
double shadow_margin(const ExpertInputs& in, uint64_t node, std::span<const Term> terms,
                     const FitRows& fit, CalibrationRows& cal) {
  const uint64_t key = in.settings.seed + node * 0x9E3779B97F4A7C15ull;
  const uint64_t fit_key = key + 0xD1B54A32D192ED03ull;
  const uint64_t cal_key = key + 0xA24BAED4963EE407ull;
  const uint64_t n_fit = fit.size();
  const uint64_t n_cal = cal.rows.size();
  double margin = 0.0;
  for (uint64_t t = 0; t < in.settings.shadow_trials; ++t) {
    const uint64_t a = 1 + mix(fit_key + t * 0xBF58476D1CE4E5B9ull) % (n_fit - 1);
    const uint64_t b = 1 + mix(cal_key + t * 0xBF58476D1CE4E5B9ull) % (n_cal - 1);
    LinearExpert shadow;
    // A refit without a finite model fits no expert, so there is nothing to compare.
    if (!fit_ridge(in.settings.ridge_lambda, terms, fit, a, shadow)) continue;
    const double step = calibration_gains(in, shadow, terms.size(), b, cal);
    if (step <= kMinStep) continue;
    const double total = trimmed_sum(cal.gains);
    if (std::isnan(total)) return total;
    margin = std::max(margin, total);
  }
  return margin;
}

// The numeric features on a leaf's path, in path order, each once.
struct PathFeatures {
  std::array<uint32_t, kMaxTerms> features{};
  std::size_t n = 0;
  bool listed(uint32_t f) const {
    return std::find(features.begin(), features.begin() + n, f) != features.begin() + n;
  }
};

PathFeatures numeric_path_features(const BinnedData& b, std::span<const uint32_t> path) {
  PathFeatures on_path;
  for (uint32_t f : path) {
    if (f >= b.n_features || is_categorical(b, f) || on_path.listed(f)) continue;
    on_path.features[on_path.n++] = f;
  }
  return on_path;
}

// The gradients and hessians of a leaf's fit rows (their codes come once the terms are chosen).
FitRows fit_rows_of(const ExpertInputs& in, std::span<const uint32_t> fit_rows) {
  const std::size_t n_fit = fit_rows.size();
  FitRows fit;
  fit.g.resize(n_fit);
  fit.h.resize(n_fit);
  for (std::size_t i = 0; i < n_fit; ++i) {
    fit.g[i] = in.g[fit_rows[i]];
    fit.h[i] = in.h[fit_rows[i]];
  }
  return fit;
}

// The terms of a leaf's expert: the best-scoring numeric features on its fit rows, at most
// max_terms of them (k = 0: no feature can serve).
struct ChosenTerms {
  std::array<Term, kMaxTerms> terms{};
  std::array<uint32_t, kMaxTerms> features{};
  std::size_t k = 0;
};

ChosenTerms choose_terms(const ExpertInputs& in, std::span<const uint32_t> fit_rows,
                         const FitRows& fit, std::vector<uint16_t>& block,
                         std::vector<double>& table) {
  const std::size_t n_fit = fit_rows.size();
  std::vector<ScoredFeature> scored;
  std::vector<double> z;
  for (std::size_t first = 0; first < in.numeric.size(); first += kScoreFeatureBlock) {
    const std::span<const uint32_t> features =
        in.numeric.subspan(first, std::min(kScoreFeatureBlock, in.numeric.size() - first));
    gather_codes(in.binned, fit_rows, features, block);
    for (std::size_t j = 0; j < features.size(); ++j) {
      ScoredFeature sf;
      const std::span<const uint16_t> codes(block.data() + j * n_fit, n_fit);
      if (score_feature(features[j], codes, fit.g, fit.h, table, z, sf)) scored.push_back(sf);
    }
  }
  ChosenTerms chosen;
  if (scored.empty()) return chosen;
  std::sort(scored.begin(), scored.end(), ranks_before);
  chosen.k = static_cast<std::size_t>(std::min<uint64_t>(scored.size(), in.settings.max_terms));
  for (std::size_t j = 0; j < chosen.k; ++j) {
    chosen.terms[j] = scored[j].term;
    chosen.features[j] = scored[j].term.feature;
  }
  return chosen;
}

// The calibration rows of a leaf whose value is `value`: their gradients, hessians and term
// codes, and the old step along the leaf's constant.
void load_calibration_rows(const ExpertInputs& in, std::span<const uint32_t> cal_rows,
                           std::span<const uint32_t> term_features, double value,
                           CalibrationRows& cal) {
  cal.rows = cal_rows;
  const std::size_t m = cal_rows.size();
  cal.g.resize(m);
  cal.h.resize(m);
  for (std::size_t p = 0; p < m; ++p) {
    cal.g[p] = in.g[cal_rows[p]];
    cal.h[p] = in.h[cal_rows[p]];
  }
  gather_codes(in.binned, cal_rows, term_features, cal.codes);
  cal.old_direction.assign(m, in.settings.learning_rate * value);
  cal.old_step = clamped_newton_step(cal.g, cal.h, cal.old_direction, in.settings.alpha_max);
}

LeafVerdict fit_leaf(const ExpertInputs& in, uint64_t node, double value,
                     std::span<const uint32_t> fit_rows, std::span<const uint32_t> cal_rows,
                     std::span<const uint32_t> path) {
  LeafVerdict verdict;
  const PathFeatures on_path = numeric_path_features(in.binned, path);
  const std::size_t n_fit = fit_rows.size();
  FitRows fit = fit_rows_of(in, fit_rows);
  std::vector<uint16_t> block;
  std::vector<double> table;
  const ChosenTerms chosen = choose_terms(in, fit_rows, fit, block, table);
  const std::size_t k = chosen.k;
  if (k == 0) return verdict;
  const std::span<const Term> terms(chosen.terms.data(), k);
  const std::span<const uint32_t> term_features(chosen.features.data(), k);

  gather_codes(in.binned, fit_rows, term_features, block);
  fit.z.resize(k * n_fit);
  for (std::size_t j = 0; j < k; ++j) {
    const std::span<const uint16_t> codes(block.data() + j * n_fit, n_fit);
    standardise_codes(codes, top_code(codes), terms[j], table,
                      std::span<double>(fit.z).subspan(j * n_fit, n_fit));
  }
  LinearExpert expert;
  if (!fit_ridge(in.settings.ridge_lambda, terms, fit, 0, expert)) return verdict;

  CalibrationRows cal;
  load_calibration_rows(in, cal_rows, term_features, value, cal);
  const double step = calibration_gains(in, expert, k, 0, cal);
  if (step <= kMinStep) return verdict;
  const std::vector<double> gains = cal.gains;

  const bool all_on_path =
      on_path.n > 0 && std::all_of(term_features.begin(), term_features.end(),
                                   [&](uint32_t f) { return on_path.listed(f); });
  const uint64_t search_size = all_on_path ? on_path.n : in.numeric.size();
  double shadow = 0.0;
  if (in.settings.shadow_trials > 0 && n_fit >= 2 && cal_rows.size() >= 2) {
    shadow = shadow_margin(in, node, terms, fit, cal);
  }
  if (!expert_admitted(in.settings, gains, search_size, k, shadow)) return verdict;

  verdict.admitted = true;
  verdict.value = step * expert.c0;
  verdict.k = k;
  for (std::size_t j = 0; j < k; ++j) {
    verdict.features[j] = terms[j].feature;
    verdict.slopes[j] = step * expert.slope[j];
  }
  return verdict;
}

}  // namespace

bool leaf_experts_eligible(const ExpertSettings& s, Task task,
                           std::span<const uint8_t> categorical_flags) {
  const bool any_numeric = std::any_of(categorical_flags.begin(), categorical_flags.end(),
                                       [](uint8_t flag) { return flag == 0; });
  return s.admissible && (task == Task::kBinary || task == Task::kRegression) && any_numeric;
}

double clamped_newton_step(std::span<const double> p, std::span<const double> r,
                           std::span<const double> c, double alpha) {
  ORVANE_CHECK(p.size() == c.size() && r.size() == c.size(),
               "clamped_newton_step: lists of different lengths");
  // A negative bound leaves no admissible step; the leaf keeps its constant.
  if (alpha < 0.0) return 0.0;
  double num = 0.0;
  double den = 0.0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    num += p[i] * c[i];
    den += c[i] * c[i] * r[i];
  }
  den += 1e-6;
  if (den <= 1e-12) return 0.0;
  return clamp_keep_nan(-num / den, 0.0, alpha);
}

double trimmed_sum(std::span<const double> values) {
  const std::size_t m = values.size();
  if (m < 20) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum;
  }
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  const std::size_t t = std::max<std::size_t>(m / 10, 1);
  const std::size_t end = std::max(m - t, t + 1);
  double sum = 0.0;
  for (std::size_t i = t; i < end; ++i) sum += sorted[i];
  return static_cast<double>(m) * (sum / static_cast<double>(end - t));
}

ExpertSettings expert_settings(const OrvaneModel& m) {
  ExpertSettings s;
  s.learning_rate = m.learning_rate;
  s.seed = m.seed;
  s.ridge_lambda = m.expert_ridge_lambda;
  s.alpha_max = m.expert_alpha_max;
  s.shadow_trials = m.expert_shadow_trials;
  s.epsilon = m.expert_epsilon;
  s.se_multiplier = m.expert_se_multiplier;
  s.param_penalty = m.expert_param_penalty;
  s.min_leaf = m.expert_min_leaf;
  s.min_cal = m.expert_min_cal;
  s.admissible = m.expert_leaf_admission && !m.prob_avg && !m.honest && !m.leaf_linear &&
                 !m.leaf_quadratic && !m.ramp && m.leaf_correction == 0 &&
                 !(m.cat_lookup_smooth > 0.0) && m.n_trees_per_round == 1;
  s.max_terms = m.expert_max_terms == 0 ? 1 : std::min<uint64_t>(m.expert_max_terms, kMaxTerms);
  return s;
}

double expert_threshold(const ExpertSettings& s, double gain_sd, uint64_t n_gains,
                        uint64_t search_size, uint64_t k, double shadow) {
  return s.epsilon + s.se_multiplier * gain_sd * std::sqrt(static_cast<double>(n_gains)) +
         s.param_penalty * (std::log(static_cast<double>(search_size) + 1.0) + 1.0) *
             static_cast<double>(k) +
         shadow;
}

bool expert_admitted(const ExpertSettings& s, std::span<const double> gains, uint64_t search_size,
                     uint64_t k, double shadow) {
  const std::size_t n = gains.size();
  if (n == 0) return false;
  double sum = 0.0;
  uint64_t positive = 0;
  for (double d : gains) {
    sum += d;
    if (d > 0.0) ++positive;
  }
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (double d : gains) squares += (d - mean) * (d - mean);
  const double sd = std::sqrt(squares / static_cast<double>(n));
  const double threshold = expert_threshold(s, sd, n, search_size, k, shadow);
  return static_cast<double>(positive) / static_cast<double>(n) >= 0.55 &&
         trimmed_sum(gains) > threshold;
}

namespace {

// Writes the admitted verdicts of `leaves` into the tree's ramp arrays, max_terms slots a node or
// the old width when wider.
void store_experts(DecisionTree& tree, std::span<const std::size_t> leaves,
                   std::span<const LeafVerdict> verdicts, uint64_t max_terms) {
  const std::size_t n_nodes = tree.n_nodes();
  // Terms the tree already carries (adaptive leaf terms fitted just before) stay on the leaves
  // that get no expert: their values were fitted together with those terms. The table is as
  // wide as the wider of the two.
  const uint64_t old_k = tree.ramp_k;
  const bool old_terms = !tree.ramp_slopes.empty() && old_k > 0 &&
                         tree.ramp_slopes.size() == old_k * n_nodes &&
                         tree.ramp_features.size() == old_k * n_nodes;
  const uint64_t width = old_terms ? std::max(max_terms, old_k) : max_terms;
  std::vector<uint32_t> features(n_nodes * width, kNoFeature);
  std::vector<double> slopes(n_nodes * width, 0.0);
  if (old_terms) {
    for (std::size_t n = 0; n < n_nodes; ++n) {
      for (std::size_t j = 0; j < old_k; ++j) {
        features[n * width + j] = tree.ramp_features[n * old_k + j];
        slopes[n * width + j] = tree.ramp_slopes[n * old_k + j];
      }
    }
  }
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const LeafVerdict& v = verdicts[i];
    if (!v.admitted) continue;
    const std::size_t n = leaves[i];
    // The expert is the leaf's whole output: any term the leaf had goes.
    std::fill_n(features.begin() + n * width, width, kNoFeature);
    std::fill_n(slopes.begin() + n * width, width, 0.0);
    if (n < tree.leaf_pair_slopes.size()) tree.leaf_pair_slopes[n] = 0.0;
    tree.values[n] = v.value;
    for (std::size_t j = 0; j < v.k; ++j) {
      features[n * width + j] = v.features[j];
      slopes[n * width + j] = v.slopes[j];
    }
  }
  tree.ramp_k = width;
  tree.ramp_features = std::move(features);
  tree.ramp_slopes = std::move(slopes);
}

}  // namespace

void fit_leaf_experts(const ExpertSettings& s, DecisionTree& tree, const BinnedData& binned,
                      const ExpertRowValues& values, std::span<const uint32_t> fit_rows,
                      std::span<const uint32_t> cal_rows) {
  if (!leaf_experts_eligible(s, values.task, binned.is_categorical) || fit_rows.empty()) return;
  const std::size_t n_nodes = tree.n_nodes();
  if (n_nodes == 0) return;
  check_tree_node_arrays(tree);
  ORVANE_CHECK(values.g.size() >= binned.n_rows && values.h.size() >= binned.n_rows &&
                   values.s.size() >= binned.n_rows && values.y.size() >= binned.n_rows,
               "leaf experts: fewer gradients, scores or labels than rows");

  std::vector<uint32_t> numeric;
  for (uint64_t f = 0; f < binned.n_features; ++f) {
    if (!is_categorical(binned, f)) numeric.push_back(static_cast<uint32_t>(f));
  }
  const ExpertInputs in{
      s, binned, values.g, values.h, values.s, values.y, values.task == Task::kBinary, numeric};
  const uint64_t max_terms = s.max_terms;

  const std::vector<uint32_t> leaf_of_row = leaf_of_every_row(tree, binned);
  const RowsByNode fit = group_rows_by_leaf(n_nodes, leaf_of_row, fit_rows);
  const RowsByNode cal = group_rows_by_leaf(n_nodes, leaf_of_row, cal_rows);
  const std::vector<uint32_t> paths = build_path_feature_table(tree, max_terms);

  std::vector<std::size_t> leaves;
  for (std::size_t n = 0; n < n_nodes; ++n) {
    if (!tree.is_leaf(n)) continue;
    if (fit.of(n).size() >= in.settings.min_leaf && cal.of(n).size() >= in.settings.min_cal) {
      leaves.push_back(n);
    }
  }
  // Each leaf's fit reads only its own rows and writes only its own verdict.
  const std::vector<LeafVerdict> verdicts = parallel_map(leaves.size(), 1, [&](std::size_t i) {
    const std::size_t n = leaves[i];
    return fit_leaf(in, n, tree.values[n], fit.of(n), cal.of(n),
                    std::span<const uint32_t>(paths).subspan(n * max_terms, max_terms));
  });
  if (std::none_of(verdicts.begin(), verdicts.end(),
                   [](const LeafVerdict& v) { return v.admitted; })) {
    return;
  }
  store_experts(tree, leaves, verdicts, max_terms);
}

}  // namespace orvane
