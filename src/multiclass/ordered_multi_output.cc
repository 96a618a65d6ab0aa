#include "multiclass/ordered_multi_output.h"

#include <algorithm>
#include <utility>

#include "boost/modes/fold_ordered.h"
#include "boost/objectives/score_kernels.h"
#include "boost/sampling/feature_sampling.h"
#include "boost/sampling/row_sampling.h"
#include "multiclass/class_draws.h"
#include "multiclass/class_labels.h"
#include "platform/format.h"
#include "platform/numeric.h"
#include "tree/batch_predict.h"
#include "tree/compact_tree.h"

namespace orvane {
namespace {

// The row samples of one bucket's trees, drawn from its complement list.
std::vector<std::vector<uint32_t>> bucket_samples(const RowSamplingSettings& s, Rng& rng,
                                                  std::span<const uint32_t> rows, uint64_t trees) {
  const double rate = s.subsample_rate;
  if (trees < 2) return {sample_rows_multiclass(s.use_bootstrap, rng, rows, rate)};
  if (s.antithetic_subtrees && !s.use_bootstrap && rate > 0.0 && rate < 1.0) {
    return antithetic_windows(rows, rate, rng, trees);
  }
  std::vector<std::vector<uint32_t>> samples;
  samples.reserve(static_cast<std::size_t>(trees));
  for (uint64_t t = 0; t < trees; ++t) {
    samples.push_back(sample_rows_multiclass(s.use_bootstrap, rng, rows, rate));
  }
  return samples;
}

// Left alone, the bucket margins feed on each other: a bucket's trees fit the other buckets'
// residuals, each at that bucket's own margins, so where the buckets disagree every round drives
// them further apart (by a factor up to 1 + 2 lr / (B - 1) a round: the per-class Newton steps of
// a softmax add up to as much as twice the step the margin differences need). Margins grew
// beyond 1e4 within 100 rounds. After a class's trees of a round, the gap between a row's bucket
// margin and its model margin is divided by 1 + `size` (2 lr), which cancels that growth; what a
// row's own bucket would have taught the model still stays out of its margins for as long as the
// boosting takes to relearn it.
void draw_bucket_margins_in(OrderedMultiOutputState& state, uint64_t c, std::size_t width,
                            double size) {
  if (!(size > 0.0)) return;
  const double keep = 1.0 / (1.0 + size);
  const std::size_t n = state.bucket_of_row.size();
  const double* model = state.model_margins.data() + c;
  double* own = state.margins.data() + c;
  for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      own[i * width] = model[i * width] + keep * (own[i * width] - model[i * width]);
    }
  });
}

}  // namespace

Status check_ordered_bucket_count(uint64_t ordered_n_buckets) {
  if (ordered_n_buckets >= 1 && ordered_n_buckets <= kMaxOrderedBuckets) return Status::ok();
  return Status::value_error(
      format_message("ordered_n_buckets must be between 1 and {} to train, not {}",
                     kMaxOrderedBuckets, ordered_n_buckets));
}

bool ordered_multi_output_on(const OrvaneModel& m, uint64_t n_rows) {
  return n_rows > 1 && m.ordered_boost && m.multi_output_tree && !m.prob_avg && !m.honest;
}

OrderedMultiOutputState set_up_ordered_multi_output(const OrvaneModel& m, uint64_t n_rows,
                                                    uint64_t k, std::span<const double> start) {
  ORVANE_CHECK(m.ordered_n_buckets >= 1 && m.ordered_n_buckets <= kMaxOrderedBuckets,
               "ordered buckets: the count was not checked");
  ORVANE_CHECK(start.size() == saturating_mul(n_rows, k),
               "ordered buckets: one starting margin a row and class");
  OrderedMultiOutputState s;
  s.buckets = std::min(n_rows, m.ordered_n_buckets);
  // The key wraps round like every other derived seed.
  s.bucket_of_row = assign_folds(n_rows, s.buckets, m.seed + 9001);
  const std::size_t n = static_cast<std::size_t>(n_rows);
  std::vector<std::vector<uint32_t>> members(static_cast<std::size_t>(s.buckets));
  for (std::size_t i = 0; i < n; ++i)
    members[s.bucket_of_row[i]].push_back(static_cast<uint32_t>(i));
  s.complements.resize(members.size());
  for (std::size_t b = 0; b < members.size(); ++b) {
    std::vector<uint32_t>& rows = s.complements[b];
    rows.reserve(n - members[b].size());
    for (std::size_t o = 0; o < members.size(); ++o) {
      if (o != b) rows.insert(rows.end(), members[o].begin(), members[o].end());
    }
  }
  s.margins.assign(start.begin(), start.end());
  s.model_margins = s.margins;
  return s;
}

