// The per-round schedules of the boosting loop: the depth of a round from the phase list, the
// round's L2 penalty, and the binary objective's rank-mix and focal schedules.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "boost/objectives/objectives.h"
#include "record/fit_plan.h"

namespace orvane {

struct OrvaneModel;

// One piece of a phase schedule: rounds whose progress (r + 1) / n_rounds is at most `fraction`
// use `depth`, unless an earlier piece already matched.
struct PhaseEntry {
  double fraction = 0.0;
  uint64_t depth = 0;
};

// The pieces of a schedule "fraction:depth, fraction:depth, ...", in the order given (neither
// sorted nor checked for range). A piece is trimmed and split at every ":"; it is kept only when
// it has exactly two parts and both parse. The fraction, untrimmed, is an optional sign, digits
// with at most one point (a digit on one side at least) and an optional exponent, or "inf",
// "infinity" or "nan" in any letter case; the depth, trimmed, is "full" (= max_depth) or
// digits with an optional leading "+" that fit in 64 bits.
std::vector<PhaseEntry> parse_name_value_list(std::string_view schedule, uint64_t max_depth);

// The depth of round r of n_rounds: the first entry whose fraction is >= (r + 1) / n_rounds,
// else max_depth.
uint64_t phase_round_depth(std::span<const PhaseEntry> phases, uint64_t r, uint64_t n_rounds,
                           uint64_t max_depth);

// The L2 penalty of round r: lambda_reg x (1 + schedule x r / (n_rounds - 1)) when the schedule is
// positive and there is more than one round, else lambda_reg.
double scheduled_lambda(double lambda_reg, double schedule, uint64_t r, uint64_t n_rounds);

// For "binary" only (other tasks keep `alpha` and `gamma`): the rank mix is off while the
// progress r / n_rounds is below start_frac; the focal weight is off from end_frac on when
// end_frac > 0.
RoundObjective binary_schedule(Task task, double alpha, double start_frac, double gamma,
                               double end_frac, uint64_t r, uint64_t n_rounds);

// The schedule options of a fit, read once at its start.
struct RoundSchedules {
  Task task = Task::kRegression;
  uint64_t n_rounds = 0;
  uint64_t max_depth = 0;
  double lambda_reg = 0.0;
  double lambda_schedule = 0.0;
  // The binary objective's values as the fit was given them.
  double rank_mix_alpha = 0.0;
  double rank_mix_start_frac = 0.0;
  double binary_focus_gamma = 0.0;
  double binary_focus_end_frac = 0.0;
  // The parsed phase schedule (empty: max_depth every round).
  std::vector<PhaseEntry> phases;
};

// What the schedules make of one round: its depth, its L2 penalty and its objective settings.
struct RoundSettings {
  uint64_t depth = 0;
  double lambda = 0.0;
  RoundObjective objective;
};

RoundSettings round_settings(const RoundSchedules& schedules, uint64_t r);

// Whether a binary schedule is set that can switch the objective between rounds.
bool binary_schedules_set(const RoundSchedules& schedules);

// Read from the model's options (the record may point into the model: it must outlive it).
// The schedule options of a fit of n_rounds rounds on this task (the phase list parsed).
RoundSchedules round_schedules(const OrvaneModel& m, Task task, uint64_t n_rounds);

}  // namespace orvane
