/*
 * Turns floating-point labels into class indices and derives the class count, starting scores and
 * merge target from them. Every function that reads labels goes through class_index, so 2.9 counts
 * as class 2 throughout. check_class_labels bounds K, and so has to pass before K sizes the
 * margins or class_indices narrows to 32 bits.
 */
#include "multiclass/class_labels.h"

#include <algorithm>
#include <cmath>

#include "platform/format.h"

namespace orvane {

uint64_t class_count(std::span<const double> labels) {
  if (labels.empty()) return 1;
  uint64_t top = 0;
  for (double v : labels) top = std::max(top, class_index(v));
  // Saturating keeps an index already at the 64-bit maximum from wrapping K to 0, which would slip
  // under the kMaxClasses test.
  return saturating_add(top, 1);
}

Status check_class_labels(std::span<const double> labels, std::span<const double> eval_labels) {
  const uint64_t k = class_count(labels);
  if (k > kMaxClasses) {
    // Dereferencing top is valid because empty labels give K = 1 and never reach this branch.
    const auto top = std::max_element(labels.begin(), labels.end(), [](double a, double b) {
      return class_index(a) < class_index(b);
    });
    return Status::value_error(format_message(
        "multiclass labels must be class indices: the label {} gives {} classes, more than the "
        "{} a fit accepts",
        *top, k, kMaxClasses));
  }
  for (double v : eval_labels) {
    if (class_index(v) >= k) {
      return Status::value_error(format_message(
          "eval_y holds the label {}, but the training labels give {} classes (0 to {})", v, k,
          k - 1));
    }
  }
  return Status::ok();
}

std::vector<uint32_t> class_indices(std::span<const double> labels) {
  std::vector<uint32_t> out(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const uint64_t c = class_index(labels[i]);
    ORVANE_CHECK(c <= UINT32_MAX, "class_indices: a class index beyond 32 bits");
    out[i] = static_cast<uint32_t>(c);
  }
  return out;
}

std::vector<double> class_base_scores(std::span<const double> labels, uint64_t k) {
  const std::size_t n_classes = static_cast<std::size_t>(k);
  // Starting at one keeps the logarithm finite for a class without rows. Labels 0, 0, 1 with K = 2
  // give counts 3 and 2 over a total of 5, logs of about -0.511 and -0.916, and centred scores of
  // about 0.203 and -0.203.
  std::vector<double> counts(n_classes, 1.0);
  for (double v : labels) {
    const uint64_t c = class_index(v);
    if (c < k) counts[static_cast<std::size_t>(c)] += 1.0;
  }
  const double total = static_cast<double>(labels.size()) + static_cast<double>(k);
  std::vector<double> s(n_classes);
  double sum = 0.0;
  for (std::size_t c = 0; c < n_classes; ++c) {
    s[c] = std::log(counts[c] / total);
    sum += s[c];
  }
  const double mean = sum / static_cast<double>(n_classes);
  // Taking the same constant from every class leaves the softmax probabilities unchanged.
  for (double& v : s) v -= mean;
  return s;
}

std::vector<double> base_score_rows(std::span<const double> base, std::size_t n, uint64_t k) {
  const std::size_t width = static_cast<std::size_t>(k);
  std::vector<double> out(static_cast<std::size_t>(saturating_mul(n, k)), 0.0);
  if (base.size() == width) {
    for (std::size_t r = 0; r < n; ++r)
      std::copy(base.begin(), base.end(), out.begin() + r * width);
  }
  return out;
}

OneHotTarget one_hot_merge_target(std::span<const double> labels) {
  OneHotTarget t;
  const std::size_t n = labels.size();
  t.k = std::max<uint64_t>(class_count(labels), 2);
  const std::size_t k = static_cast<std::size_t>(t.k);
  std::vector<std::size_t> row_class(n);
  std::vector<double> share(k, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    row_class[r] = static_cast<std::size_t>(std::min(class_index(labels[r]), t.k - 1));
    share[row_class[r]] += 1.0;
  }
  // The floor of one avoids 0/0 when there are no labels.
  const double rows = static_cast<double>(std::max<std::size_t>(n, 1));
  for (double& p : share) p /= rows;
  t.values.resize(saturating_mul(n, k));
  for (std::size_t r = 0; r < n; ++r) {
    double* row = t.values.data() + r * k;
    // Labels 0, 0, 1 have shares 2/3 and 1/3, so a class 0 row holds 1/3, -1/3 and the class 1 row
    // -2/3, 2/3. Up to rounding, each row and each column sums to zero.
    for (std::size_t c = 0; c < k; ++c) row[c] = (c == row_class[r] ? 1.0 : 0.0) - share[c];
  }
  return t;
}

}  // namespace orvane
