// Seeded mutation run of model-file loading: saved files of hand-trained models (every task,
// every split and leaf kind, virtual features, infinities) are mutated at random (numbers
// replaced by values at the edges of their ranges, list elements dropped or repeated, bytes
// changed, text cut) and loaded. A file must either load or be refused with a message; a model
// that loads is then walked by every walker on raw rows, binned rows and the training matrix,
// predicted, and saved again, and none of that may fault. Each input sits in an allocation of
// exactly its size, so under AddressSanitizer any read past its end is caught.
// Not part of the test run: bench/fuzz_model_file.sh builds it with the sanitizers and runs it.
//
//   fuzz_model_file [iterations, default 100000] [seed, default 1]
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cpp/testing/model_fixture.h"
#include "model/predict.h"
#include "persist/model_file.h"
#include "persist/model_validation.h"
#include "tree/binned_walk.h"
#include "tree/raw_walk.h"
#include "tree/soft_prediction.h"

namespace {

using namespace orvane;

[[noreturn]] void fail(const char* what, const std::string& input, const std::string& detail) {
  std::fprintf(stderr, "FAILED: %s\ninput (%zu bytes): %.2000s\ndetail: %s\n", what, input.size(),
               input.c_str(), detail.c_str());
  std::abort();
}

bool number_byte(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == 'e' ||
         c == '+';
}

void replace_number(Rng& rng, std::string& text) {
  static const char* const kValues[] = {
      "0",          "1",          "2",          "3",
      "-1",         "5",          "7",          "8",
      "16",         "21",         "31",         "255",
      "256",        "65534",      "65535",      "65536",
      "4294967294", "4294967295", "4294967296", "18446744073709551615",
      "1e300",      "-1e300",     "0.5",        "-0.0",
      "\"inf\"",    "\"-inf\"",   "1e-320",     "9007199254740993"};
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::size_t p = rng.uniform_below(static_cast<uint32_t>(text.size()));
    if (!std::isdigit(static_cast<unsigned char>(text[p]))) continue;
    while (p > 0 && number_byte(text[p - 1])) --p;
    std::size_t end = p;
    while (end < text.size() && number_byte(text[end])) ++end;
    std::string value = rng.uniform_below(3) == 0 ? std::to_string(rng.uniform_below(64))
                                                  : kValues[rng.uniform_below(std::size(kValues))];
    text.replace(p, end - p, value);
    return;
  }
}

void edit_structure(Rng& rng, std::string& text) {
  const std::size_t p = rng.uniform_below(static_cast<uint32_t>(text.size()));
  switch (rng.uniform_below(6)) {
    case 0: {  // drop one list element or entry
      const std::size_t a = text.find(',', p);
      if (a == std::string::npos) return;
      const std::size_t b = text.find_first_of(",]}", a + 1);
      if (b != std::string::npos) text.erase(a, b - a);
      return;
    }
    case 1: {  // repeat one
      const std::size_t a = text.find(',', p);
      if (a == std::string::npos) return;
      const std::size_t b = text.find_first_of(",]}", a + 1);
      if (b != std::string::npos) text.insert(a, text.substr(a, b - a));
      return;
    }
    case 2: {  // empty a list
      const std::size_t a = text.find('[', p);
      if (a == std::string::npos) return;
      const std::size_t b = text.find(']', a);
      if (b != std::string::npos && text.find('[', a + 1) > b) text.erase(a + 1, b - a - 1);
      return;
    }
    case 3:
      text[p] = static_cast<char>(rng.uniform_below(256));
      return;
    case 4:
      text.resize(p);
      return;
    default: {  // swap the words true and false, or null for a value
      const std::size_t a = text.find_first_of("tfn", p);
      if (a == std::string::npos) return;
      if (text.compare(a, 4, "true") == 0)
        text.replace(a, 4, "false");
      else if (text.compare(a, 5, "false") == 0)
        text.replace(a, 5, "true");
      else if (text.compare(a, 4, "null") == 0)
        text.replace(a, 4, "{}");
    }
  }
}

