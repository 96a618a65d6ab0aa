"""scripts/check-shape reads C++ with a small scanner of its own: what it takes for a function's
name and parameters, a record's fields and a class's methods decides what the shape check lets
through, so a misreading hides a signature or a record over the limits."""

import importlib.machinery
import importlib.util
import pathlib

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-shape"


@pytest.fixture(scope="module")
def check_shape():
    loader = importlib.machinery.SourceFileLoader("check_shape", str(SCRIPT))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


# (what the source shows, the source, its functions as (name, parameters), its records as
# (name, fields, methods))
CASES = [
    ("a head behind __attribute__",
     '__attribute__((target_clones("avx2", "default"))) std::size_t fill(\n'
     "    const Rows& in, int a, int b, double* __restrict z, double& g, double& h, int c,\n"
     "    int d) {\n  return 0;\n}\n",
     [("fill", 8)], []),
    ("a head behind [[...]] with arguments",
     '[[gnu::target("avx2")]] inline void add(int a, int b) {}\n', [("add", 2)], []),
    ("a class behind an attribute, its template parameter not its name",
     "template <class T>\nclass [[nodiscard]] Result {\n public:\n"
     "  Result(T v) : v_(v) {}\n  Result(const Result&) = delete;\n  bool ok() const;\n"
     "  static constexpr int kLimit = 3;\n\n private:\n  T v_;\n};\n",
     [("Result", 1)], [("Result", 1, 2)]),
    ("fields: declarators, initialisers, arrays, function pointers and function objects",
     "struct Areas {\n  double a, b;\n  std::array<std::pair<int, int>, 3> c{};\n"
     "  alignas(64) int64_t d[8] = {};\n  void (*fn)(int, int);\n"
     "  std::function<void(int, int)> g;\n  double x = std::max(1.0, 2.0);\n"
     "  int size() const { return 0; }\n  using Index = int;\n"
     "  struct Inner {\n    int y;\n  };\n  Inner inner;\n};\n",
     [("size", 0)], [("Inner", 1, 0), ("Areas", 8, 1)]),
    ("a type of a function's own",
     "void f() {\n  struct Key {\n    double before, base, u;\n  };\n}\n",
     [("f", 0)], [("Key", 3, 0)]),
]


@pytest.mark.parametrize("what, source, functions, records", CASES, ids=[c[0] for c in CASES])
def test_scanner_reads_heads_and_members(check_shape, tmp_path, what, source, functions,
                                         records):
    path = tmp_path / "case.cc"
    path.write_text(source)
    found_functions, found_records = check_shape.scan(path)
    assert [(name, params) for _, params, name, _ in found_functions] == functions
    assert [(name, fields, methods) for fields, methods, name, _ in found_records] == records
