#include "record/trained_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "persist/model_file.h"
#include "testing/model_fixture.h"
#include "tree/binned_data.h"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TrainedStateTest, FirstNanFieldAgreesWithWhatSavingRefuses) {
  struct Case {
    const char* field;
    std::function<void(OrvaneModel&)> spoil;
  };
  const Case cases[] = {
      {"gamma", [](OrvaneModel& m) { m.gamma = kNaN; }},
      {"base_score", [](OrvaneModel& m) { m.base_score = kNaN; }},
      {"trees", [](OrvaneModel& m) { m.trees[1].values.back() = kNaN; }},
      {"trees", [](OrvaneModel& m) { m.trees[0].node_h_sum[0] = kNaN; }},
      {"trees",
       [](OrvaneModel& m) { m.trees[0].oblique_thresholds[0] = static_cast<float>(kNaN); }},
      {"dart_tree_weights", [](OrvaneModel& m) { m.dart_tree_weights[2] = kNaN; }},
      {"binned", [](OrvaneModel& m) { m.binned->bin_edges[2][0] = kNaN; }},
      {"vertical_prior",
       [](OrvaneModel& m) {
         m.vertical_prior.edges = {{0.0}};
         m.vertical_prior.effects = {{0.0, kNaN}};
       }},
      {"cat_offset_maps",
       [](OrvaneModel& m) {
         m.cat_offset_maps = {{{3, kNaN}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    OrvaneModel m = test_models::make_trained_model(11, "regression").model;
    ASSERT_GE(m.trees.size(), 2u);
    m.dart_tree_weights.assign(m.trees.size(), 1.0);
    EXPECT_EQ(first_nan_field(m), "");
    c.spoil(m);
    EXPECT_EQ(first_nan_field(m), c.field);
    const Result<std::string> text = compose_model_text(m);
    // An option given as NaN keeps its meaning and is saved as "nan"; a NaN the state holds is
    // refused, and so is a base score that is not finite (every prediction would serve it).
    const std::string_view field(c.field);
    if (field == "gamma") {
      ASSERT_TRUE(text.is_ok()) << text.status().message();
      EXPECT_NE(text->find(std::string("\"") + c.field + "\":\"nan\""), std::string::npos);
      continue;
    }
    ASSERT_FALSE(text.is_ok());
    // A NaN where a prediction would serve it (the base score, an offset) is refused by the
    // model's consistency check, which names the field first; any other by the writer.
    const std::string& message = text.status().message();
    EXPECT_TRUE(message.find(std::string("`") + c.field + "`") != std::string::npos ||
                message.starts_with(std::string("save_model: inconsistent model: ") + c.field))
        << message;
  }
}

}  // namespace
}  // namespace orvane
