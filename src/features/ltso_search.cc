#include "features/ltso_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

#include "features/ltso_stats.h"
#include "platform/diagnostic_lines.h"
#include "platform/environment.h"
#include "platform/format.h"
#include "platform/numeric.h"
#include "platform/stop_request.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

std::size_t env_count(const std::optional<std::string>& text, std::size_t default_value) {
  if (!text) return default_value;
  return parse_env_usize(*text).value_or(default_value);
}

// Subtracts the mean of the finite entries from the finite entries (nothing without any).
void centre_finite(std::vector<double>& values) {
  double sum = 0.0;
  std::size_t n = 0;
  for (double v : values) {
    if (std::isfinite(v)) {
      sum += v;
      ++n;
    }
  }
  if (n == 0) return;
  const double mean = sum / static_cast<double>(n);
  for (double& v : values) {
    if (std::isfinite(v)) v -= mean;
  }
}

// Removes from the residual its least-squares projection on the accepted column (centred on
// the mean of its finite values), over the rows where both are finite, and re-centres it.
void project_out(std::vector<double>& residual, std::span<const double> a) {
  double sum = 0.0;
  std::size_t finite = 0;
  for (double v : a) {
    if (std::isfinite(v)) {
      sum += v;
      ++finite;
    }
  }
  if (finite < 2) return;
  const double mean = sum / static_cast<double>(finite);
  const std::size_t n = std::min(residual.size(), a.size());
  double s_aa = 0.0, s_ar = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isfinite(a[r]) || !std::isfinite(residual[r])) continue;
    const double d = a[r] - mean;
    s_aa += d * d;
    s_ar += d * residual[r];
  }
  if (s_aa <= 1e-12) return;
  const double beta = s_ar / s_aa;
  for (std::size_t r = 0; r < n; ++r) {
    if (!std::isfinite(a[r]) || !std::isfinite(residual[r])) continue;
    residual[r] -= beta * (a[r] - mean);
  }
  centre_finite(residual);
}

// What one pass over a candidate's columns gives before the rounds: its training null score
// and, in honest mode, its honest null gain, whether the honest checks reject it, and its
// gains (which do not change between rounds, the targets being fixed).
struct CandidateStats {
  double null_score = 0.0;
  std::optional<double> null_eval_gain;
  bool honest_rejected = false;
  double train_gain = 0.0;
  double eval_gain = 0.0;
};

CandidateStats candidate_stats(const std::vector<double>& column,
                               const std::vector<double>& shuffled_target,
                               std::span<const double> target, const LtsoConfig& config,
                               const std::vector<double>* eval_column,
                               std::span<const double> eval_target,
                               std::span<const double> shuffled_eval_target) {
  CandidateStats st;
  if (column.size() >= 2) {
    st.null_score = std::fabs(finite_pair_correlation(column, shuffled_target));
  }
  if (eval_column == nullptr) return st;
  // The stump depends on the training rows only: one fit serves the null and the real gain.
  const std::optional<HonestStump> stump = fit_honest_stump(column, target);
  std::optional<double> gain;
  if (stump) {
    st.null_eval_gain = stump_eval_gain(*stump, *eval_column, shuffled_eval_target);
    gain = stump_eval_gain(*stump, *eval_column, eval_target);
  }
  const double c_t = finite_pair_correlation(column, target);
  const double c_e = finite_pair_correlation(*eval_column, eval_target);
  st.honest_rejected = ltso_honest_rejects(c_t, c_e, gain, config);
  if (gain) {
    st.train_gain = stump->train_gain;
    st.eval_gain = *gain;
  }
  return st;
}

// One round's view of an active candidate: its score and whether it duplicates the latest
// accepted feature.
struct RoundValue {
  double score = 0.0;
  bool redundant = false;
};

}  // namespace

bool ltso_honest_rejects(double c_t, double c_e, std::optional<double> eval_gain,
                         const LtsoConfig& config) {
  // Written so that a NaN taking part rejects nothing, as the comparisons are false then.
  return c_t * c_e <= 0.0 ||
         std::fabs(c_e) < std::fmax(config.eval_corr_ratio * std::fabs(c_t), 0.01) || !eval_gain ||
         *eval_gain < config.min_eval_gain;
}

