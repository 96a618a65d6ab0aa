// The fit driver's virtual-feature step: runs the search on the raw training columns and
// registers what it accepts as numeric columns of the training matrix and the evaluation set.
#pragma once

#include <cstddef>
#include <span>

#include "boost/settings/eval_set.h"
#include "features/ltso_search.h"
#include "model/training_rows.h"
#include "record/model.h"

namespace orvane {

struct BinnedData;

// With `jit_ltso_enabled`, at least two raw features, task "regression" or "binary" and a
// numeric raw feature: searches virtual features of the raw training rows for their labels
// centred on their mean, judged on the evaluation set's raw rows when
// it has them, else on a holdout of the training rows drawn from the seed; registers each
// accepted feature in `binned` (over all training rows), extends cat_features with false up to
// the new column count and appends the features' codes to the evaluation set. `env` holds the
// environment the fit read before it started. Nothing changes when the search accepts nothing.
void add_ltso_virtual_features(OrvaneModel& model, BinnedData& binned, const TrainingRows& rows,
                               BinnedEvalSet* eval, const LtsoEnvironment& env);

}  // namespace orvane
