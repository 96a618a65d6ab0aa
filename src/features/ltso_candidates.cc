/*
 * Turns raw feature columns into a list of derived-feature definitions, then evaluates those
 * definitions into columns on request. Planning scores stump thresholds, sign products and
 * per-level statistics in parallel passes whose results are read back by position. The definitions
 * themselves are appended serially to one shared list, which keeps their order independent of
 * thread scheduling. Evaluation reads a definition and its clipping flag and nothing else from the
 * plan, so one plan serves training and evaluation rows alike. Feature indices must be
 * range-checked before the parallel passes use them to subscript the columns.
 */
#include "features/ltso_candidates.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "features/ltso_stats.h"
#include "platform/status.h"
#include "platform/thread_pool.h"

namespace orvane {
namespace {

using Def = VirtualFeatureDef;

// Categorical features with more distinct finite values than this give no level statistics.
constexpr std::size_t kMaxLevels = 128;

// Does two jobs: it checks the index and narrows it to the 32-bit form the definitions store. Some
// callers drop the result and call it for the check alone, which is what lets later code subscript
// and cast without checking again.
uint32_t column_index(std::size_t f, std::span<const std::vector<double>> columns) {
  ORVANE_CHECK(f < columns.size(), "candidate feature " + std::to_string(f) + " of " +
                                       std::to_string(columns.size()) + " columns");
  return static_cast<uint32_t>(f);
}

// Whether a candidate's columns are clipped by winsorize_column.
enum class Tails : uint8_t { kKept, kClipped };

// Each definition enters the plan through here, so the clipping choice is stated at every call
// beside the kind it applies to.
void add(std::vector<LtsoCandidatePlan>& out, Def::Kind kind, Tails tails) {
  out.push_back({Def{std::move(kind)}, tails == Tails::kClipped});
}

// |correlation| of the product of sign columns with the target, when finite and above 0.
std::optional<double> product_score(std::span<const SignFeature* const> factors,
                                    std::span<const double> target) {
  // Needs at least one factor, and every factor as long as the first, because the loop below
  // indexes all of them by the first one's row count.
  const std::size_t n = factors[0]->signs.size();
  std::vector<double> product(factors[0]->signs);
  for (std::size_t f = 1; f < factors.size(); ++f) {
    const std::vector<double>& s = factors[f]->signs;
    for (std::size_t r = 0; r < n; ++r) product[r] *= s[r];
  }
  // The absolute value lets a product that moves against the target rank equally with one that
  // moves with it.
  const double score = std::fabs(finite_pair_correlation(product, target));
  if (std::isfinite(score) && score > 0.0) return score;
  return std::nullopt;
}

// Two or three sign features (their positions in the list of sign features) and the score of
// their product.
struct ScoredSignPair {
  // Built with a < b, so a pair occurs once and never joins a feature with itself.
  std::size_t a, b;
  double score;
};
struct ScoredSignTriple {
  std::array<std::size_t, 3> positions;
  double score;
};

// Walsh products of the selected features' threshold signs: the best pairs under the pair
// beam, then the best distinct triples that extend a kept pair under the triple beam.
void add_walsh_products(std::vector<LtsoCandidatePlan>& out,
                        std::span<const std::vector<double>> columns,
                        std::span<const std::size_t> selected, std::span<const double> target,
                        const LtsoCandidateSettings& settings) {
  // Each feature alone through the generator: the same items, in list order, as one pass.
  auto items = parallel_map(selected.size(), 1, [&](std::size_t p) {
    // The generator is local to the task and sees a one-element slice, so tasks share no mutable
    // state.
    SignFeatureGenerator one{selected.subspan(p, 1), columns, target};
    return next_sign_feature(one);
  });
  // Selected features that yielded no sign feature drop out here. From this point positions refer
  // to this list and not to the selection, so the raw index has to be read from the item's own
  // feature field.
  std::vector<SignFeature> signs;
  for (auto& item : items) {
    if (item) signs.push_back(std::move(*item));
  }
  const std::size_t s = signs.size();
  // Every unordered pair in lexicographic order: s sign features give s(s - 1) / 2 of them, so 5
  // give 10.
  std::vector<std::pair<std::size_t, std::size_t>> all_pairs;
  for (std::size_t a = 0; a < s; ++a) {
    for (std::size_t b = a + 1; b < s; ++b) all_pairs.emplace_back(a, b);
  }
  const auto pair_scores = parallel_map(all_pairs.size(), 1, [&](std::size_t k) {
    const SignFeature* f[2] = {&signs[all_pairs[k].first], &signs[all_pairs[k].second]};
    return product_score(f, target);
  });
  // Pairs without a usable score are left out before sorting; the comparator below relies on that.
  std::vector<ScoredSignPair> pairs;
  for (std::size_t k = 0; k < all_pairs.size(); ++k) {
    if (pair_scores[k]) pairs.push_back({all_pairs[k].first, all_pairs[k].second, *pair_scores[k]});
  }
  // Scores are finite here, so the order is a strict weak one.
  std::sort(pairs.begin(), pairs.end(), [](const ScoredSignPair& x, const ScoredSignPair& y) {
    // Equal scores fall back to the positions, which are unique per pair. The order is therefore
    // total, and the unstable std::sort still gives one fixed result.
    if (x.score != y.score) return x.score > y.score;
    if (x.a != y.a) return x.a < y.a;
    return x.b < y.b;
  });
  // A beam of 0 still keeps one pair, and the outer minimum means resize can only shrink the list:
  // a beam of 32 over 10 pairs keeps 10.
  pairs.resize(std::min(std::max<std::size_t>(settings.pair_beam, 1), pairs.size()));
  for (const ScoredSignPair& p : pairs) {
    const SignFeature &sa = signs[p.a], &sb = signs[p.b];
    add(out,
        Def::Walsh2{column_index(sa.feature, columns), sa.threshold,
                    column_index(sb.feature, columns), sb.threshold},
        Tails::kKept);
  }
  // A third factor needs at least three sign features and a kept pair to extend. A triple beam of
  // 0 turns the triples off but leaves the pairs already added.
  if (s <= 2 || pairs.empty() || settings.triple_beam == 0) return;
  std::vector<std::array<std::size_t, 3>> extensions;
  for (const ScoredSignPair& p : pairs) {
    // Each kept pair is extended by each remaining sign feature, on either side of the pair's
    // positions. With 5 sign features and all 10 pairs kept this makes 30 extensions for only 10
    // distinct triples, each reached three times.
    for (std::size_t c = 0; c < s; ++c) {
      if (c != p.a && c != p.b) extensions.push_back({p.a, p.b, c});
    }
  }
  const auto triple_scores = parallel_map(extensions.size(), 1, [&](std::size_t k) {
    const auto& e = extensions[k];
    const SignFeature* f[3] = {&signs[e[0]], &signs[e[1]], &signs[e[2]]};
    return product_score(f, target);
  });
  std::vector<ScoredSignTriple> triples;
  for (std::size_t k = 0; k < extensions.size(); ++k) {
    if (!triple_scores[k]) continue;
    // Sorting gives every route to a triple the same key: pair (0, 2) with 1 and pair (0, 1) with
    // 2 both become {0, 1, 2}. Without it the copies would not compare equal below.
    std::array<std::size_t, 3> positions = extensions[k];
    std::sort(positions.begin(), positions.end());
    triples.push_back({positions, *triple_scores[k]});
  }
  std::sort(triples.begin(), triples.end(),
            [](const ScoredSignTriple& x, const ScoredSignTriple& y) {
              if (x.score != y.score) return x.score > y.score;
              return x.positions < y.positions;
            });
  // A triple reached from two kept pairs has one product and so one score: its copies sit
  // next to each other.
  triples.erase(std::unique(triples.begin(), triples.end(),
                            [](const ScoredSignTriple& x, const ScoredSignTriple& y) {
                              return x.positions == y.positions;
                            }),
                triples.end());
  // Cut only after the copies are gone, otherwise repeats of one triple would use up places in the
  // beam.
  triples.resize(std::min(settings.triple_beam, triples.size()));
  for (const ScoredSignTriple& t : triples) {
    const SignFeature &si = signs[t.positions[0]], &sj = signs[t.positions[1]],
                      &sk = signs[t.positions[2]];
    add(out,
        Def::Walsh3{column_index(si.feature, columns), si.threshold,
                    column_index(sj.feature, columns), sj.threshold,
                    column_index(sk.feature, columns), sk.threshold},
        Tails::kKept);
  }
}

// Whether a column has at most kMaxLevels distinct finite values (exact equality).
bool few_levels(const std::vector<double>& column) {
  std::vector<double> finite;
  for (double v : column) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  std::sort(finite.begin(), finite.end());
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < finite.size(); ++k) {
    if (k == 0 || finite[k] != finite[k - 1]) {
      // Stops at the 129th distinct value; exactly 128 still passes.
      if (++distinct > kMaxLevels) return false;
    }
  }
  return true;
}

// Shrunk per-level means and spreads of numeric column v over the levels of categorical
// column c, with the global mean and spread; none with fewer than 4 finite pairs or 2 levels.
struct LevelStats {
  // Parallel arrays: entry k of each describes the same level, and the levels are strictly
  // ascending.
  std::vector<double> levels, means, spreads;
  double global_mean = 0.0, global_spread = 0.0;
};

// Sorts the usable rows by level so that each level becomes one contiguous run, then walks the
// runs once. The shrinkage acts as a number of extra rows that sit at the global statistics.
std::optional<LevelStats> level_stats(const std::vector<double>& xc, const std::vector<double>& xv,
                                      double shrinkage) {
  const std::size_t n = std::min(xc.size(), xv.size());
  // (level, value) pairs sorted by level, rows of one level in row order.
  std::vector<FinitePair> pairs;
  for (std::size_t r = 0; r < n; ++r) {
    // A row counts only when both sides are finite, so a level whose numeric values are all
    // missing gets no entry.
    if (std::isfinite(xc[r]) && std::isfinite(xv[r])) pairs.push_back({xc[r], xv[r]});
  }
  if (pairs.size() < 4) return std::nullopt;
  stable_sort_by_x(pairs);
  std::vector<double> values(pairs.size());
  // Values copied out in sorted order, so that a level's rows can be passed on as a span without
  // another copy.
  for (std::size_t k = 0; k < pairs.size(); ++k) values[k] = pairs[k].y;
  double sum = 0.0;
  for (double v : values) sum += v;
  LevelStats st;
  st.global_mean = sum / static_cast<double>(values.size());
  // The inner fmax turns a negative or NaN variance into 0, and the outer one keeps the global
  // spread at 1e-6 or more even for a constant column.
  st.global_spread = std::fmax(std::sqrt(std::fmax(finite_population_variance(values), 0.0)), 1e-6);
  for (std::size_t begin = 0; begin < pairs.size();) {
    std::size_t end = begin + 1;
    while (end < pairs.size() && pairs[end].x == pairs[begin].x) ++end;
    const std::span<const double> group(values.data() + begin, end - begin);
    double group_sum = 0.0;
    for (double v : group) group_sum += v;
    const double count = static_cast<double>(group.size());
    const double mean = group_sum / count;
    const double spread = std::sqrt(std::fmax(finite_population_variance(group), 0.0));
    st.levels.push_back(pairs[begin].x);
    // With shrinkage 10, a global mean of 2 and a level of 5 rows averaging 8, the result is (10 *
    // 2 + 5 * 8) / 15 = 4. Small levels stay near the global mean and large ones approach their
    // own.
    st.means.push_back((shrinkage * st.global_mean + count * mean) / (shrinkage + count));
    // Same weights as the mean. With a positive shrinkage the result stays above 0 even for a
    // level whose values are all equal, because the global spread has a floor.
    st.spreads.push_back((shrinkage * st.global_spread + count * spread) / (shrinkage + count));
    begin = end;
  }
  if (st.levels.size() < 2) return std::nullopt;
  return st;
}

void add_level_statistics(std::vector<LtsoCandidatePlan>& out,
                          std::span<const std::vector<double>> columns,
                          std::span<const std::size_t> selected,
                          std::span<const std::size_t> categorical, double shrinkage) {
  // Called for the checks alone: the parallel passes subscript with these indices, and the casts
  // further down depend on them too.
  for (std::size_t c : categorical) column_index(c, columns);
  for (std::size_t v : selected) column_index(v, columns);
  const auto usable = parallel_map(
      categorical.size(), 1, [&](std::size_t k) { return few_levels(columns[categorical[k]]); });
  // Level counts are tested once per categorical feature, before pairing, so an unusable one costs
  // no work per numeric feature.
  std::vector<std::pair<std::size_t, std::size_t>> combos;
  for (std::size_t k = 0; k < categorical.size(); ++k) {
    if (!usable[k]) continue;
    for (std::size_t v : selected) combos.emplace_back(categorical[k], v);
  }
  auto stats = parallel_map(combos.size(), 1, [&](std::size_t k) {
    return level_stats(columns[combos[k].first], columns[combos[k].second], shrinkage);
  });
  for (std::size_t k = 0; k < combos.size(); ++k) {
    if (!stats[k]) continue;
    const uint32_t c = static_cast<uint32_t>(combos[k].first);
    const uint32_t v = static_cast<uint32_t>(combos[k].second);
    // A mutable reference, because the arrays are handed over piece by piece: each one is copied
    // while a later definition still needs it and moved at its last use. Reordering the three
    // calls means revisiting which of them move.
    LevelStats& st = *stats[k];
    add(out, Def::CatMeanBy{v, c, st.levels, st.means, st.global_mean}, Tails::kKept);
    add(out, Def::CatDevBy{v, c, st.levels, std::move(st.means), st.global_mean}, Tails::kClipped);
    add(out, Def::CatStdBy{v, c, std::move(st.levels), std::move(st.spreads), st.global_spread},
        Tails::kKept);
  }
}

}  // namespace

