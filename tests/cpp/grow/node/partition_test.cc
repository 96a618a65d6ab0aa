// The in-place row partition of a node, in its serial and its parallel regimes.
#include "grow/node/partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/rng.h"
#include "platform/status.h"
#include "platform/thread_pool.h"
#include "testing/grow_test_util.h"
#include "testing/test_kit.h"
#include "tree/binned_walk.h"

namespace orvane {
namespace {

using grow_test::all_rows;
using grow_test::matrix_from_codes;

constexpr uint16_t M = kMissingBin;

TEST(PartitionTest, SwapsLeftRowsForward) {
  // Rows 1 and 3 go left: row 1 swaps with slot 0, then row 3 with slot 1.
  const BinnedData d = matrix_from_codes({{5, 0, 5, 0, 5}});
  SplitCandidate c;
  c.feature = 0;
  c.threshold_bin = 2;
  std::vector<uint32_t> rows = all_rows(5);
  EXPECT_EQ(partition_rows(rows, c, d), 2u);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 3, 2, 0, 4}));
}

TEST(PartitionTest, AgreesWithRouting) {
  // Numeric (direct column read), categorical-mask, oblique (one or two features, sums that
  // land exactly on the threshold) and categorical-pair candidates (codes beyond a map, cells
  // beyond the mask's 64), with missing codes going either way, over a
  // shuffled row list, every row in order and a stretch of
  // consecutive rows that starts and ends off a multiple of eight (the route reads the codes of
  // consecutive rows as one stretch of the column); lists long enough to be routed before they
  // are moved.
  std::vector<uint16_t> num, cat;
  Rng rng(11);
  for (int r = 0; r < 3000; ++r) {
    num.push_back(rng.uniform_below(6) == 0 ? M : static_cast<uint16_t>(rng.uniform_below(20)));
    cat.push_back(rng.uniform_below(7) == 0 ? M : static_cast<uint16_t>(rng.uniform_below(9)));
  }
  const BinnedData d = matrix_from_codes({num, cat}, {0, 1});
  std::vector<SplitCandidate> candidates(7);
  candidates[0].feature = 0;
  candidates[0].threshold_bin = 7;
  candidates[1] = candidates[0];
  candidates[1].missing_goes_left = false;
  candidates[2].feature = 1;
  candidates[2].is_categorical = true;
  candidates[2].left_mask = {0b101001};
  candidates[3] = candidates[2];
  candidates[3].missing_goes_left = false;
  candidates[4].is_oblique = true;
  candidates[4].oblique_features[0] = 0;
  candidates[4].oblique_features[1] = 1;
  candidates[4].oblique_weights[0] = 0.5f;
  candidates[4].oblique_weights[1] = -0.25f;
  candidates[4].oblique_threshold = 3.0f;
  candidates[5] = candidates[4];
  candidates[5].missing_goes_left = false;
  candidates[6] = candidates[5];
  candidates[6].oblique_features[1] = kNoFeature;
  // Pairs of the numeric feature's first 15 codes (the others lie beyond its map) and the
  // categorical one's codes, in 3 x 3 cells, and in 9 x 9 cells of which those from 64 on lie
  // beyond the mask.
  SplitCandidate pair;
  pair.is_cat_pair = true;
  pair.feature = 0;
  pair.cat_pair_feature2 = 1;
  pair.cat_pair_k_buckets = 3;
  for (uint16_t code = 0; code < 15; ++code) pair.cat_pair_bucket_map_a.push_back(code % 3);
  for (uint16_t code = 0; code < 9; ++code) pair.cat_pair_bucket_map_b.push_back(code / 3);
  pair.cat_pair_cell_mask = 0b101100101;
  candidates.push_back(pair);
  pair.missing_goes_left = false;
  candidates.push_back(pair);
  pair.cat_pair_k_buckets = 9;
  for (uint8_t& b : pair.cat_pair_bucket_map_a) b = static_cast<uint8_t>(b * 3 + 2);
  for (uint16_t code = 0; code < 9; ++code) pair.cat_pair_bucket_map_b[code] = code;
  pair.cat_pair_cell_mask = 0xF0F0F0F0F0F0F0F0ull;
  candidates.push_back(pair);
  std::vector<uint32_t> shuffled = all_rows(3000);
  Rng shuffle_rng(3);
  shuffle_rng.shuffle(std::span<uint32_t>(shuffled));
  const std::vector<uint32_t> every = all_rows(3000);
  const std::vector<uint32_t> stretch(every.begin() + 37, every.begin() + 2898);
  // The partition puts the rows the candidate sends left first, in their order.
  auto expect_partition_follows_routing = [](const SplitCandidate& c, const BinnedData& m,
                                             const std::vector<uint32_t>& start) {
    std::vector<uint32_t> rows = start;
    std::vector<uint32_t> expected_left;
    for (const uint32_t r : rows) {
      if (candidate_goes_left(c, m, r)) expected_left.push_back(r);
    }
    const std::vector<uint32_t> before = rows;
    const std::size_t mid = partition_rows(rows, c, m);
    ASSERT_EQ(mid, expected_left.size());
    EXPECT_TRUE(std::equal(expected_left.begin(), expected_left.end(), rows.begin()));
    for (std::size_t i = mid; i < rows.size(); ++i)
      EXPECT_FALSE(candidate_goes_left(c, m, rows[i]));
    std::vector<uint32_t> a = before, b = rows;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  };
  for (const auto& [c, start] :
       {std::pair{candidates[0], shuffled}, std::pair{candidates[1], shuffled},
        std::pair{candidates[2], shuffled}, std::pair{candidates[3], shuffled},
        std::pair{candidates[4], shuffled}, std::pair{candidates[5], every},
        std::pair{candidates[6], stretch}, std::pair{candidates[0], every},
        std::pair{candidates[1], every}, std::pair{candidates[0], stretch},
        std::pair{candidates[1], stretch}, std::pair{candidates[7], shuffled},
        std::pair{candidates[8], shuffled}, std::pair{candidates[9], shuffled},
        std::pair{candidates[7], every}}) {
    expect_partition_follows_routing(c, d, start);
  }
  // Without missing codes every code fits a byte, and the pairs read both codes of a row from
  // the one-byte row-major copy.
  std::vector<uint16_t> num8 = num, cat8 = cat;
  std::replace(num8.begin(), num8.end(), M, uint16_t{19});
  std::replace(cat8.begin(), cat8.end(), M, uint16_t{8});
  BinnedData d8 = matrix_from_codes({num8, cat8}, {0, 1});
  ensure_row_major_bins(d8);
  ASSERT_TRUE(has_row_major_bins8(d8));
  for (std::size_t i = 7; i < 10; ++i)
    expect_partition_follows_routing(candidates[i], d8, shuffled);

  SplitCandidate beyond;
  beyond.feature = 2;
  std::vector<uint32_t> rows = all_rows(3);
  EXPECT_THROW(partition_rows(rows, beyond, d), InternalFault);
  SplitCandidate oblique_beyond = candidates[4];
  oblique_beyond.oblique_features[1] = 2;
  EXPECT_THROW(partition_rows(rows, oblique_beyond, d), InternalFault);
}