LtsoEnvironment read_ltso_environment() {
  LtsoEnvironment env;
  env.allow_no_eval = environment_text("ORVANE_LTSO_ALLOW_NO_EVAL");
  env.debug = environment_text("ORVANE_LTSO_DEBUG");
  env.walsh = environment_text("ORVANE_LTSO_WALSH");
  env.walsh_only = environment_text("ORVANE_LTSO_WALSH_ONLY");
  env.walsh_pair_beam = environment_text("ORVANE_LTSO_WALSH_PAIR_BEAM");
  env.walsh_triple_beam = environment_text("ORVANE_LTSO_WALSH_TRIPLE_BEAM");
  env.walsh_null_mult = environment_text("ORVANE_LTSO_WALSH_NULL_MULT");
  env.walsh_max_accept = environment_text("ORVANE_LTSO_WALSH_MAX_ACCEPT");
  env.numeric_max_accept = environment_text("ORVANE_LTSO_NUMERIC_MAX_ACCEPT");
  env.mixed_max_accept = environment_text("ORVANE_LTSO_MIXED_MAX_ACCEPT");
  return env;
}

bool env_exactly_one(const std::optional<std::string>& text) { return text && *text == "1"; }

bool env_switch(const std::optional<std::string>& text, bool default_value) {
  if (!text) return default_value;
  return !(*text == "0" || equals_ignoring_ascii_case(*text, "false") ||
           equals_ignoring_ascii_case(*text, "off"));
}

LtsoSwitches ltso_switches(const LtsoEnvironment& env) {
  LtsoSwitches s;
  s.allow_no_eval = env_exactly_one(env.allow_no_eval);
  s.debug = env_exactly_one(env.debug);
  s.walsh_only = env_switch(env.walsh_only, false);
  s.walsh_enabled = env_switch(env.walsh, true);
  s.pair_beam = std::max<std::size_t>(env_count(env.walsh_pair_beam, 32), 1);
  s.triple_beam = env_count(env.walsh_triple_beam, 16);
  double mult = 2.5;
  if (env.walsh_null_mult) mult = parse_env_f64(*env.walsh_null_mult).value_or(2.5);
  s.null_multiplier = std::fmax(mult, 1.0);  // fmax turns a NaN into 1.0
  s.walsh_max_accept = std::max<std::size_t>(env_count(env.walsh_max_accept, 1), 1);
  return s;
}

std::vector<std::size_t> select_numeric_features(std::span<const std::vector<double>> columns,
                                                 std::span<const std::size_t> numeric,
                                                 std::size_t limit) {
  for (std::size_t f : numeric) {
    ORVANE_CHECK(f < columns.size(), "numeric feature beyond the columns");
  }
  const auto variance = parallel_map(numeric.size(), 1, [&](std::size_t k) {
    return finite_population_variance(columns[numeric[k]]);
  });
  std::vector<std::size_t> order(numeric.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Descending; a NaN variance (which finite values do not produce) goes last so that the
  // order stays a strict weak one.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double va = variance[a], vb = variance[b];
    if (std::isnan(va) || std::isnan(vb)) return !std::isnan(va) && std::isnan(vb);
    return va > vb;
  });
  order.resize(std::min(limit, order.size()));
  std::vector<std::size_t> selected;
  for (std::size_t k : order) selected.push_back(numeric[k]);
  return selected;
}

void ltso_shuffle(std::vector<double>& values, uint64_t& state) {
  for (std::size_t i = values.size(); i-- > 1;) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t j = static_cast<std::size_t>(state % (static_cast<uint64_t>(i) + 1));
    std::swap(values[i], values[j]);
  }
}

double ltso_null_threshold(std::vector<double> null_scores, double alpha) {
  if (null_scores.empty()) return 0.0;
  // Ascending; a NaN score (which the correlations do not produce) goes last.
  std::sort(null_scores.begin(), null_scores.end(), [](double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
  });
  const double n = static_cast<double>(null_scores.size());
  const double q = std::clamp(1.0 - alpha / n, 0.0, 1.0);
  return null_scores[std::min(saturating_cast<std::size_t>(q * (n - 1.0)), null_scores.size() - 1)];
}

