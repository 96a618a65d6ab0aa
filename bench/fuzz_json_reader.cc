// Seeded mutation run of the model-file JSON reader: small model-like files (object and array
// forms) are mutated at random and read; every read must end with a value or with one message
// carrying a valid position, a value must write back to a text that reads to the same value,
// and skipping the input as a generic value must end the same way. Each input sits in an
// allocation of exactly its size, so under AddressSanitizer any read past the end is caught.
// Not part of the test run: bench/fuzz_json_reader.sh builds it with the sanitizers and runs it.
//
//   fuzz_json_reader [iterations, default 1000000] [seed, default 1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model_file_sample.h"

namespace {

using namespace orvane;

// Rewrites a compact text written by the codec into the array form of every record: an object
// becomes the array of its values, except integer-keyed maps and tagged unions.
std::size_t to_array_form(const std::string& in, std::size_t i, std::string& out);

// Copies the string literal whose opening quote is at i, with quotes and escapes unchanged, and
// returns the index just past the closing quote. There is no end check, so the text must be well
// formed.
std::size_t copy_string(const std::string& in, std::size_t i, std::string& out) {
  // A backslash skips the byte after it too, so an escaped quote does not end the literal.
  std::size_t j = i + 1;
  while (in[j] != '"') j += in[j] == '\\' ? 2 : 1;
  out.append(in, i, j + 1 - i);
  return j + 1;
}

// Converts the one value that starts at i, appends it to out and returns the index just past it;
// nested values recurse. It looks for exact neighbouring bytes, so the input must have no
// whitespace between tokens.
std::size_t to_array_form(const std::string& in, std::size_t i, std::string& out) {
  const char c = in[i];
  if (c == '"') return copy_string(in, i, out);
  if (c == '[') {
    out += '[';
    ++i;
    while (in[i] != ']') {
      if (in[i] == ',') out += in[i++];
      i = to_array_form(in, i, out);
    }
    out += ']';
    return i + 1;
  }
  if (c == '{') {
    // The first key decides for the whole object. in[i + 1] is its opening quote and in[i + 2] its
    // first character, so a digit or minus there marks an integer key. The lengths 11 and 8 cover
    // the tag with its quotes and colon. {"a":1,"b":[2]} becomes [1,[2]], while {"-3":1} and {}
    // stay objects.
    const bool keep_object =
        in[i + 1] == '}' || in[i + 2] == '-' || (in[i + 2] >= '0' && in[i + 2] <= '9') ||
        in.compare(i + 1, 11, "\"Identity\":") == 0 || in.compare(i + 1, 8, "\"Ratio\":") == 0;
    out += keep_object ? '{' : '[';
    ++i;
    while (in[i] != '}') {
      if (in[i] == ',') out += in[i++];
      std::string key;
      // The key goes to a scratch string so that it can be dropped. i then stands on the colon,
      // which the recursive call skips with i + 1.
      i = copy_string(in, i, key);
      if (keep_object) out += key + ':';
      i = to_array_form(in, i + 1, out);
    }
    out += keep_object ? '}' : ']';
    return i + 1;
  }
  // A number, true, false or null runs up to the next separator or the end of the text.
  std::size_t j = i;
  while (j < in.size() && in[j] != ',' && in[j] != ']' && in[j] != '}') ++j;
  out.append(in, i, j - i);
  return j;
}

// "<text> at line L column C" with L within the input's lines and C within its bytes.
bool well_formed_message(const std::string& message, std::string_view input) {
  // Searching from the back finds the position suffix even if the message itself contains the same
  // words. A match at 0 means there is no text before the position.
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos || at == 0) return false;
  unsigned long long line = 0;
  unsigned long long column = 0;
  char tail = 0;
  // The extra %c detects trailing text: exactly 2 conversions means the message ends right after
  // the column number.
  if (std::sscanf(message.c_str() + at, " at line %llu column %llu%c", &line, &column, &tail) !=
      2) {
    return false;
  }
  const auto lines =
      1 + static_cast<unsigned long long>(std::count(input.begin(), input.end(), '\n'));
  return line >= 1 && line <= lines && column <= input.size();
}