TEST(PartitionTest, CategoricalMasksOfManyCodesAgreeWithRouting) {
  // Masks of one to four words are routed eight rows at a time from one vector of the mask's
  // bits; wider ones row by row. Codes up to 299 with some missing: codes beyond the mask's
  // words and from 256 on go right, the missing code follows the missing side. Over a shuffled
  // list, every row in order and a stretch of consecutive rows off a multiple of eight.
  std::vector<uint16_t> wide;
  Rng rng(17);
  for (int r = 0; r < 3000; ++r) {
    wide.push_back(rng.uniform_below(8) == 0 ? M : static_cast<uint16_t>(rng.uniform_below(300)));
  }
  const BinnedData d = matrix_from_codes({wide}, {0});
  const std::vector<std::vector<uint64_t>> masks = {
      {0x8000000000000001ull},
      {0xF0F0F0F0F0F0F0F0ull, 0x0123456789ABCDEFull},
      {0x1ull, 0x0ull, 0xFFFFFFFF00000000ull, 0x8000000000000001ull},
      {0xAAAAAAAAAAAAAAAAull, 0x5555555555555555ull, 0x0ull, 0xFFull, 0xFFFFFFFFFFFFFFFFull},
  };
  std::vector<uint32_t> shuffled = all_rows(3000);
  Rng shuffle_rng(5);
  shuffle_rng.shuffle(std::span<uint32_t>(shuffled));
  const std::vector<uint32_t> every = all_rows(3000);
  const std::vector<uint32_t> stretch(every.begin() + 21, every.begin() + 2947);
  for (const std::vector<uint64_t>& mask : masks) {
    for (const bool missing_left : {true, false}) {
      SplitCandidate c;
      c.feature = 0;
      c.is_categorical = true;
      c.left_mask = mask;
      c.missing_goes_left = missing_left;
      for (const std::vector<uint32_t>* start :
           std::initializer_list<const std::vector<uint32_t>*>{&shuffled, &every, &stretch}) {
        SCOPED_TRACE(::testing::Message() << mask.size() << " words, missing left " << missing_left
                                          << ", " << start->size() << " rows");
        std::vector<uint32_t> rows = *start;
        std::vector<uint32_t> expected_left;
        for (const uint32_t r : rows) {
          if (candidate_goes_left(c, d, r)) expected_left.push_back(r);
        }
        const std::size_t mid = partition_rows(rows, c, d);
        ASSERT_EQ(mid, expected_left.size());
        EXPECT_TRUE(std::equal(expected_left.begin(), expected_left.end(), rows.begin()));
      }
    }
  }
}