std::string ltso_accept_line(const VirtualFeatureDef& def, double score, double train_gain,
                             double eval_gain) {
  return format_message("[LTSO:accept] op={} score={:.6} train_gain={:.6} eval_gain={:.6}\n",
                        virtual_feature_op_name(def), score, train_gain, eval_gain);
}

std::string ltso_summary_line(std::size_t candidates, std::size_t accepted, bool honest,
                              std::size_t honest_rejected, double threshold) {
  return format_message(
      "[LTSO:summary] candidates={} accepted={} honest_eval={} honest_rejected={} "
      "threshold={:.6}\n",
      candidates, accepted, honest, honest_rejected, threshold);
}

void write_ltso_line(const std::string& line) { write_diagnostic_line(line); }

namespace {

LtsoCandidateSettings candidate_settings(const LtsoConfig& config, const LtsoSwitches& switches) {
  LtsoCandidateSettings settings;
  settings.ratio_eps_scale = config.ratio_eps_scale;
  settings.level_shrinkage = config.level_shrinkage;
  settings.walsh_only = switches.walsh_only;
  settings.walsh_enabled = switches.walsh_enabled;
  settings.pair_beam = switches.pair_beam;
  settings.triple_beam = switches.triple_beam;
  return settings;
}

// Every candidate's stats, against targets shuffled by one generator: the training one, then
// (continuing the generator) the evaluation one.
std::vector<CandidateStats> all_candidate_stats(const LtsoSearchData& d,
                                                const std::vector<LtsoCandidatePlan>& plans,
                                                const LtsoConfig& config, bool honest) {
  uint64_t state = kLtsoShuffleSeed;
  std::vector<double> shuffled(d.target.begin(), d.target.end());
  ltso_shuffle(shuffled, state);
  std::vector<double> shuffled_eval;
  if (honest) {
    shuffled_eval = *d.eval_target;
    ltso_shuffle(shuffled_eval, state);
  }
  const std::span<const double> eval_y =
      honest ? std::span<const double>(*d.eval_target) : std::span<const double>();
  return parallel_map(plans.size(), 1, [&](std::size_t k) {
    const std::vector<double> column = ltso_candidate_column(plans[k], d.columns);
    std::optional<std::vector<double>> eval_column;
    if (honest) eval_column = ltso_candidate_column(plans[k], *d.eval_columns);
    return candidate_stats(column, shuffled, d.target, config,
                           eval_column ? &*eval_column : nullptr, eval_y, shuffled_eval);
  });
}

// The best candidate of a round, with the gains its debug line reports.
struct RoundPick {
  std::optional<std::size_t> best;
  double score = 0.0;
  double reported_train = 0.0;
  double reported_eval = 0.0;
};

// The greedy rounds of a search: which candidates are still active, the residual of the target
// that the scores of a search without evaluation rows correlate with, and how many candidates
// the honest checks rejected.
struct AcceptanceRounds {
  const LtsoSearchData& d;
  const std::vector<LtsoCandidatePlan>& plans;
  const std::vector<CandidateStats>& stats;
  bool honest = false;
  std::vector<char> active;
  std::vector<double> residual;
  std::size_t honest_rejected = 0;

  // Every active candidate's score this round, and whether it duplicates `latest` (the feature
  // accepted last, if any): a candidate still active has been compared with every accepted
  // feature but the latest.
  std::vector<RoundValue> values(const std::vector<double>* latest) const {
    const bool needs_column = !honest || latest != nullptr;
    return parallel_map(plans.size(), 1, [&](std::size_t k) {
      RoundValue v;
      if (!active[k] || (honest && stats[k].honest_rejected)) return v;
      if (honest) v.score = stats[k].eval_gain;
      if (!needs_column) return v;
      const std::vector<double> column = ltso_candidate_column(plans[k], d.columns);
      if (!honest && column.size() >= 2) {
        v.score = std::fabs(finite_pair_correlation(column, residual));
      }
      if (latest != nullptr) {
        v.redundant = std::fabs(finite_pair_correlation(column, *latest)) > 0.985;
      }
      return v;
    });
  }

