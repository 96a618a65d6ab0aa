"""A first look at orvane: build a model with a few options and inspect it."""

import orvane

print("orvane exports:", ", ".join(orvane.__all__))
model = orvane.OrvaneModel(task="binary", learning_rate=0.05, max_depth=4, seed=7)
print("task:", model.task_name(), "| trees so far:", model.n_trees())
