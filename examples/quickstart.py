"""A first look at orvane: import the module and list what it offers."""

import orvane

print("orvane loaded from", orvane.__file__)
print("exports:", ", ".join(orvane.__all__) or "(none yet)")