// Aborts at the first failure. %s stops at a zero byte, so the printed input can be shorter than
// the byte count beside it.
[[noreturn]] void fail(const char* what, const std::string& input, const std::string& detail) {
  std::fprintf(stderr, "FAILED: %s\ninput (%zu bytes): %s\ndetail: %s\n", what, input.size(),
               input.c_str(), detail.c_str());
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const long long iterations = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;

  std::vector<std::string> seeds;
  for (uint64_t s = 1; s <= 4; ++s) {
    // s also varies the other arguments: the second runs 2, 3, 1, 2 and the fourth 3, 6, 9, 12.
    // With both forms of each sample there are eight seeds.
    const std::string text =
        json::write_json(bench::kSnapshotJson, bench::make_sample(s, 1 + s % 3, 7, 3 * s, 4));
    std::string array_form;
    to_array_form(text, 0, array_form);
    seeds.push_back(text);
    seeds.push_back(array_form);
  }
  // Unmutated seeds must read in both forms; otherwise the run would mostly exercise refusals.
  for (const std::string& text : seeds) {
    bench::Snapshot check;
    const Status status = json::read_json(text, bench::kSnapshotJson, check);
    if (!status.is_ok()) fail("a seed file does not read", text, status.message());
  }

  // Fragments that random bytes would rarely form: lone surrogate escapes, broken UTF-8, cut-off
  // literals, deep nesting, and numbers just past integer limits, such as 65536 and 4294967296.
  const std::vector<std::string> tokens = {"[",
                                           "]",
                                           "{",
                                           "}",
                                           ",",
                                           ":",
                                           "\"",
                                           "\\",
                                           "\\u",
                                           "\\ud800",
                                           "\\udc00",
                                           "\\u00e9",
                                           "-",
                                           "0",
                                           "1e",
                                           "1e-400",
                                           "1e400",
                                           ".",
                                           "e+",
                                           "null",
                                           "nul",
                                           "true",
                                           "false",
                                           " ",
                                           "\n",
                                           "\t",
                                           "\xff",
                                           "\xc3",
                                           "\xe2\x82\xac",
                                           "18446744073709551616",
                                           "4294967296",
                                           "65536",
                                           "-0",
                                           "-9223372036854775809",
                                           "256",
                                           "128",
                                           "\"-3\":",
                                           "\"x\":",
                                           "\"values\":[],",
                                           "\"Identity\"",
                                           "{\"Ratio\":[1,2,0.5]}",
                                           "{\"Nope\":1}",
                                           std::string(200, '['),
                                           std::string(200, '{'),
                                           std::string(300, '9'),
                                           "\"\x01\"",
                                           "[[1,2],[3]]",
                                           "{\"1.5\":1}"};

  // This one generator makes every random choice, so the same seed repeats the same inputs. Adding
  // a token or a draw changes all later inputs.
  Rng rng(seed);
  long long values = 0;
  long long errors = 0;
  double slowest = 0.0;
  std::map<std::string, long long> texts;
  for (long long iteration = 0; iteration < iterations; ++iteration) {
    std::string text = seeds[rng.uniform_below(static_cast<uint32_t>(seeds.size()))];
    const uint32_t edits = 1 + rng.uniform_below(6);
    // An erase or a cut can empty the text, and the edits then stop because there is no position
    // left to pick.
    for (uint32_t e = 0; e < edits && !text.empty(); ++e) {
      const auto size = static_cast<uint32_t>(text.size());
      const std::size_t at = rng.uniform_below(size);
      switch (rng.uniform_below(6)) {
        case 0:
          text[at] = static_cast<char>(rng.uniform_below(256));
          break;
        case 1:
          text.erase(at, 1 + rng.uniform_below(16));
          break;
        case 2:
          text.insert(at, tokens[rng.uniform_below(static_cast<uint32_t>(tokens.size()))]);
          break;
        case 3:
          text.resize(at);
          break;
        case 4: {
          const std::size_t from = rng.uniform_below(size);
          // substr makes a copy first, so inserting the text into itself is well defined, and it
          // shortens the length at the end of the text.
          text.insert(at, text.substr(from, 1 + rng.uniform_below(64)));
          break;
        }
        default:
          // The literal has 12 characters, and index 12 picks its terminating zero, so a zero byte
          // can be written too.
          text[at] = "[]{},:\"\\-0.e"[rng.uniform_below(13)];
      }
    }
    // An empty text uses a null pointer with length 0, which string_view allows; the copy then
    // writes nothing.
    std::unique_ptr<char[]> exact(text.empty() ? nullptr : new char[text.size()]);
    std::copy(text.begin(), text.end(), exact.get());
    const std::string_view input(exact.get(), text.size());

    const auto start = std::chrono::steady_clock::now();
    bench::Snapshot snapshot;
    const Status status = json::read_json(input, bench::kSnapshotJson, snapshot);
    JsonCursor skipper(input);
    // Skipping uses its own cursor over the same bytes, and finish_json runs only once a value has
    // been skipped.
    const bool skipped = skip_value(skipper) && finish_json(skipper);
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    if (status.is_ok()) {
      ++values;
      // Only this direction is checked: input can be skipped as JSON and still not fit the
      // snapshot's types.
      if (!skipped) fail("a file that reads does not skip", text, skipper.error);
      const std::string again = json::write_json(bench::kSnapshotJson, snapshot);
      bench::Snapshot back;
      const Status reread = json::read_json(again, bench::kSnapshotJson, back);
      if (!reread.is_ok()) fail("a value written back does not read", text, reread.message());
      // Comparing the two written texts needs no equality on Snapshot. The mutated text itself is
      // no reference, since it may use the array form.
      if (json::write_json(bench::kSnapshotJson, back) != again) {
        fail("a value written back reads differently", text, again);
      }
    } else {
      ++errors;
      if (!well_formed_message(status.message(), input))
        fail("bad message", text, status.message());
      // The position is cut off so that equal messages at different places count as one. The check
      // above guarantees that the suffix exists.
      ++texts[status.message().substr(0, status.message().rfind(" at line "))];
    }
    // Only refused inputs can get here with skipped false, since a value that fails to skip has
    // already aborted.
    if (!skipped && !well_formed_message(skipper.error, input)) {
      fail("bad message from skipping", text, skipper.error);
    }
  }
  std::printf("%lld inputs (seed %llu): %lld read as values, %lld refused; slowest read %.2f ms\n",
              iterations, static_cast<unsigned long long>(seed), values, errors, slowest * 1e3);
  std::printf("%zu distinct messages:\n", texts.size());
  std::vector<std::pair<long long, std::string>> by_count;
  for (const auto& [message, count] : texts) by_count.emplace_back(count, message);
  // Sorting through reverse iterators leaves the largest count first; equal counts are ordered by
  // message, descending.
  std::sort(by_count.rbegin(), by_count.rend());
  for (std::size_t i = 0; i < by_count.size() && i < 40; ++i) {
    std::printf("%10lld  %s\n", by_count[i].first, by_count[i].second.substr(0, 120).c_str());
  }
  return 0;
}
