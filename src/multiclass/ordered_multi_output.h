// Ordered multi-output boosting: the training rows are split into B buckets, each bucket's
// vector-leaf trees are grown on the rows of the other buckets only, and every row's gradients
// are taken at its bucket's own margins, which only trees that never saw the row have advanced.
// A bucket's trees reach the model at 1/B of the learning rate, so the model averages the
// buckets' trees; they reach their bucket's margins at the full rate.
//
// Only row i of bucket bucket_of[i]'s margins is ever read, so one margin row per training row
// holds every bucket's copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/sampling/feature_sampling.h"
#include "multiclass/class_tree_job.h"
#include "multiclass/multi_output_round.h"
#include "platform/rng.h"
#include "platform/status.h"
#include "record/model.h"
#include "tree/binned_data.h"

namespace orvane {

// The largest bucket count a fit accepts (the setting may come from a model file).
constexpr uint64_t kMaxOrderedBuckets = 16;

// A ValueError naming ordered_n_buckets when it is 0 or above kMaxOrderedBuckets.
Status check_ordered_bucket_count(uint64_t ordered_n_buckets);

// Whether a fit of n_rows rows runs the ordered rounds: more than one row, ordered_boost and
// multi_output_tree on, prob_avg and honest off.
bool ordered_multi_output_on(const OrvaneModel& m, uint64_t n_rows);

struct OrderedMultiOutputState {
  uint64_t buckets = 0;  // B; 0: off
  std::vector<uint8_t> bucket_of_row;
  // For each bucket, the rows of every other bucket: bucket by bucket in bucket order, each
  // bucket's rows ascending.
  std::vector<std::vector<uint32_t>> complements;
  std::vector<double> margins;  // n_rows x K: row i's margins in bucket bucket_of_row[i]'s copy
  // n_rows x K: the model's margins (the starting margins, then every tree at
  // learning_rate / B); the bucket margins are drawn toward them.
  std::vector<double> model_margins;
};

// The set-up of a fit that runs the ordered rounds: B = min(n_rows, ordered_n_buckets) buckets
// from a shuffle keyed with seed + 9001, row j of the shuffle in bucket j mod B; every bucket's
// margins and the model margins start at the training rows' starting margins (start: n_rows x
// K, the given initial scores or the class base scores), the margins the model serves before
// its first tree, so that the gradients see a given initial score as the predictions do. The
// count must have passed check_ordered_bucket_count.
OrderedMultiOutputState set_up_ordered_multi_output(const OrvaneModel& m, uint64_t n_rows,
                                                    uint64_t k, std::span<const double> start);

// The vector-leaf tree jobs of ordered round in.chain.round, bucket by bucket: bucket b's
// in.chain.trees row samples drawn from its complement list (antithetic windows of one shuffled
// copy in the antithetic mode, else independent samples), then for each of them in order its
// feature mask from `features`, the round's feature sampling (the leader's alone for the first
// tree of bucket 0 when `leader` is set; otherwise the tree index is the sample's index in its
// bucket) and its seed, all from in.rng.
// Every job has the depth-wise grower's settings of a plain job, the main-effect job its own
// depth.
struct OrderedJobs {
  std::vector<ClassTreeJob> jobs;  // bucket by bucket
  std::vector<uint32_t> bucket_of_job;
};
OrderedJobs draw_ordered_jobs(const FeatureSamplingSettings& features,
                              const MultiOutputRoundInputs& in,
                              std::span<const std::vector<uint32_t>> complements,
                              std::optional<uint32_t> leader);

// One ordered round. `in.probs` is the softmax of the bucket margins; the class-major
// gradients, the jobs, their trees (and coupled steps), and the K x B x T clones appended
// class by class, each added to the training and evaluation margins at learning_rate / B and
// to its bucket's margins at the full learning rate. After a class's clones every row's bucket
// margin of the class is drawn toward its model margin: the gap is divided by
// 1 + kMulticlassStepGain x learning_rate.
void grow_ordered_multi_output_round(OrvaneModel& m, const MultiOutputRoundInputs& in,
                                     MultiOutputRoundBuffers& buffers,
                                     OrderedMultiOutputState& state);

}  // namespace orvane