// Everything a loaded model is used for, none of which may fault.
void exercise(const OrvaneModel& m, const test_models::TrainedModel& rows) {
  // Prediction needs a trained model; its entry points refuse the others first.
  if (!m.binned.has_value()) return;
  (void)predict_margins(m, rows.x, rows.n_rows, rows.n_cols, std::nullopt);
  BinnedData b = clone_binned_data(*m.binned);
  const std::vector<double> scales(rows.n_cols, 0.5);
  for (const DecisionTree& t : m.trees) {
    for (std::size_t r = 0; r < rows.n_rows; ++r) {
      const std::span<const double> row(&rows.x[r * rows.n_cols], rows.n_cols);
      (void)predict_row_raw(t, 0, b, row);
      (void)predict_row_raw_ext(t, 0, b, row, 0.5);
      (void)predict_row_raw_shrunk(t, 0, b, row, 0, 1.0);
      (void)predict_row_soft(t, b, row, scales, 0.3);
    }
    (void)leaf_indices_rows_raw(std::span<const DecisionTree>(&t, 1), b, rows.x, rows.n_cols, 0,
                                rows.n_rows);
    for (std::size_t r = 0; r < b.n_rows; ++r) (void)predict_row_binned(t, b, r);
  }
  if (b.n_features > 0) {
    ensure_row_major_bins(b);
    for (const DecisionTree& t : m.trees) {
      const TreeFeatures f = tree_features(t);
      if (!f.simple_walk()) continue;
      for (std::size_t r = 0; r < b.n_rows; ++r) {
        (void)predict_row_binned_rowmajor_terms(t, b.row_major_bins,
                                                static_cast<std::size_t>(b.n_features), r);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long long iterations = argc > 1 ? std::atoll(argv[1]) : 100000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;

  std::vector<std::string> seeds;
  std::vector<test_models::TrainedModel> fixtures;
  const char* tasks[] = {"regression", "binary", "multiclass", "poisson"};
  for (uint64_t s = 0; s < 4; ++s) {
    fixtures.push_back(test_models::make_trained_model(100 + s, tasks[s], 20 + 4 * s, 24, 2));
    Result<std::string> text = compose_model_text(fixtures.back().model);
    if (!text) fail("a seed model does not save", "", text.status().message());
    OrvaneModel check;
    const Status status = decode_model_text(*text, "seed", check);
    if (!status.is_ok()) fail("a seed file does not load", *text, status.message());
    seeds.push_back(std::move(*text));
  }

  Rng rng(seed);
  long long loaded = 0;
  std::map<std::string, long long> refusals;
  for (long long iteration = 0; iteration < iterations; ++iteration) {
    const std::size_t which = rng.uniform_below(static_cast<uint32_t>(seeds.size()));
    std::string text = seeds[which];
    const uint32_t edits = 1 + rng.uniform_below(4);
    for (uint32_t e = 0; e < edits && !text.empty(); ++e) {
      if (rng.uniform_below(3) == 0) {
        edit_structure(rng, text);
      } else {
        replace_number(rng, text);
      }
    }
    std::unique_ptr<char[]> exact(text.empty() ? nullptr : new char[text.size()]);
    std::copy(text.begin(), text.end(), exact.get());
    const std::string_view input(exact.get(), text.size());

    OrvaneModel m;
    try {
      const Status status = decode_model_text(input, "f", m);
      if (!status.is_ok()) {
        if (status.kind() != ErrorKind::kRuntime || status.message().empty()) {
          fail("a refusal that is not a RuntimeError", text, status.message());
        }
        std::string key = status.message();
        key = key.substr(0, std::min(key.find(" at line "), key.find_first_of("0123456789")));
        ++refusals[key];
        continue;
      }
      ++loaded;
      exercise(m, fixtures[which]);
      if (Status s = validate_model_record(m); !s)
        fail("a loaded model is inconsistent", text, s.message());
      Result<std::string> again = compose_model_text(m);
      if (again) {
        OrvaneModel back;
        const Status reread = decode_model_text(*again, "again", back);
        if (!reread.is_ok()) fail("a saved model does not load back", text, reread.message());
        Result<std::string> third = compose_model_text(back);
        if (!third || *third != *again) fail("a saved model saves differently", text, *again);
      }
    } catch (const std::exception& e) {
      fail("an exception", text, e.what());
    }
  }
  std::printf("%lld inputs (seed %llu): %lld loaded and exercised, %lld refused\n", iterations,
              static_cast<unsigned long long>(seed), loaded, iterations - loaded);
  std::vector<std::pair<long long, std::string>> by_count;
  for (const auto& [message, count] : refusals) by_count.emplace_back(count, message);
  std::sort(by_count.rbegin(), by_count.rend());
  for (std::size_t i = 0; i < by_count.size() && i < 30; ++i) {
    std::printf("%10lld  %s\n", by_count[i].first, by_count[i].second.substr(0, 110).c_str());
  }
  return 0;
}
