// The virtual-feature search: builds candidate features, sets null thresholds from shuffled
// copies of the target and accepts a few candidates greedily, judged honestly on evaluation
// rows when there are some, else (when allowed) on the training rows against a residual.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "features/ltso_candidates.h"
#include "tree/virtual_feature.h"

namespace orvane {

// The settings the fit driver hands to the search.
struct LtsoConfig {
  std::size_t max_numeric_features = 16;  // numeric features considered, by variance
  std::size_t max_accept = 3;             // most features accepted
  double null_alpha = 0.05;               // tail probability of the training null threshold
  double ratio_eps_scale = 0.001;         // scale of the Ratio denominator floor
  double level_shrinkage = 10.0;          // pseudo-count of the per-level statistics
  double eval_corr_ratio = 0.15;          // honest check on the evaluation correlation
  double min_eval_gain = 0.001;           // smallest honest evaluation gain
  bool enabled = true;                    // false: the search returns nothing
};

struct AcceptedVirtualFeature {
  std::vector<double> column;  // values on the training rows the search was given
  VirtualFeatureDef def;
  double score = 0.0;  // the winning score of its round
};

// The environment variables a fit with the search reads, as texts (none: unset or not valid
// UTF-8). They are read while the caller still holds the interpreter lock, so that a Python
// thread changing os.environ cannot race with the reading; the fit then works from this copy.
struct LtsoEnvironment {
  std::optional<std::string> allow_no_eval;       // ORVANE_LTSO_ALLOW_NO_EVAL
  std::optional<std::string> debug;               // ORVANE_LTSO_DEBUG
  std::optional<std::string> walsh;               // ORVANE_LTSO_WALSH
  std::optional<std::string> walsh_only;          // ORVANE_LTSO_WALSH_ONLY
  std::optional<std::string> walsh_pair_beam;     // ORVANE_LTSO_WALSH_PAIR_BEAM
  std::optional<std::string> walsh_triple_beam;   // ORVANE_LTSO_WALSH_TRIPLE_BEAM
  std::optional<std::string> walsh_null_mult;     // ORVANE_LTSO_WALSH_NULL_MULT
  std::optional<std::string> walsh_max_accept;    // ORVANE_LTSO_WALSH_MAX_ACCEPT
  std::optional<std::string> numeric_max_accept;  // ORVANE_LTSO_NUMERIC_MAX_ACCEPT
  std::optional<std::string> mixed_max_accept;    // ORVANE_LTSO_MIXED_MAX_ACCEPT
};

// Reads the variables above from the process environment.
LtsoEnvironment read_ltso_environment();

// The search's switches, decoded from the texts by their grammars.
struct LtsoSwitches {
  bool allow_no_eval = false;        // exactly "1": train-only mode without evaluation rows
  bool debug = false;                // exactly "1": the accept and summary lines
  bool walsh_only = false;           // off for "0", "false" or "off" (any case), else on
  bool walsh_enabled = true;         // same rule, on when unset
  std::size_t pair_beam = 32;        // unsigned decimal, at least 1
  std::size_t triple_beam = 16;      // unsigned decimal, 0 allowed
  double null_multiplier = 2.5;      // decimal float, at least 1.0 (NaN: 1.0)
  std::size_t walsh_max_accept = 1;  // unsigned decimal, at least 1
};
LtsoSwitches ltso_switches(const LtsoEnvironment& env);

// "1" exactly; and the on/off rule of the Walsh switches (unset gives the default).
bool env_exactly_one(const std::optional<std::string>& text);
bool env_switch(const std::optional<std::string>& text, bool default_value);

// The numeric features the search considers: the `limit` of largest population variance of
// their finite values, ties (and NaN variances, which go last) in the given order.
std::vector<std::size_t> select_numeric_features(std::span<const std::vector<double>> columns,
                                                 std::span<const std::size_t> numeric,
                                                 std::size_t limit);

// The xorshift shuffle of the search: Fisher-Yates from the back, j = x mod (i + 1) after one
// step of the 64-bit state. Continues from (and advances) `state`.
inline constexpr uint64_t kLtsoShuffleSeed = 0x9E3779B97F4A7C15ull;
void ltso_shuffle(std::vector<double>& values, uint64_t& state);

// The honest checks of a candidate with training and evaluation correlations c_t and c_e and
// honest evaluation gain (none when the stump is absent): rejected when the correlations do not
// share a sign, when |c_e| < max(eval_corr_ratio |c_t|, 0.01), or when the gain is absent or
// below min_eval_gain. A NaN taking part in a comparison does not reject.
bool ltso_honest_rejects(double c_t, double c_e, std::optional<double> eval_gain,
                         const LtsoConfig& config);

// The training null threshold: the null scores' order statistic at floor(q (N - 1)) with
// q = clamp(1 - alpha / N, 0, 1); for alpha 0.05 the second largest of two or more. 0.0 for no
// scores.
double ltso_null_threshold(std::vector<double> null_scores, double alpha);

// What a search reads. `columns` holds one training column per raw feature; `numeric`
// (non-empty, ascending) and `categorical` index it; `target` is the centred training target.
// With both `eval_columns` and `eval_target` the search is honest.
struct LtsoSearchData {
  std::span<const std::vector<double>> columns;
  std::span<const std::size_t> numeric;
  std::span<const std::size_t> categorical;
  std::span<const double> target;
  const std::vector<std::vector<double>>* eval_columns = nullptr;
  const std::vector<double>* eval_target = nullptr;
};

// The accepted features, in acceptance order. Debug lines go to standard error when the
// switches ask for them. Per-candidate work runs on the current pool; the result does not
// depend on the thread count.
std::vector<AcceptedVirtualFeature> ltso_search(const LtsoSearchData& data,
                                                const LtsoConfig& config,
                                                const LtsoSwitches& switches);

// The debug lines, as written.
std::string ltso_accept_line(const VirtualFeatureDef& def, double score, double train_gain,
                             double eval_gain);
std::string ltso_summary_line(std::size_t candidates, std::size_t accepted, bool honest,
                              std::size_t honest_rejected, double threshold);

// Writes one line to standard error in one piece.
void write_ltso_line(const std::string& line);

}  // namespace orvane