TEST(PartitionTest, LargeListsKeepTheSerialSwapOrderOnAnyPool) {
  // From 16,384 rows the rows are moved in parallel; they must still end exactly where the one
  // forward pass of swaps leaves them, whatever the pattern of left and right rows.
  const std::size_t n = 100000;
  std::vector<uint16_t> num, cat;
  Rng rng(21);
  for (std::size_t r = 0; r < n; ++r) {
    num.push_back(rng.uniform_below(6) == 0 ? M : static_cast<uint16_t>(rng.uniform_below(20)));
    cat.push_back(static_cast<uint16_t>(rng.uniform_below(9)));
  }
  const BinnedData d = matrix_from_codes({num, cat}, {0, 1});
  std::vector<SplitCandidate> candidates(2);
  candidates[0].feature = 0;
  candidates[0].threshold_bin = 7;
  candidates[1].feature = 1;
  candidates[1].is_categorical = true;
  candidates[1].left_mask = {0b101001};
  for (std::size_t which = 0; which < candidates.size(); ++which) {
    const SplitCandidate& c = candidates[which];
    // Decisions taken already (an audited split's) are followed instead of the candidate's own
    // routing: the other candidate's, so that a partition deciding the rows again would differ.
    const SplitCandidate& decider = candidates[1 - which];
    auto goes_right = [&](uint32_t row) { return !candidate_goes_left(c, d, row); };
    std::vector<uint32_t> left_rows, right_rows;
    for (uint32_t row = 0; row < n; ++row) {
      (goes_right(row) ? right_rows : left_rows).push_back(row);
    }
    // Row lists with a chosen share of right rows, in random order: the parallel moves take
    // different routes for few right rows, few left rows and everything between.
    auto mixed = [&](double right_share, std::size_t length, uint64_t seed) {
      Rng pick(seed);
      std::vector<uint32_t> out;
      for (std::size_t k = 0; k < length; ++k) {
        const bool right = static_cast<double>(pick.uniform_below(1000000)) < right_share * 1e6;
        const std::vector<uint32_t>& from = right ? right_rows : left_rows;
        out.push_back(from[pick.uniform_below(static_cast<uint32_t>(from.size()))]);
      }
      return out;
    };
    for (int order = 0; order < 19; ++order) {
      std::vector<uint32_t> start = all_rows(n);
      Rng shuffle_rng(5);
      shuffle_rng.shuffle(std::span<uint32_t>(start));
      if (order == 1) {
        // A few right rows, then every left row, then the other right rows: the right rows then
        // rotate through the queue many times before they settle.
        const auto lefts = std::stable_partition(start.begin(), start.end(), goes_right);
        std::rotate(start.begin() + 5, lefts, start.end());
      } else if (order == 2) {
        // Every left row first: nothing moves.
        std::stable_partition(start.begin(), start.end(),
                              [&](uint32_t row) { return !goes_right(row); });
      } else if (order == 3) {
        // One right row, then every left row: that row travels the whole queue alone.
        const auto lefts = std::stable_partition(start.begin(), start.end(), goes_right);
        std::rotate(start.begin() + 1, lefts, start.end());
      } else if (order == 4) {
        // Only the right rows: no row moves left.
        start.erase(std::remove_if(start.begin(), start.end(),
                                   [&](uint32_t row) { return !goes_right(row); }),
                    start.end());
      } else if (order == 18) {
        // A short list, moved by the plain pass of swaps.
        start = mixed(0.5, 1500, 88);
      } else if (order == 17) {
        // One right row, a long run of left rows, then a balanced mix: read back by chunks, the
        // stream's stretches would crawl through the run a row a level, so one thread replays
        // the queue instead.
        std::vector<uint32_t> run{right_rows[0]};
        run.insert(run.end(), left_rows.begin(), left_rows.begin() + 30000);
        std::vector<uint32_t> rest = mixed(0.5, 70000, 17);
        run.insert(run.end(), rest.begin(), rest.end());
        start = run;
      } else if (order >= 14) {
        // Lists below the parallel size, whose decisions are taken first and rows moved on one
        // thread: few left rows (with and without a leading run of them) and a balanced split.
        const double shares[] = {0.99, 0.97, 0.5};
        std::vector<uint32_t> run;
        if (order == 15) run.assign(left_rows.begin(), left_rows.begin() + 300);
        std::vector<uint32_t> rest = mixed(shares[order - 14], 12000, 70 + order);
        run.insert(run.end(), rest.begin(), rest.end());
        start = run;
      } else if (order == 13) {
        // A run of left rows first, then few left rows among the right ones: the first right
        // row and the end of the packed left rows fall inside the first chunks, and the few left
        // rows past them are replaced in place.
        std::vector<uint32_t> run(left_rows.begin(), left_rows.begin() + 1500);
        std::vector<uint32_t> rest = mixed(0.995, 58500, 99);
        run.insert(run.end(), rest.begin(), rest.end());
        start = run;
      } else if (order >= 11) {
        // Long lists, balanced and lopsided: the right rows are read back by many chunks.
        start = mixed(order == 11 ? 0.5 : 0.12, 400000, 40 + order);
      } else if (order >= 5) {
        // Row lists may repeat a row (bootstrap samples do).
        const double shares[] = {0.002, 0.04, 0.3, 0.96, 0.998, 0.5};
        start = mixed(shares[order - 5], 60000, 40 + order);
      }
      // The forward pass of swaps by the given decisions of the listed rows.
      auto swap_pass = [&](const std::vector<uint8_t>& left, std::vector<uint32_t>& list) {
        std::size_t mid = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
          const uint32_t row = list[i];
          if (left[i] != 0) {
            list[i] = list[mid];
            list[mid] = row;
            ++mid;
          }
        }
        return mid;
      };
      std::vector<uint8_t> own(start.size()), decided(start.size());
      for (std::size_t i = 0; i < start.size(); ++i) {
        own[i] = candidate_goes_left(c, d, start[i]) ? 1 : 0;
        decided[i] = candidate_goes_left(decider, d, start[i]) ? 1 : 0;
      }
      std::vector<uint32_t> expected = start;
      const std::size_t next = swap_pass(own, expected);
      std::vector<uint32_t> expected_decided = start;
      const std::size_t next_decided = swap_pass(decided, expected_decided);
      testing_util::for_each_thread_count([&](ThreadPool& pool) {
        std::vector<uint32_t> rows = start;
        const std::size_t counted = pool.install([&] { return count_left_rows(rows, c, d); });
        // The left rows are handed over once, in their final order, possibly before the right
        // rows have settled.
        std::vector<uint32_t> handed;
        int calls = 0;
        const LeftRowsReady keep = [&](std::span<const uint32_t> left) {
          handed.assign(left.begin(), left.end());
          ++calls;
        };
        PartitionScratch scratch;
        const std::size_t mid =
            pool.install([&] { return partition_rows(rows, c, d, scratch, keep); });
        EXPECT_EQ(mid, next);
        EXPECT_EQ(counted, next);
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(std::equal(handed.begin(), handed.end(), expected.begin()) &&
                    handed.size() == next);
        // Into a second list: the same order, in whichever list the call says, and the same
        // hand-over. The second list starts full of rows that belong nowhere.
        rows = start;
        std::vector<uint32_t> out(start.size(), 0xDEADBEEF);
        handed.clear();
        calls = 0;
        const PartitionedInto into = pool.install(
            [&] { return partition_rows_into(rows, out.data(), c, d, scratch, keep); });
        EXPECT_EQ(into.n_left, next);
        EXPECT_EQ(into.moved ? out : rows, expected);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(std::equal(handed.begin(), handed.end(), expected.begin()) &&
                    handed.size() == next);
        // With the decisions given: in place, into the second list, and counted.
        rows = start;
        EXPECT_EQ(
            pool.install([&] { return partition_rows(rows, c, d, scratch, keep, decided.data()); }),
            next_decided);
        EXPECT_EQ(rows, expected_decided);
        rows = start;
        const PartitionedInto given = pool.install([&] {
          return partition_rows_into(rows, out.data(), c, d, scratch, keep, decided.data());
        });
        EXPECT_EQ(given.n_left, next_decided);
        EXPECT_EQ(given.moved ? out : rows, expected_decided);
        std::vector<uint8_t> flags(start.size(), 7);
        EXPECT_EQ(pool.install(
                      [&] { return count_left_rows(start, c, d, flags.data(), decided.data()); }),
                  next_decided);
        EXPECT_EQ(flags, decided);
      });
    }
  }
}