std::vector<LtsoCandidatePlan> plan_ltso_candidates(std::span<const std::vector<double>> columns,
                                                    std::span<const std::size_t> selected,
                                                    std::span<const std::size_t> categorical,
                                                    std::span<const double> target,
                                                    const LtsoCandidateSettings& settings) {
  // Must come before the parallel passes, which subscript the columns with these indices.
  for (std::size_t f : selected) column_index(f, columns);
  std::vector<LtsoCandidatePlan> out;
  // Results are by position in the selection, not by raw feature index, and may be empty for a
  // feature.
  const auto thresholds = parallel_map(selected.size(), 1, [&](std::size_t p) {
    return best_stump_threshold(columns[selected[p]], target);
  });
  const auto eps_floors = parallel_map(selected.size(), 1, [&](std::size_t p) {
    const std::vector<double>& x = columns[selected[p]];
    std::size_t finite = 0;
    for (double v : x) finite += std::isfinite(v);
    // With fewer than two finite values the standard deviation is taken as 1, so the floor is the
    // scale itself.
    if (finite < 2) return std::fmax(settings.ratio_eps_scale, 1e-6);
    // With scale 0.001 a standard deviation of 50 gives a floor of 0.05, and a constant column
    // gets 1e-6.
    return std::fmax(settings.ratio_eps_scale * std::sqrt(finite_population_variance(x)), 1e-6);
  });

  // A. Hinges at each feature's stump threshold, then ratios and differences with every later
  // feature.
  std::vector<std::pair<uint32_t, double>> threshold_list;
  for (std::size_t p = 0; p < selected.size(); ++p) {
    const uint32_t i = static_cast<uint32_t>(selected[p]);
    // A feature without a threshold gets no hinges and gates nothing, yet still takes part in
    // ratios and differences and can be gated by others.
    if (thresholds[p]) {
      const double t = *thresholds[p];
      threshold_list.emplace_back(i, t);
      if (!settings.walsh_only) {
        add(out, Def::HingePos{i, t}, Tails::kClipped);
        add(out, Def::HingeNeg{i, t}, Tails::kClipped);
      }
    }
    if (settings.walsh_only) continue;
    for (std::size_t q = p + 1; q < selected.size(); ++q) {
      const uint32_t j = static_cast<uint32_t>(selected[q]);
      // The floor is taken at q because j is the denominator. Only the earlier feature over the
      // later one is built, so the selection order decides which way round a ratio goes.
      add(out, Def::Ratio{i, j, eps_floors[q]}, Tails::kClipped);
      add(out, Def::Diff{i, j}, Tails::kKept);
    }
  }
  // B. Every other feature gated by each stump threshold.
  if (!settings.walsh_only) {
    for (const auto& [g, t] : threshold_list) {
      for (std::size_t v : selected) {
        // A feature is not gated by its own threshold.
        if (v == g) continue;
        add(out, Def::GatedAbove{g, static_cast<uint32_t>(v), t}, Tails::kClipped);
        add(out, Def::GatedBelow{g, static_cast<uint32_t>(v), t}, Tails::kClipped);
      }
    }
  }
  // C. Walsh products.
  if (settings.walsh_enabled && selected.size() >= 2) {
    add_walsh_products(out, columns, selected, target, settings);
  }
  // D. Per-level statistics.
  if (!settings.walsh_only && !categorical.empty() && !selected.empty()) {
    add_level_statistics(out, columns, selected, categorical, settings.level_shrinkage);
  }
  return out;
}

