/*
 * Parses the phase list once and then computes the depth, penalty and objective of a round from
 * its index alone. round_schedules copies the model's options and has the list parsed;
 * round_settings combines the three schedules for one round. Nothing is carried from round to
 * round, so rounds may be asked for in any order. The index is 0-based and the progress formulas
 * divide by n_rounds, so n_rounds must be above 0.
 */
#include "boost/schedules/round_schedules.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

#include "record/model.h"

namespace orvane {
namespace {

// A fixed set of characters, so trimming does not vary with the C locale as std::isspace can.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is lowered, so `b` must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// The plain decimal form only: no blanks, no hexadecimal, no "nan(...)" payloads.
bool parse_fraction(std::string_view s, double& out) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const bool special = equals_ignoring_case(body, "inf") ||
                       equals_ignoring_case(body, "infinity") || equals_ignoring_case(body, "nan");
  if (!special) {
    std::size_t i = 0;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." fails.
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      const std::size_t exponent_start = i;
      while (i < body.size() && is_digit(body[i])) ++i;
      // An exponent mark needs at least one digit after it: "1e" and "1e+" are rejected.
      if (i == exponent_start) return false;
    }
    if (i != body.size()) return false;
  }
  // from_chars takes no leading "+"; the sign is put back by hand.
  double v = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Checked before the error code because an out-of-range number still reports its full length as
  // consumed, so the branch below sees only complete numbers.
  if (end != body.data() + body.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow and underflow round as the decimal value does; from_chars leaves v alone.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return false;
  }
  out = !s.empty() && s.front() == '-' ? -v : v;
  return true;
}

// "full" is matched in lower case only. The digit test after the optional "+" rejects "+" alone
// and a second sign. `out` may already be written when trailing text makes this return false, so
// it is meaningful only on true.
bool parse_depth(std::string_view s, uint64_t max_depth, uint64_t& out) {
  s = trim(s);
  if (s == "full") {
    out = max_depth;
    return true;
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !is_digit(s.front())) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::vector<PhaseEntry> parse_name_value_list(std::string_view schedule, uint64_t max_depth) {
  std::vector<PhaseEntry> out;
  std::size_t start = 0;
  // The bound includes size() so that the piece after a trailing comma is visited too; the last
  // piece moves start to size() + 1, which ends the loop.
  while (start <= schedule.size()) {
    std::size_t comma = schedule.find(',', start);
    if (comma == std::string_view::npos) comma = schedule.size();
    const std::string_view piece = trim(schedule.substr(start, comma - start));
    start = comma + 1;
    const std::size_t colon = piece.find(':');
    // A malformed piece is dropped without affecting its neighbours: "0.5:4, bad, 1.0:full" with
    // max_depth 8 yields {0.5, 4} and {1.0, 8}.
    if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    PhaseEntry e;
    if (parse_fraction(piece.substr(0, colon), e.fraction) &&
        parse_depth(piece.substr(colon + 1), max_depth, e.depth)) {
      out.push_back(e);
    }
  }
  return out;
}

uint64_t phase_round_depth(std::span<const PhaseEntry> phases, uint64_t r, uint64_t n_rounds,
                           uint64_t max_depth) {
  const double f = static_cast<double>(r + 1) / static_cast<double>(n_rounds);
  for (const PhaseEntry& e : phases) {
    // The list order decides, so a larger fraction placed first hides the smaller ones after it.
    // With {0.5, 4} then {1.0, 8} over 10 rounds, round 4 (progress 0.5) gets 4 and round 5 (0.6)
    // gets 8. A NaN fraction never matches.
    if (e.fraction >= f) return e.depth;
  }
  return max_depth;
}

double scheduled_lambda(double lambda_reg, double schedule, uint64_t r, uint64_t n_rounds) {
  // A single round would make the divisor below 0. With lambda_reg 2, schedule 0.5 and 11 rounds,
  // the penalty is 2 at round 0, 2.5 at round 5 and 3 at round 10.
  if (n_rounds == 1 || !(schedule > 0.0)) return lambda_reg;
  return lambda_reg * (1.0 + schedule * static_cast<double>(r) / static_cast<double>(n_rounds - 1));
}

RoundObjective binary_schedule(Task task, double alpha, double start_frac, double gamma,
                               double end_frac, uint64_t r, uint64_t n_rounds) {
  // The initialiser takes gamma before alpha, the reverse of the parameter order; both are
  // doubles, so a swap would compile.
  RoundObjective s{gamma, alpha};
  if (task != Task::kBinary) return s;
  // Progress here starts at 0, unlike the phase list's, which counts the current round as done.
  const double p = static_cast<double>(r) / static_cast<double>(n_rounds);
  // The 1e-12 makes a round that lands on a boundary count as having reached it despite rounding.
  // Over 10 rounds, a start of 0.3 drops the mix in rounds 0 to 2, and an end of 0.5 drops the
  // focal weight from round 5.
  if (alpha > 0.0 && p + 1e-12 < start_frac) s.rank_mix_alpha = 0.0;
  if (gamma > 0.0 && p + 1e-12 >= end_frac && end_frac > 0.0) s.binary_focus_gamma = 0.0;
  return s;
}

RoundSettings round_settings(const RoundSchedules& s, uint64_t r) {
  RoundSettings out;
  out.objective = binary_schedule(s.task, s.rank_mix_alpha, s.rank_mix_start_frac,
                                  s.binary_focus_gamma, s.binary_focus_end_frac, r, s.n_rounds);
  out.depth = phase_round_depth(s.phases, r, s.n_rounds, s.max_depth);
  out.lambda = scheduled_lambda(s.lambda_reg, s.lambda_schedule, r, s.n_rounds);
  return out;
}

// A start fraction of 0 cannot switch anything, since progress is never below it. The task is not
// consulted, so the answer concerns the options alone.
bool binary_schedules_set(const RoundSchedules& s) {
  return (s.binary_focus_gamma > 0.0 && s.binary_focus_end_frac > 0.0) ||
         (s.rank_mix_alpha > 0.0 && s.rank_mix_start_frac > 0.0);
}

RoundSchedules round_schedules(const OrvaneModel& m, Task task, uint64_t n_rounds) {
  RoundSchedules s;
  s.task = task;
  s.n_rounds = n_rounds;
  s.max_depth = m.max_depth;
  s.lambda_reg = m.lambda_reg;
  s.lambda_schedule = m.lambda_schedule;
  s.rank_mix_alpha = m.rank_mix_alpha;
  s.rank_mix_start_frac = m.rank_mix_start_frac;
  s.binary_focus_gamma = m.binary_focus_gamma;
  s.binary_focus_end_frac = m.binary_focus_end_frac;
  // "full" is resolved against max_depth here, so the stored entries hold plain depths.
  if (!m.phase_schedule.empty()) s.phases = parse_name_value_list(m.phase_schedule, m.max_depth);
  return s;
}

}  // namespace orvane