  // The first candidate of the highest score above the threshold; candidates the honest checks
  // reject and redundant ones leave the active set.
  RoundPick pick(const std::vector<RoundValue>& values, double threshold) {
    RoundPick p;
    p.score = threshold;
    for (std::size_t k = 0; k < plans.size(); ++k) {
      if (!active[k]) continue;
      if (honest && stats[k].honest_rejected) {
        active[k] = 0;
        ++honest_rejected;
        continue;
      }
      if (values[k].redundant) {
        active[k] = 0;
        continue;
      }
      if (values[k].score > p.score) {
        p.score = values[k].score;
        p.best = k;
        p.reported_train = honest ? stats[k].train_gain : values[k].score;
        p.reported_eval = honest ? stats[k].eval_gain : 0.0;
      }
    }
    return p;
  }
};

}  // namespace

std::vector<AcceptedVirtualFeature> ltso_search(const LtsoSearchData& d, const LtsoConfig& config,
                                                const LtsoSwitches& switches) {
  const bool honest = d.eval_columns != nullptr && d.eval_target != nullptr;
  if (!config.enabled || (!honest && !switches.allow_no_eval)) return {};

  const std::vector<std::size_t> selected =
      select_numeric_features(d.columns, d.numeric, config.max_numeric_features);
  // The candidates are kept as definitions; their columns are recomputed (to the same bits)
  // when needed rather than held all at once, which would take candidates x rows values.
  const std::vector<LtsoCandidatePlan> plans = plan_ltso_candidates(
      d.columns, selected, d.categorical, d.target, candidate_settings(config, switches));
  if (plans.empty()) return {};
  const std::size_t n_candidates = plans.size();
  const std::vector<CandidateStats> stats = all_candidate_stats(d, plans, config, honest);

  stop_if_requested();
  std::vector<double> nulls(n_candidates);
  for (std::size_t k = 0; k < n_candidates; ++k) nulls[k] = stats[k].null_score;
  const double t_train = ltso_null_threshold(std::move(nulls), config.null_alpha);
  // Honest null threshold: the largest honest gain against the shuffled evaluation target.
  double t_eval = 0.0;
  if (honest) {
    for (const CandidateStats& st : stats) {
      if (st.null_eval_gain) t_eval = std::fmax(t_eval, *st.null_eval_gain);
    }
    if (switches.walsh_only) t_eval *= switches.null_multiplier;
  }

  const std::size_t cap =
      switches.walsh_only
          ? std::min(std::max<std::size_t>(config.max_accept, 1), switches.walsh_max_accept)
          : config.max_accept;
  AcceptanceRounds rounds{d,
                          plans,
                          stats,
                          honest,
                          std::vector<char>(n_candidates, 1),
                          std::vector<double>(d.target.begin(), d.target.end())};
  centre_finite(rounds.residual);
  const double threshold = honest ? std::fmax(config.min_eval_gain, t_eval) : t_train;
  std::vector<AcceptedVirtualFeature> accepted;
  while (accepted.size() < cap) {
    stop_if_requested();
    const std::vector<double>* latest = accepted.empty() ? nullptr : &accepted.back().column;
    const RoundPick p = rounds.pick(rounds.values(latest), threshold);
    if (!p.best) break;
    rounds.active[*p.best] = 0;
    const LtsoCandidatePlan& plan = plans[*p.best];
    accepted.push_back({ltso_candidate_column(plan, d.columns), plan.def, p.score});
    if (switches.debug) {
      write_ltso_line(ltso_accept_line(plan.def, p.score, p.reported_train, p.reported_eval));
    }
    project_out(rounds.residual, accepted.back().column);
  }
  if (switches.debug) {
    write_ltso_line(ltso_summary_line(n_candidates, accepted.size(), honest, rounds.honest_rejected,
                                      honest ? t_eval : t_train));
  }
  return accepted;
}

}  // namespace orvane