OrderedJobs draw_ordered_jobs(const FeatureSamplingSettings& features,
                              const MultiOutputRoundInputs& in,
                              std::span<const std::vector<uint32_t>> complements,
                              std::optional<uint32_t> leader) {
  ORVANE_CHECK(in.binned != nullptr && in.rng != nullptr && in.options != nullptr,
               "ordered jobs drawn without their inputs");
  Rng& rng = *in.rng;
  const std::size_t n_features = static_cast<std::size_t>(in.binned->n_features);
  const uint64_t round = in.chain.round;
  const RowSamplingSettings& row_settings = in.options->row_sampling;
  const uint64_t trees = std::max<uint64_t>(in.chain.trees, 1);
  OrderedJobs out;
  out.jobs.reserve(static_cast<std::size_t>(saturating_mul(complements.size(), trees)));
  for (std::size_t b = 0; b < complements.size(); ++b) {
    std::vector<std::vector<uint32_t>> samples =
        bucket_samples(row_settings, rng, complements[b], trees);
    ORVANE_CHECK(samples.size() == trees, "ordered round: a bucket without its samples");
    for (uint64_t t = 0; t < trees; ++t) {
      ClassTreeJob job;
      job.rows = std::move(samples[t]);
      job.structure_rows = job.rows;
      const bool main_effect = b == 0 && t == 0 && leader.has_value();
      job.feature_mask = tree_feature_mask(features, rng, n_features, round, t,
                                           main_effect ? leader : std::nullopt);
      job.tree_seed = rng.next_u64();
      // One tree kind for every sample: no mix of kinds on this path.
      ClassJobShape& shape = job;
      shape = class_job_shape(in.options->jobs, t, 1, main_effect);
      out.jobs.push_back(std::move(job));
      out.bucket_of_job.push_back(static_cast<uint32_t>(b));
    }
  }
  return out;
}

void grow_ordered_multi_output_round(OrvaneModel& m, const MultiOutputRoundInputs& in,
                                     MultiOutputRoundBuffers& buffers,
                                     OrderedMultiOutputState& state) {
  ORVANE_CHECK(in.binned != nullptr && in.rng != nullptr && in.options != nullptr,
               "ordered round without its inputs");
  ORVANE_CHECK(state.buckets >= 1, "ordered round without its buckets");
  const BinnedData& binned = *in.binned;
  const std::size_t n = static_cast<std::size_t>(binned.n_rows);
  const uint64_t k = in.k;
  const std::size_t width = static_cast<std::size_t>(k);
  ORVANE_CHECK(in.margins.size() >= n * width && state.margins.size() >= n * width &&
                   state.bucket_of_row.size() == n,
               "ordered round: margins or buckets do not match the rows");

  fill_class_major_gradients(in, buffers);
  const std::optional<uint32_t> leader =
      multi_output_leader(*in.options, binned, buffers.grad, buffers.hess, k, in.chain.round);
  const OrderedJobs drawn = draw_ordered_jobs(
      round_feature_sampling(*in.options, m.feature_usage_ema), in, state.complements, leader);
  const ClassRoundInputs round{&binned, k, buffers.grad, buffers.hess, in.probs};
  // The trees one after the other: the growers use the pool themselves.
  const std::vector<BuiltClassJob> built = built_class_jobs(
      in, drawn.jobs,
      build_class_trees(*in.options, drawn.jobs, round, JobOrder::kOneAfterAnother));

  const ClassCloneContext ctx{&binned, k, in.chain, in.cat_tuple, in.options};
  const double model_step = in.options->learning_rate / static_cast<double>(state.buckets);
  const double bucket_step = in.options->learning_rate;
  std::vector<double>& out = buffers.clones.tree_rows;
  for (uint64_t c = 0; c < k; ++c) {
    const ClassGradients cls = class_gradients(buffers, c, n);
    for (std::size_t j = 0; j < built.size(); ++j) {
      const BuiltClassJob& b = built[j];
      DecisionTree clone = class_clone_of_job(ctx, b, cls);
      out.assign(n, 0.0);
      add_tree_predictions_cached(clone, binned, b.leaf_of_row, out, 1.0);
      // The model takes 1/B of every bucket's tree; the tree's own bucket, whose rows it never
      // saw, takes all of it.
      const uint8_t bucket = static_cast<uint8_t>(drawn.bucket_of_job[j]);
      const uint8_t* bucket_of = state.bucket_of_row.data();
      const double* o = out.data();
      double* train = in.margins.data() + c;
      double* own = state.margins.data() + c;
      double* model = state.model_margins.data() + c;
      for_score_blocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          train[i * width] += model_step * o[i];
          model[i * width] += model_step * o[i];
          if (bucket_of[i] == bucket) own[i * width] += bucket_step * o[i];
        }
      });
      if (in.eval != nullptr) {
        add_tree_to_eval_column(*in.eval, k, clone, c, in.eval_margins, buffers.clones.tree_eval,
                                model_step);
      }
      m.dart_tree_weights.push_back(1.0);
      m.trees.push_back(std::move(clone));
    }
    draw_bucket_margins_in(state, c, width, bucket_step * kMulticlassStepGain);
  }
}

}  // namespace orvane