TEST(PartitionTest, ChildLeavesAreWrittenForTheListedRowsOnly) {
  // The leaf of every listed row, by the decision the count left for it, and no other entry:
  // numeric candidates sending missing codes either way and a categorical one; lists short and
  // long enough to be decided and written in parallel, scattered and with repeated rows.
  const std::size_t n = 50000;
  std::vector<uint16_t> num, cat;
  Rng rng(61);
  for (std::size_t r = 0; r < n; ++r) {
    num.push_back(rng.uniform_below(5) == 0 ? M : static_cast<uint16_t>(rng.uniform_below(30)));
    cat.push_back(static_cast<uint16_t>(rng.uniform_below(9)));
  }
  const BinnedData d = matrix_from_codes({num, cat}, {0, 1});
  std::vector<SplitCandidate> candidates(3);
  candidates[0].feature = 0;
  candidates[0].threshold_bin = 11;
  candidates[1] = candidates[0];
  candidates[1].missing_goes_left = true;
  candidates[2].feature = 1;
  candidates[2].is_categorical = true;
  candidates[2].left_mask = {0b110010};
  std::vector<uint32_t> shuffled = all_rows(n);
  rng.shuffle(std::span<uint32_t>(shuffled));
  const std::vector<std::vector<uint32_t>> lists = {
      std::vector<uint32_t>(shuffled.begin(), shuffled.begin() + 40),
      std::vector<uint32_t>(shuffled.begin(), shuffled.begin() + 700),
      std::vector<uint32_t>(shuffled.begin(), shuffled.begin() + 30000), [&] {
        std::vector<uint32_t> repeats(shuffled.begin(), shuffled.begin() + 20000);
        repeats.insert(repeats.end(), shuffled.begin() + 100, shuffled.begin() + 5000);
        return repeats;
      }()};
  constexpr uint32_t kUntouched = 77;
  for (const SplitCandidate& c : candidates) {
    for (const std::vector<uint32_t>& rows : lists) {
      SCOPED_TRACE(rows.size());
      std::vector<uint32_t> expected(n, kUntouched);
      for (const uint32_t row : rows) expected[row] = candidate_goes_left(c, d, row) ? 3u : 4u;
      testing_util::for_each_thread_count([&](ThreadPool& pool) {
        std::vector<uint32_t> leaf_of(n, kUntouched);
        std::vector<uint8_t> flags(rows.size(), 2);
        const std::size_t counted =
            pool.install([&] { return count_left_rows(rows, c, d, flags.data()); });
        pool.install([&] { write_child_leaves(rows, flags.data(), 3, 4, leaf_of.data()); });
        EXPECT_EQ(leaf_of, expected);
        EXPECT_EQ(counted, static_cast<std::size_t>(std::count(flags.begin(), flags.end(), 1)));
      });
    }
  }
}

}  // namespace
}  // namespace orvane