// Both the planned search and build_ltso_candidates get their values through here, so a
// candidate's clipping is applied in one place.
std::vector<double> ltso_candidate_column(const LtsoCandidatePlan& plan,
                                          std::span<const std::vector<double>> columns) {
  std::vector<double> column = eval_virtual_feature_columns(plan.def, columns);
  if (plan.clipped) column = winsorize_column(column);
  return column;
}

// Memory grows with candidates times rows, since nothing is released until the caller drops the
// result.
std::vector<VirtualFeatureCandidate> build_ltso_candidates(
    std::span<const std::vector<double>> columns, std::span<const std::size_t> selected,
    std::span<const std::size_t> categorical, std::span<const double> target,
    const std::vector<std::vector<double>>* eval_columns, const LtsoCandidateSettings& settings) {
  std::vector<LtsoCandidatePlan> plans =
      plan_ltso_candidates(columns, selected, categorical, target, settings);
  return parallel_map(plans.size(), 1, [&](std::size_t k) {
    VirtualFeatureCandidate c;
    c.column = ltso_candidate_column(plans[k], columns);
    // Without evaluation columns the optional stays empty, which differs from holding an empty
    // column.
    if (eval_columns != nullptr) c.eval_column = ltso_candidate_column(plans[k], *eval_columns);
    c.def = plans[k].def;
    return c;
  });
}

}  // namespace orvane
