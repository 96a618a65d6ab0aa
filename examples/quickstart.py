"""A first orvane fit: train a small binary model and predict with it."""

import numpy as np

import orvane

rng = np.random.default_rng(0)
x = rng.normal(size=(2000, 5))
y = (x[:, 0] - 0.5 * x[:, 1] + rng.normal(scale=0.5, size=2000) > 0).astype(np.float64)

model = orvane.OrvaneModel(task="binary", max_depth=4, learning_rate=0.1, seed=7)
model.fit(x[:1500], y[:1500], 50, eval_x=x[1500:], eval_y=y[1500:])
margin = model.predict(x[1500:])
accuracy = np.mean((margin > 0) == (y[1500:] > 0.5))
print(f"trees: {model.n_trees()}  validation log-loss: {model.val_loss_history()[-1]:.4f}  "
      f"accuracy: {accuracy:.3f}")
