/*
 * Checks that a trained model written as text or to a file comes back with the same bytes and the
 * same predictions, and that damaged models or texts are refused with an exact message. The file
 * tests work in a temporary folder and compare its listing as well as file contents, so a leftover
 * temporary shows. The validation tests damage a fixture model and match the start of the refusal,
 * and the last one sends randomly mutated texts through decoding, prediction and saving. Many
 * expected numbers, such as 21 features, depend on the fixture's seed and sizes, so a change to
 * the fixture changes them.
 */
#include "persist/model_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "model/predict.h"
#include "persist/model_records.h"
#include "persist/model_validation.h"
#include "platform/format.h"
#include "platform/rng.h"
#include "testing/model_fixture.h"
#include "testing/test_kit.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test_models::kInf;
using test_models::kNaN;
using test_models::make_trained_model;
using test_models::TrainedModel;

using testing_util::same_bits;

// A failed prediction is recorded by the EXPECT and gives an empty list, since a Result without a
// value must not be dereferenced. Two empty lists may compare equal in the caller, but the test
// has failed by then.
std::vector<double> predictions(const OrvaneModel& m, const TrainedModel& fx) {
  Result<std::vector<double>> p = predict_margins(m, fx.x, fx.n_rows, fx.n_cols, std::nullopt);
  EXPECT_TRUE(p.is_ok()) << p.status().message();
  return p.is_ok() ? *p : std::vector<double>{};
}

// Works like predictions: a failure is recorded here and an empty string stands in, so callers can
// go on comparing without a check of their own.
std::string compose(const OrvaneModel& m) {
  Result<std::string> text = compose_model_text(m);
  EXPECT_TRUE(text.is_ok()) << text.status().message();
  return text.is_ok() ? *text : std::string();
}

// A fresh folder under the test temporary directory, removed at the end.
struct ScopedDir {
  fs::path path;
  ScopedDir() {
    // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs the
    // writable buffer of a std::string rather than a literal.
    std::string tmpl = ::testing::TempDir() + "orvane-model-file-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~ScopedDir() {
    // With the error_code overload a failed removal is ignored rather than thrown; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
  // Lists the names directly in the folder, without descending into subfolders, so a subfolder
  // appears as one entry. Hidden files are included, and a temporary with a leading dot would
  // therefore show up. The sort is needed because directory_iterator gives no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with non-empty text also proves that the file exists.
std::string file_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// when the function returns. An existing file is truncated first.
void put_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ModelFileTest, SaveLoadSaveIsByteIdenticalAndPredictsTheSame) {
  for (const char* task : {"regression", "binary", "poisson", "multiclass"}) {
    SCOPED_TRACE(task);
    const TrainedModel fx = make_trained_model(11, task);
    const std::string text = compose(fx.model);
    // The prefix pins the layout of the text: the version comes before the model and there is no
    // whitespace. The closing `}}` ends the model object and then the envelope around it.
    EXPECT_TRUE(text.starts_with(R"({"format_version":1,"model":{"max_depth":6,)"));
    EXPECT_TRUE(text.ends_with("}}"));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"("inf")"), std::string::npos);  // edges learnt from infinities

    OrvaneModel loaded;
    const Status s = decode_model_text(text, "m.json", loaded);
    ASSERT_TRUE(s.is_ok()) << s.message();
    // A decoded model has no row-major bins, and the predictions below have to match in that
    // state.
    EXPECT_TRUE(loaded.binned->row_major_bins.empty());
    EXPECT_EQ(compose(loaded), text);
    // No tolerance is allowed, which can hold because finite doubles are written with enough
    // digits to read back bit for bit.
    EXPECT_TRUE(same_bits(predictions(fx.model, fx), predictions(loaded, fx)));
  }
}

TEST(ModelFileTest, SaveAndLoadThroughFiles) {
  ScopedDir dir;
  const TrainedModel fx = make_trained_model(12, "binary");
  const std::string path = dir.file("model.json");
  put_file(path, std::string(100000, 'x'));  // an older, longer file is replaced whole
  ASSERT_TRUE(save_model_file(fx.model, path).is_ok());
  EXPECT_EQ(file_content(path), compose(fx.model));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.json"});  // no temporary left
  Result<OrvaneModel> loaded = load_model_file(path);
  ASSERT_TRUE(loaded.is_ok()) << loaded.status().message();
  // The original model and the one read from disk get the same input rows, so a difference here
  // can come only from what the file carried.
  EXPECT_TRUE(same_bits(predictions(fx.model, fx), predictions(*loaded, fx)));
  // Saving the loaded model again gives the same bytes.
  const std::string again = dir.file("again.json");
  ASSERT_TRUE(save_model_file(*loaded, again).is_ok());
  EXPECT_EQ(file_content(again), file_content(path));
}

TEST(ModelFileTest, NewFilesFollowTheMaskAndReplacedFilesKeepTheirMode) {
  ScopedDir dir;
  const TrainedModel fx = make_trained_model(13, "poisson", 60, 1, 2);
  // The mask belongs to the whole process, so it is changed for this save and then set back. A
  // creation mode of 0666 under mask 022 gives 0666 & ~022 = 0644.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(save_model_file(fx.model, dir.file("new.json")).is_ok());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // 0600 differs from the 0644 of the first save, so finding it after the second one shows that
  // the mode was carried over from the replaced file.
  ASSERT_EQ(::chmod(dir.file("new.json").c_str(), 0600), 0);
  ASSERT_TRUE(save_model_file(fx.model, dir.file("new.json")).is_ok());
  ASSERT_EQ(::stat(dir.file("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ModelFileTest, SavingThroughALinkReplacesItsTarget) {
  ScopedDir dir;
  fs::create_directory(dir.path / "store");
  put_file(dir.file("store/real.json"), "old");
  // The link holds a relative path, which is resolved from the folder of the link and not from the
  // working directory. A rename onto `link.json` itself would replace the link by a plain file,
  // which the is_symlink check would catch.
  fs::create_symlink("store/real.json", dir.path / "link.json");
  const TrainedModel fx = make_trained_model(14, "regression", 60, 1, 2);
  ASSERT_TRUE(save_model_file(fx.model, dir.file("link.json")).is_ok());
  EXPECT_TRUE(fs::is_symlink(dir.path / "link.json"));
  EXPECT_EQ(file_content(dir.file("store/real.json")), compose(fx.model));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.json", "store"}));
  // A temporary created next to the real target would lie in `store`, not beside the link, so that
  // folder is looked at too.
  EXPECT_EQ(fs::directory_iterator(dir.path / "store")->path().filename(), "real.json");
}

// Runs `save` while writes beyond 4 KiB fail (EFBIG) and returns its status.
Status with_4k_file_size_limit(const std::function<Status()>& save) {
  // Zero-initialised and then filled by getrlimit; it serves both as the template for the small
  // limit and as the value to restore.
  struct rlimit old_limit {};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, which the save can report. It has to be ignored before the limit is lowered.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit goes down. An unprivileged process cannot raise its hard limit again, so
  // lowering that one would make the restore fail.
  small.rlim_cur = 4096;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so nothing but the save runs under it. Afterwards the
  // limit is restored before the signal handler, which leaves no moment with a small limit and a
  // deadly signal.
  Status s = save();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  return s;
}

TEST(ModelFileTest, AFailedSaveLeavesThePreviousFileAndNoTemporary) {
  ScopedDir dir;
  const std::string path = dir.file("model.json");
  put_file(path, "previous content");
  // The model text has to be longer than 4096 bytes for the save to hit the limit, so the fixture
  // keeps its default size here instead of the small one other tests use.
  const TrainedModel fx = make_trained_model(15, "regression");
  const Status s = with_4k_file_size_limit([&] { return save_model_file(fx.model, path); });
  EXPECT_EQ(s.kind(), ErrorKind::kIo);
  // 27 is EFBIG on Linux. The message names the path and the system's text, so it depends on the
  // platform's error numbers and wording.
  EXPECT_EQ(s.message(), "write model '" + path + "': File too large (os error 27)");
  EXPECT_EQ(file_content(path), "previous content");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.json"});

  // A rename that fails (the target is a folder) removes the temporary too.
  fs::create_directory(dir.path / "folder");
  put_file(dir.file("folder/keep"), "");
  // Renaming a plain file onto a folder fails with EISDIR, 21 on Linux. By then the temporary has
  // been written, so this covers the clean-up after the last step, while the case above covers the
  // one after a failed write.
  const Status onto_folder = save_model_file(fx.model, dir.file("folder"));
  EXPECT_EQ(onto_folder.kind(), ErrorKind::kIo);
  EXPECT_TRUE(onto_folder.message().ends_with("(os error 21)")) << onto_folder.message();
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "model.json"}));
}

// Every way a write ends, through either kind of temporary file: the folder then holds the
// target (new, replaced, or the previous one after a failure) and nothing else, and both kinds
// report a failure with the same text.
TEST(ModelFileTest, WritesLeaveOnlyTheTargetWithEitherTemporaryFile) {
  for (const TemporaryFile kind : {TemporaryFile::kUnnamedWhereSupported, TemporaryFile::kNamed}) {
    SCOPED_TRACE(kind == TemporaryFile::kNamed ? "named" : "unnamed where supported");
    // Each kind gets a folder of its own, so the listings of the second pass do not see files from
    // the first.
    ScopedDir dir;
    const std::string path = dir.file("m.json");
    // 10000 bytes lie above the 4096-byte limit used below: the same text is written whole here
    // and fails there.
    const std::string text(10000, 'a');
    ASSERT_TRUE(write_file_atomically(path, text, kind).is_ok());
    EXPECT_EQ(file_content(path), text);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"m.json"});

    // Replaced by a shorter text, keeping its permission bits.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The new text is shorter than the old one, so a write over the old bytes without truncation
    // would leave `short` followed by a tail of `a`.
    ASSERT_TRUE(write_file_atomically(path, "short", kind).is_ok());
    EXPECT_EQ(file_content(path), "short");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"m.json"});

    // Failing while writing, and when renaming onto a folder.
    const Status too_large =
        with_4k_file_size_limit([&] { return write_file_atomically(path, text, kind); });
    // write_file_atomically returns the bare system error; the `write model '...': ` in front of
    // it, seen in the tests of save_model_file, is added by that caller.
    EXPECT_EQ(too_large.message(), "File too large (os error 27)");
    EXPECT_EQ(file_content(path), "short");
    fs::create_directory(dir.path / "folder");
    EXPECT_EQ(write_file_atomically(dir.file("folder"), text, kind).message(),
              "Is a directory (os error 21)");
    // The failed rename must not have moved the temporary into the folder instead of replacing it.
    EXPECT_TRUE(fs::is_empty(dir.path / "folder"));
    // The parent folder does not exist, so no temporary can be made there, and the error is ENOENT
    // (2). The listing that follows covers all three failures at once.
    EXPECT_EQ(write_file_atomically(dir.file("none/m.json"), text, kind).message(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "m.json"}));

    // Through a link into another folder: only the link's target changes.
    put_file(dir.file("folder/real.json"), "old");
    fs::create_symlink("folder/real.json", dir.path / "link.json");
    // The text must arrive in `folder/real.json`. The listings after it check both the folder of
    // the link and the folder of its target for leftovers.
    ASSERT_TRUE(write_file_atomically(dir.file("link.json"), text, kind).is_ok());
    EXPECT_EQ(file_content(dir.file("folder/real.json")), text);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "link.json", "m.json"}));
    EXPECT_EQ(fs::directory_iterator(dir.path / "folder")->path().filename(), "real.json");
  }
}

TEST(ModelFileTest, FileErrors) {
  ScopedDir dir;
  const TrainedModel fx = make_trained_model(16, "regression", 60, 1, 2);
  const std::string missing_folder = dir.file("no/such/folder/m.json");
  // The missing folder is neither created nor replaced by another place: the save fails with the
  // path as the caller gave it.
  Status s = save_model_file(fx.model, missing_folder);
  EXPECT_EQ(s.kind(), ErrorKind::kIo);
  EXPECT_EQ(s.message(),
            "write model '" + missing_folder + "': No such file or directory (os error 2)");

  const std::string missing = dir.file("missing.json");
  Result<OrvaneModel> r = load_model_file(missing);
  EXPECT_EQ(r.status().kind(), ErrorKind::kIo);
  EXPECT_EQ(r.status().message(),
            "read model '" + missing + "': No such file or directory (os error 2)");

  // A folder can be opened for reading on Linux, but reading from it fails with EISDIR, so this
  // covers an error other than a missing file.
  r = load_model_file(dir.path.string());
  EXPECT_EQ(r.status().message(),
            "read model '" + dir.path.string() + "': Is a directory (os error 21)");

  // The explicit length keeps the NUL inside the name: `a`, the NUL and `b.json` make 1 + 1 + 6 =
  // 8 bytes. System calls take C strings and would stop at the NUL, which would name the file `a`
  // instead. The message still holds the full name.
  const std::string with_nul = std::string("a\0b.json", 8);
  s = save_model_file(fx.model, with_nul);
  EXPECT_EQ(s.kind(), ErrorKind::kIo);
  EXPECT_EQ(s.message(),
            "write model '" + with_nul + "': file name contained an unexpected NUL byte");
  r = load_model_file(with_nul);
  EXPECT_EQ(r.status().message(),
            "read model '" + with_nul + "': file name contained an unexpected NUL byte");

  put_file(dir.file("empty.json"), "");
  // Reading an empty file succeeds, so the error comes from the parser: the kind is kRuntime
  // rather than kIo, and the message starts with `deserialize model`.
  r = load_model_file(dir.file("empty.json"));
  EXPECT_EQ(r.status().kind(), ErrorKind::kRuntime);
  EXPECT_EQ(r.status().message(), "deserialize model '" + dir.file("empty.json") +
                                      "': EOF while parsing a value at line 1 column 0");
}

TEST(ModelFileTest, EnvelopeCases) {
  const TrainedModel fx = make_trained_model(17, "regression", 60, 1, 2);
  const std::string text = compose(fx.model);
  const std::string prefix = R"({"format_version":1,"model":)";
  ASSERT_TRUE(text.starts_with(prefix));
  // Cuts off the prefix and the closing brace of the envelope. What is left is the bare model
  // object, which the cases wrap in other envelopes.
  const std::string model = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  // Success and failure both become one string, so a single column of the table can hold either
  // outcome.
  auto decode = [](const std::string& t) {
    OrvaneModel m;
    const Status s = decode_model_text(t, "p.json", m);
    return s.is_ok() ? std::string("ok") : s.message();
  };
  struct Case {
    std::string text;
    std::string result;
  };
  const std::string d = "deserialize model 'p.json': ";
  // Keys may come in either order, unknown keys are skipped, and a two-element array in field
  // order is accepted as well. Columns count from 1: `{"format_version":1}` has 20 characters, so
  // the missing model is reported at its closing brace, column 20, and a character after the full
  // text is at size + 1. A version that is not a u32 fails while it is read, before the model is
  // looked at, whereas a wrong u32 gets a message without the `deserialize model` prefix.
  const Case cases[] = {
      {text, "ok"},
      {text + "\n  \r\n", "ok"},
      {R"({"model":)" + model + R"(,"format_version":1})", "ok"},
      {"[1," + model + "]", "ok"},
      {R"({"extra":[1],"format_version":1,"model":)" + model + "}", "ok"},
      {text + "x", d + "trailing characters at line 1 column " + std::to_string(text.size() + 1)},
      {"{}", d + "missing field `format_version` at line 1 column 2"},
      {R"({"format_version":1})", d + "missing field `model` at line 1 column 20"},
      {"[1]", d + "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 "
                  "column 3"},
      {R"({"format_version":2,"model":)" + model + "}",
       "unsupported model format version 2 (expected 1)"},
      {R"({"format_version":4294967295,"model":)" + model + "}",
       "unsupported model format version 4294967295 (expected 1)"},
      // A version that is not 1 is only reported once the model has decoded.
      {R"({"format_version":2,"model":{}})", d + "missing field `max_depth` at line 1 column 30"},
      {R"({"format_version":-1,"model":{}})",
       d + "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"format_version":1.0,"model":{}})",
       d + "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"format_version":1,"format_version":1})",
       d + "duplicate field `format_version` at line 1 column 36"},
      {"7", d + "invalid type: integer `7`, expected struct ModelSnapshot at line 1 column 1"},
  };
  // The text of a case can be a whole model, so a failure prints only its first 100 characters.
  for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.result) << c.text.substr(0, 100);
}

TEST(ModelFileTest, ModelsThatAFileCannotGiveBackAreNotSaved) {
  ScopedDir dir;
  TrainedModel fx = make_trained_model(18, "regression", 60, 1, 2);
  // The first loss is ordinary and the second is NaN, so the check has to look past the first
  // entry.
  fx.model.val_losses = {0.5, kNaN};
  Result<std::string> text = compose_model_text(fx.model);
  EXPECT_EQ(text.status().kind(), ErrorKind::kRuntime);
  EXPECT_EQ(text.status().message(),
            "save_model: `val_losses` holds NaN, which a model file cannot store");
  // The refusal comes from composing the text, before a file is touched: the folder stays empty,
  // and the message has no `write model` prefix.
  EXPECT_EQ(save_model_file(fx.model, dir.file("m.json")).message(), text.status().message());
  EXPECT_TRUE(dir.entries().empty());

  // The NaN is removed first, so the second refusal can come only from the shortened list. The
  // node count is taken from split_features, and `values` is now one short of it.
  fx.model.val_losses.clear();
  fx.model.trees[0].values.pop_back();
  text = compose_model_text(fx.model);
  EXPECT_EQ(text.status().message(),
            "save_model: inconsistent model: trees[0].values has " +
                std::to_string(fx.model.trees[0].values.size()) + " entries, expected " +
                std::to_string(fx.model.trees[0].split_features.size()) + " (one per node of the " +
                std::to_string(fx.model.trees[0].split_features.size()) + " in split_features)");
}

// The value of a definition on a raw row, written out kind by kind from the formulas (a
// reference for the evaluation the walkers use): a NaN read gives NaN, the level lookup is a
// plain scan for an equal level.
double reference_value(const VirtualFeatureDef& def, const std::vector<double>& x) {
  using V = VirtualFeatureDef;
  // The comparison is strict: a value equal to the threshold gives -1.
  auto s = [](double v, double t) { return v > t ? 1.0 : -1.0; };
  // The fallback is used when no level equals v, and also when the table is shorter than the
  // levels: with levels {1, 2} and table {10}, v = 2 gives the fallback. Callers test the category
  // for NaN beforehand, because NaN equals no level and would otherwise end in the fallback as
  // well.
  auto lookup = [](const std::vector<double>& levels, const std::vector<double>& table,
                   double fallback, double v) {
    for (std::size_t k = 0; k < levels.size(); ++k) {
      if (levels[k] == v) return k < table.size() ? table[k] : fallback;
    }
    return fallback;
  };
  if (const auto* d = std::get_if<V::Identity>(&def.kind)) return x[d->column];
  if (const auto* d = std::get_if<V::Ratio>(&def.kind)) {
    // The absolute value drops the sign of the divisor: with eps_floor 1, 1 over -3 gives 1 / (1 +
    // 3) = 0.25.
    return std::isnan(x[d->i]) || std::isnan(x[d->j])
               ? kNaN
               : x[d->i] / (d->eps_floor + std::fabs(x[d->j]));
  }
  // No NaN test is needed, since subtraction passes NaN on. Two equal infinities also give NaN,
  // which the caller treats like any other value that is not finite.
  if (const auto* d = std::get_if<V::Diff>(&def.kind)) return x[d->i] - x[d->j];
  if (const auto* d = std::get_if<V::Product>(&def.kind)) {
    return std::isnan(x[d->i]) || std::isnan(x[d->j]) ? kNaN : x[d->i] * x[d->j];
  }
  if (const auto* d = std::get_if<V::HingePos>(&def.kind)) {
    // With a NaN, std::max returns its first argument, so the result would depend on the argument
    // order. The test in front removes that dependence.
    return std::isnan(x[d->i]) ? kNaN : std::max(x[d->i] - d->threshold, 0.0);
  }
  if (const auto* d = std::get_if<V::HingeNeg>(&def.kind)) {
    return std::isnan(x[d->i]) ? kNaN : std::max(d->threshold - x[d->i], 0.0);
  }
  if (const auto* d = std::get_if<V::GatedAbove>(&def.kind)) {
    // A NaN in the value column gives NaN even when the gate is closed and the result would
    // otherwise be 0.
    if (std::isnan(x[d->gate_i]) || std::isnan(x[d->value_j])) return kNaN;
    return x[d->gate_i] > d->threshold ? x[d->value_j] : 0.0;
  }
  if (const auto* d = std::get_if<V::GatedBelow>(&def.kind)) {
    if (std::isnan(x[d->gate_i]) || std::isnan(x[d->value_j])) return kNaN;
    // `<=` here against `>` in GatedAbove: for the same threshold, a gate value equal to it passes
    // the value here and gives 0 there.
    return x[d->gate_i] <= d->threshold ? x[d->value_j] : 0.0;
  }
  if (const auto* d = std::get_if<V::CatMeanBy>(&def.kind)) {
    return std::isnan(x[d->cat_j]) ? kNaN
                                   : lookup(d->levels, d->values, d->default_value, x[d->cat_j]);
  }
  if (const auto* d = std::get_if<V::CatDevBy>(&def.kind)) {
    if (std::isnan(x[d->num_i]) || std::isnan(x[d->cat_j])) return kNaN;
    // The number minus the mean of its level: with a level mean of 4, a value of 5.5 gives 1.5. An
    // unknown level is measured against default_mean.
    return x[d->num_i] - lookup(d->levels, d->means, d->default_mean, x[d->cat_j]);
  }
  if (const auto* d = std::get_if<V::CatStdBy>(&def.kind)) {
    return std::isnan(x[d->cat_j]) ? kNaN
                                   : lookup(d->levels, d->values, d->default_value, x[d->cat_j]);
  }
  if (const auto* d = std::get_if<V::Log1p>(&def.kind)) {
    // The floor of 1e-9 keeps the logarithm defined for values far below the shift: 5 below it the
    // argument would be -4, and the result is log(1e-9), about -20.7.
    return std::isnan(x[d->i]) ? kNaN : std::log(std::max((x[d->i] - d->shift) + 1.0, 1e-9));
  }
  // This kind and Square need no NaN test, as fabs, sqrt and multiplication pass NaN on.
  if (const auto* d = std::get_if<V::SqrtAbs>(&def.kind)) return std::sqrt(std::fabs(x[d->i]));
  if (const auto* d = std::get_if<V::Square>(&def.kind)) return x[d->i] * x[d->i];
  if (const auto* d = std::get_if<V::Walsh2>(&def.kind)) {
    if (std::isnan(x[d->i]) || std::isnan(x[d->j])) return kNaN;
    // The product is 1 when both values lie on the same side of their thresholds and -1 otherwise.
    return s(x[d->i], d->threshold_i) * s(x[d->j], d->threshold_j);
  }
  // The last kind is fetched with std::get, which throws if the variant holds something else. A
  // kind without a branch above therefore stops the test instead of giving a wrong reference.
  const auto& d = std::get<V::Walsh3>(def.kind);
  if (std::isnan(x[d.i]) || std::isnan(x[d.j]) || std::isnan(x[d.k])) return kNaN;
  // With three signs the product is -1 when an odd number of the values is at or below its
  // threshold: one or all three.
  return s(x[d.i], d.threshold_i) * s(x[d.j], d.threshold_j) * s(x[d.k], d.threshold_k);
}

TEST(ModelFileTest, AFileWithEveryVirtualKindPredictsByTheFormulas) {
  // One stump per virtual feature: right of the split adds 2^k, so each row's margin spells
  // out the side every feature took.
  TrainedModel fx = make_trained_model(31, "regression", 400, 600, 0);
  OrvaneModel& m = fx.model;
  // Without a vertical prior, with step 1, base score 0 and no tree weights, a margin is the plain
  // sum of the leaf values reached, which is what the expected value below adds up.
  m.vertical_prior = {};
  m.learning_rate = 1.0;
  m.base_score = 0.0;
  m.dart_tree_weights.clear();
  const BinnedData& b = *m.binned;
  // Virtual feature k is column first + k of the matrix, both for its edges and as the feature of
  // a split.
  const std::size_t first = static_cast<std::size_t>(b.virtual_first_id);
  ASSERT_EQ(b.virtual_defs.size(), 16u);
  for (std::size_t k = 0; k < 16; ++k) {
    // Three nodes make a stump: the root and its two leaves.
    TreeBuilder builder = tree_builder_with_capacity(3);
    push_leaf_node(builder);
    SplitCandidate c;
    c.feature = first + k;
    // The split bin is an index into the edges of the column. The reference loop below takes the
    // same middle edge, so the two expressions have to change together.
    c.threshold_bin = b.bin_edges[first + k].size() / 2;
    c.missing_goes_left = false;
    set_node_split_from_candidate(builder, 0, c, 0.0);
    // The values stand in node order: root, left leaf, right leaf. A row that goes right for
    // features 0 and 3 gets 1 + 8 = 9. The largest sum, 2^16 - 1 = 65535, is exact in a double, so
    // the margins can be compared without tolerance.
    builder.values = {0.0, 0.0, std::ldexp(1.0, static_cast<int>(k))};
    m.trees.push_back(finish_tree(builder));
  }
  // Rows at the edges, thresholds and levels too.
  for (std::size_t r = 0; r < 40; ++r) {
    double* row = &fx.x[r * fx.n_cols];
    // The edges were learnt before, so only the rows to predict change. Cycles of length 8 and 6
    // meet in 24 different pairs, and the 40 rows run through all of them.
    row[0] = std::vector<double>{1.5, 2.0, 1.0, -kInf, kInf, 0.0, 0.5, kNaN}[r % 8];
    row[2] = std::vector<double>{0.25, 0.5, 0.3, 0.375, -0.0, kInf}[r % 6];
    // Column 4 has to follow the two columns just overwritten, as it holds their product. Besides
    // the NaN rows, row 5 multiplies 0.0 by infinity, which gives NaN as well.
    row[4] = std::isnan(row[0]) || std::isnan(row[2]) ? kNaN : row[0] * row[2];
  }
  OrvaneModel loaded;
  // The prediction runs on the decoded model, so the virtual definitions and the added stumps both
  // have to survive the text.
  ASSERT_TRUE(decode_model_text(compose(m), "v.json", loaded).is_ok());
  const std::vector<double> margins = predictions(loaded, fx);
  ASSERT_EQ(margins.size(), fx.n_rows);
  std::size_t right_sides = 0;
  for (std::size_t r = 0; r < fx.n_rows; ++r) {
    // Rows lie one after another in `x`, n_cols values each, so row r starts at r * n_cols.
    const std::vector<double> row(fx.x.begin() + r * fx.n_cols, fx.x.begin() + (r + 1) * fx.n_cols);
    double expected = 0.0;
    for (std::size_t k = 0; k < 16; ++k) {
      const double v = reference_value(b.virtual_defs[k], row);
      // A value equal to the edge goes left. A value that is not finite goes right, which matches
      // missing_goes_left = false in the stumps.
      const std::vector<double>& edges = b.bin_edges[first + k];
      // A value that is not finite is missing, as in the training and evaluation codes.
      const bool right = !std::isfinite(v) || !(v <= edges[edges.size() / 2]);
      if (right) {
        expected += std::ldexp(1.0, static_cast<int>(k));
        ++right_sides;
      }
    }
    ASSERT_EQ(margins[r], expected) << "row " << r;
  }
  // Both sides of every split are taken somewhere.
  EXPECT_GT(right_sides, fx.n_rows);
  // Each row makes 16 decisions. On average more than 1 and fewer than 15 of them have to go
  // right, so a reference that sent everything one way could not pass.
  EXPECT_LT(right_sides, fx.n_rows * 15);
}

// ---------------------------------------------------------------------------------------------
// Consistency of loaded models

TEST(ModelValidationTest, FixtureModelsAreConsistent) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    for (const char* task : {"regression", "binary", "multiclass"}) {
      // The row count runs from 57 to 190 with the seed, so the checks of lengths and offsets see
      // matrices of many sizes.
      const TrainedModel fx = make_trained_model(seed, task, 50 + seed * 7, 1, 4);
      const Status s = validate_model_record(fx.model);
      EXPECT_TRUE(s.is_ok()) << seed << " " << task << ": " << s.message();
    }
  }
  // A matrix binned straight from data of every shape passes too.
  Rng rng(4);
  // A matrix without rows has to pass too: its lists of codes are empty, but the per-feature lists
  // and offsets still need their full length.
  for (std::size_t n_rows : {0u, 1u, 7u, 500u}) {
    std::vector<double> x(n_rows * 3);
    for (std::size_t r = 0; r < n_rows; ++r) {
      // The columns differ on purpose in what they offer: about a fifth of the first is NaN, the
      // second is flagged categorical and has up to 300 levels, and the third holds infinities
      // only, so it has no finite value to learn an edge from.
      x[r * 3] = rng.uniform_below(5) == 0 ? kNaN : rng.next_f64();
      x[r * 3 + 1] = static_cast<double>(rng.uniform_below(300));
      x[r * 3 + 2] = rng.uniform_below(3) == 0 ? -kInf : kInf;
    }
    // The model has a matrix but no trees, which validation accepts.
    OrvaneModel m;
    m.binned.emplace(build_binned_data(x, n_rows, 3, 255, std::vector<uint8_t>{0, 1, 0}, 16));
    const Status s = validate_model_record(m);
    EXPECT_TRUE(s.is_ok()) << n_rows << ": " << s.message();
  }
}

TEST(ModelValidationTest, EachInconsistencyIsRefusedWithItsField) {
  struct Case {
    const char* what;
    std::function<void(OrvaneModel&)> corrupt;
    const char* message;  // the start of the message
  };
  // Both lambdas name a reference as return type. Without it they would return copies, and the
  // damage done in the table would be lost.
  auto tree = [](OrvaneModel& m) -> DecisionTree& { return m.trees[0]; };
  auto bd = [](OrvaneModel& m) -> BinnedData& { return *m.binned; };
  // A message ends early where the rest depends on the fixture, such as an entry count. The other
  // numbers rest on a matrix of 21 columns, 5 raw ones and 16 virtual ones from column 5 on, of
  // which feature 1 has 7 bins.
  const Case cases[] = {
      {"no nodes", [&](OrvaneModel& m) { tree(m) = DecisionTree{}; }, "trees[0] has no nodes"},
      {"short per-node list", [&](OrvaneModel& m) { tree(m).split_bins.pop_back(); },
       "trees[0].split_bins has "},
      {"long per-node list", [&](OrvaneModel& m) { tree(m).cat_lookups.emplace_back(); },
       "trees[0].cat_lookups has "},
      {"two-per-node list", [&](OrvaneModel& m) { tree(m).oblique_weights.pop_back(); },
       "trees[0].oblique_weights has "},
      {"ramp list", [&](OrvaneModel& m) { tree(m).ramp_features = {0}; },
       "trees[0].ramp_features has 1 entries"},
      {"ramp_k overflowing",
       [&](OrvaneModel& m) {
         // 2^62 entries per node times 4 nodes is 2^64, which wraps to 0 in 64 bits. The factor
         // itself has to be refused, since a wrapped product could match a short list.
         tree(m).ramp_k = uint64_t{1} << 62;
         tree(m).ramp_slopes = {1.0};
       },
       "trees[0].ramp_k is 4611686018427387904, too large"},
      {"leaf-pair list",
       [&](OrvaneModel& m) {
         tree(m).leaf_pair_features = {0, 2, 0};
       },
       "trees[0].leaf_pair_features has 3 entries"},
      {"quadratic list",
       [&](OrvaneModel& m) {
         tree(m).quad_n_interactions = 2;
         tree(m).quad_slopes = {1.0};
       },
       "trees[0].quad_slopes has 1 entries"},
      {"child before parent", [&](OrvaneModel& m) { tree(m).left_children[0] = 0; },
       "trees[0].left_children[0] is 0, but the child of an inner node must come after it"},
      {"child beyond the nodes", [&](OrvaneModel& m) { tree(m).right_children[0] = 4294967295u; },
       "trees[0].right_children[0] is 4294967295"},
      {"both children the same node",
       [&](OrvaneModel& m) { tree(m).right_children[0] = tree(m).left_children[0]; },
       "trees[0].right_children[0] is 1, which is already the child of another node"},
      {"split feature beyond the matrix", [&](OrvaneModel& m) { tree(m).split_features[0] = 4000; },
       "trees[0].split_features[0] names feature 4000, but the model has 21 features"},
      {"oblique feature", [&](OrvaneModel& m) { tree(m).oblique_features[1] = 21; },
       "trees[0].oblique_features[1] names feature 21"},
      {"categorical pair feature", [&](OrvaneModel& m) { tree(m).cat_pair_feat2[0] = 99; },
       "trees[0].cat_pair_feat2[0] names feature 99"},
      {"categorical pair on a virtual feature",
       [&](OrvaneModel& m) {
         // The root becomes a plain pair split. Feature 7 is a valid column of the matrix, so the
         // range check lets it through; it is refused because it is virtual and not a column of an
         // input row.
         tree(m).split_features[0] = 1;
         tree(m).is_oblique_split[0] = false;
         tree(m).cat_pair_feat2[0] = 7;
       },
       "trees[0].split_features[0] is a categorical-pair split on features 1 and 7, but only the "
       "5 columns of an input row can form one"},
      {"lookup table feature",
       [&](OrvaneModel& m) {
         CatLookup l;
         // Feature 2 is valid, so the refusal has to come from feature3 and name it.
         l.feature = 2;
         l.feature3 = 77;
         tree(m).cat_lookups[0] = l;
       },
       "trees[0].cat_lookups[0].feature3 names feature 77"},
      {"quadratic pair feature",
       [&](OrvaneModel& m) {
         // 2^40 cut to 32 bits would be 0, a valid feature, so the check has to see the full
         // 64-bit value.
         tree(m).quad_pairs = {{0, 1ull << 40}};
       },
       "trees[0].quad_pairs[0] names feature 1099511627776"},
      {"bins of the wrong size", [&](OrvaneModel& m) { bd(m).bin_indices.pop_back(); },
       "binned.bin_indices has "},
      {"rows beyond 32 bits", [&](OrvaneModel& m) { bd(m).n_rows = uint64_t{1} << 32; },
       "binned.n_rows is 4294967296"},
      {"cells beyond 64 bits",
       [&](OrvaneModel& m) {
         // 2^32 rows are refused by the case above, so one fewer is used to get past that check.
         // The product with 2^40 is near 2^72, beyond 64 bits.
         bd(m).n_rows = 4294967295u;
         bd(m).n_features = uint64_t{1} << 40;
       },
       "binned.n_features x binned.n_rows (1099511627776 x 4294967295) is too large"},
      {"edge lists", [&](OrvaneModel& m) { bd(m).bin_edges.pop_back(); },
       "binned.bin_edges has 20 entries, expected 21"},
      {"flags", [&](OrvaneModel& m) { bd(m).is_categorical.push_back(0); },
       "binned.is_categorical has 22 entries"},
      {"code beyond the bins", [&](OrvaneModel& m) { bd(m).bin_indices[bd(m).n_rows * 2] = 60000; },
       "binned.bin_indices (feature 2) holds code 60000 at 0"},
      {"categorical code beyond the levels",
       [&](OrvaneModel& m) { bd(m).bin_indices[bd(m).n_rows * 1 + 3] = 7; },
       "binned.bin_indices (feature 1) holds code 7 at 3, but the feature has 7 bins"},
      {"too many edges", [&](OrvaneModel& m) { bd(m).bin_edges[0].assign(65536, 0.0); },
       "binned.bin_edges[0] has 65536 entries, more than the 65535 a numeric feature can use"},
      {"descending edges",
       [&](OrvaneModel& m) { std::swap(bd(m).bin_edges[2][0], bd(m).bin_edges[2][1]); },
       "binned.bin_edges[2] is not ascending at 1"},
      {"offsets count", [&](OrvaneModel& m) { bd(m).non_missing_offsets.pop_back(); },
       "binned.non_missing_offsets has 21 entries, expected 22"},
      {"offsets start", [&](OrvaneModel& m) { bd(m).non_missing_offsets[0] = 1; },
       "binned.non_missing_offsets must start at 0"},
      {"offsets end",
       [&](OrvaneModel& m) {
         // Both sparse lists grow by one, so they still agree with each other and only the last
         // offset no longer matches their length.
         bd(m).non_missing_row_indices.push_back(0);
         bd(m).non_missing_bin_values.push_back(0);
       },
       "binned.non_missing_offsets ends at "},
      {"offsets decreasing",
       [&](OrvaneModel& m) { bd(m).non_missing_offsets[1] = bd(m).non_missing_offsets.back(); },
       "binned.non_missing_offsets decreases at 2"},
      {"sparse values count", [&](OrvaneModel& m) { bd(m).non_missing_bin_values.push_back(0); },
       "binned.non_missing_bin_values has "},
      {"sparse row beyond the rows",
       [&](OrvaneModel& m) { bd(m).non_missing_row_indices[0] = 100000; },
       "binned.non_missing_row_indices[0] is 100000"},
      {"lookup layer columns", [&](OrvaneModel& m) { bd(m).cll_hash_bins.push_back(0); },
       "binned.cll_hash_bins has "},
      {"lookup layer flags", [&](OrvaneModel& m) { bd(m).cll_n_bins.resize(22); },
       "binned.cll_is_categorical and binned.cll_n_bins"},
      {"lookup code", [&](OrvaneModel& m) { bd(m).cll_hash_bins[bd(m).n_rows + 1] = 9; },
       "binned.cll_hash_bins (feature 1) holds code 9 at 1"},
      {"raw features beyond all", [&](OrvaneModel& m) { bd(m).n_raw_features = 22; },
       "binned.n_raw_features is 22, more than n_features 21"},
      {"virtual features not last", [&](OrvaneModel& m) { bd(m).virtual_first_id = 4; },
       "binned has 16 virtual features from column 4"},
      {"virtual start without features", [&](OrvaneModel& m) { bd(m).virtual_defs.clear(); },
       "binned.virtual_first_id is 5, but the matrix has no virtual features"},
      {"virtual feature reading a virtual column",
       [&](OrvaneModel& m) { bd(m).virtual_defs[3] = {VirtualFeatureDef::Square{5}}; },
       "binned.virtual_defs[3] reads column 5, but an input row has 5 columns"},
      {"n_features beyond the matrix", [&](OrvaneModel& m) { m.n_features = 22; },
       "n_features is 22, more than the 21 columns of binned"},
      {"n_classes beyond the trees", [&](OrvaneModel& m) { m.n_classes = 1000000000000; },
       "n_classes is 1000000000000"},
      {"interaction column",
       [&](OrvaneModel& m) {
         // Each pair adds a derived column, so two pairs leave 5 - 2 = 3 columns for the caller's
         // row. The first pair is valid, which puts the refusal at index 1, and the edge lists are
         // resized because their count is checked too.
         m.numeric_interaction_pairs = {{0, 1}, {2, 5}};
         m.numeric_interaction_edges.resize(2);
       },
       "numeric_interaction_pairs[1] names column 5, but an input row has 3 columns"},
      // Two product columns: a row of the caller has 3 columns, so column 4 lies beyond it.
      {"interaction column beside the derived ones",
       [&](OrvaneModel& m) {
         m.numeric_interaction_pairs = {{0, 1}, {2, 4}};
         m.numeric_interaction_edges.resize(2);
       },
       "numeric_interaction_pairs[1] names column 4, but an input row has 3 columns"},
      {"hash column beside the derived ones",
       [&](OrvaneModel& m) {
         // One hash pair adds one column, which leaves 5 - 1 = 4: column 3 may still be named,
         // column 4 may not.
         m.categorical_interaction_pairs = {{3, 4}};
         m.categorical_interaction_edges.resize(1);
       },
       "categorical_interaction_pairs[0] names column 4, but an input row has 4 columns"},
      {"ordered CTR column",
       [&](OrvaneModel& m) {
         // An ordered CTR feature takes two derived columns, so one of them leaves 5 - 2 = 3.
         m.ordered_ctr_features = {9};
         m.ordered_ctr_maps.resize(1);
       },
       "ordered_ctr_features[0] names column 9, but an input row has 3 columns"},
      {"fold evidence column",
       [&](OrvaneModel& m) {
         // With nothing derived the limit is all 5 raw columns, so 5 is the first column out of
         // range. It stands in the second tuple, behind two valid columns.
         m.cfe_tuples = {{1, 3}, {3, 1, 5}};
         m.cfe_tables.resize(2);
         m.cfe_n_out = 0;  // no output: the tuples add no column
       },
       "cfe_tuples[1] names column 5"},
      {"fold evidence tuple beside the derived columns",
       [&](OrvaneModel& m) {
         // The one table gives E, the mean, the single columns' mean and maximum: 5 - 4 = 1.
         m.cfe_tuples = {{4}};
       },
       "cfe_tuples[0] names column 4, but an input row has 1 columns"},
      {"more derived columns than raw ones",
       [&](OrvaneModel& m) {
         // Three features take 3 * 2 = 6 derived columns, one more than the matrix has raw ones.
         // Subtracting them from 5 without this check would wrap around in unsigned arithmetic.
         m.ordered_ctr_features = {0, 1, 2};
         m.ordered_ctr_maps.resize(3);
       },
       "binned.n_raw_features is 5, fewer than the 6 derived columns of the model's tables"},
      {"fold evidence priors",
       [&](OrvaneModel& m) {
         m.cfe_n_out = 3;
         m.cfe_prior = {0.5, 0.5};
       },
       "cfe_prior holds 2 values, fewer than cfe_n_out 3"},
      {"fold evidence sums",
       [&](OrvaneModel& m) {
         // The priors grow along with cfe_n_out, so the check of the case above passes and the
         // entry with 3 sums is what gets refused.
         m.cfe_n_out = 4;
         m.cfe_prior = {0.5, 0.5, 0.5, 0.5};
       },
       "cfe_tables[0] holds an entry of 3 sums, fewer than cfe_n_out 4"},
      {"residual evidence sum",
       [&](OrvaneModel& m) {
         m.cfe_resid_tables = {{{3, {2.0, {}}}}};
       },
       "cfe_resid_tables[0] holds an entry without a sum"},
      // Fields that a prediction serves: what the fit and the setters never leave is refused.
      {"a tree without a weight",
       [&](OrvaneModel& m) { m.dart_tree_weights.assign(m.trees.size() - 1, 1.0); },
       "dart_tree_weights has "},
      {"weights beyond the trees without early stopping",
       [&](OrvaneModel& m) { m.dart_tree_weights.assign(m.trees.size() + 1, 1.0); },
       "dart_tree_weights has "},
      {"infinite learning rate", [&](OrvaneModel& m) { m.learning_rate = kInf; },
       "learning_rate is inf, not a finite number"},
      {"infinite base score", [&](OrvaneModel& m) { m.base_score = -kInf; },
       "base_score is -inf, not a finite number"},
      {"NaN multiclass step scale", [&](OrvaneModel& m) { m.multiclass_tree_lr_scale = kNaN; },
       "multiclass_tree_lr_scale is NaN, not a finite number"},
      {"infinite class base score",
       [&](OrvaneModel& m) {
         // The first score is finite, so the message has to name index 1.
         m.class_base_scores = {0.5, kInf};
       },
       "class_base_scores[1] is inf, not a finite number"},
      {"infinite categorical offset",
       [&](OrvaneModel& m) {
         m.cat_offset_maps = {{}, {{2, -kInf}}};
       },
       "cat_offset_maps[1] maps category 2 to -inf, not a finite offset"},
      // Tables that no longer match their keys, which count the derived columns.
      {"interaction pair without edges",
       [&](OrvaneModel& m) {
         m.numeric_interaction_pairs = {{0, 1}};
       },
       "numeric_interaction_edges has 0 entries, expected 1 (one per numeric_interaction_pairs "
       "entry)"},
      {"ordered CTR feature without a table",
       [&](OrvaneModel& m) {
         // The feature itself is valid, so only the missing table can be the reason for the
         // refusal.
         m.ordered_ctr_features = {0};
         m.ordered_ctr_maps.clear();
       },
       "ordered_ctr_maps has 0 entries, expected 1 (one per ordered_ctr_features entry)"},
      {"fold evidence tables beyond the tuples",
       [&](OrvaneModel& m) {
         m.cfe_tuples = {{0}};
         m.cfe_tables.resize(2);
       },
       "cfe_tables has 2 entries, expected 1 (one per cfe_tuples entry)"},
      {"residual tables beyond the tuples",
       [&](OrvaneModel& m) {
         m.cfe_tuples = {{0}};
         m.cfe_resid_tables.resize(2);
       },
       "cfe_resid_tables has 2 entries, expected 1 (one per cfe_tuples entry)"},
      // A self-score split where the settings give the matrix no self-score column.
      {"self-score split without the column",
       [&](OrvaneModel& m) {
         // The setting is switched on as well, so what remains to refuse is the missing column and
         // not a split kind the settings rule out.
         m.self_score_splits = true;
         tree(m).split_features[0] = kScalarSplitNode;
       },
       "trees[0].split_features[0] decides on the training scores, but binned.virtual_defs "
       "leaves the model no self-score column"},
      {"untrained model with a huge n_features",
       [&](OrvaneModel& m) {
         // Matrix, trees and weights go together, which leaves an untrained model. There is no
         // matrix to compare n_features with, so the fixed bound of 2^24 = 16777216 applies.
         m.binned.reset();
         m.trees.clear();
         m.dart_tree_weights.clear();
         m.n_features = uint64_t{1} << 40;
       },
       "n_features is 1099511627776, more than 16777216"},
      // Trees without the matrix that marks a model trained could not be served.
      {"trees without the training matrix", [&](OrvaneModel& m) { m.binned.reset(); },
       "binned is missing, but the model holds 3 trees"},
      // Outputs that would make predictions infinite.
      {"infinite leaf value",
       [&](OrvaneModel& m) {
         // Children come after their parent, so the last node cannot have any and is a leaf.
         DecisionTree& t = tree(m);
         t.values[t.n_nodes() - 1] = -std::numeric_limits<double>::infinity();  // a leaf
       },
       "trees[0].values["},
      {"weights beyond the largest float",
       [&](OrvaneModel& m) { m.dart_tree_weights.assign(m.trees.size(), 1e308); },
       "dart_tree_weights["},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh fixture, so the damage of one does not carry over into the
    // next.
    TrainedModel fx = make_trained_model(21, "regression", 80, 1, 3);
    // Tree 0 is a plain numeric tree: its root splits on feature 0-20 into nodes 1 and 2.
    ASSERT_EQ(fx.model.binned->n_features, 21u);
    c.corrupt(fx.model);
    const Status s = validate_model_record(fx.model);
    EXPECT_EQ(s.kind(), ErrorKind::kRuntime) << c.what;
    // Matching the start with the field name makes sure that the intended check refused the model,
    // not another one that happened to fire first.
    EXPECT_TRUE(s.message().starts_with(c.message)) << c.what << ": " << s.message();
  }
}

// Every list of a tree is checked against its number of entries per node: one entry too many is
// refused with the list's name and expected length; a leaf-term list is also accepted empty and
// at its full length.
// Early stopping cut the trees but, in files written before, not their weights: a list longer
// than the trees loads where early stopping may have run, and an empty one weighs every tree 1.
TEST(ModelValidationTest, TreeWeightListsThatFitsLeaveAreAccepted) {
  for (const std::size_t extra : {std::size_t{0}, std::size_t{3}}) {
    TrainedModel fx = make_trained_model(21, "regression", 80, 1, 3);
    fx.model.early_stopping_rounds = 5;
    fx.model.dart_tree_weights.assign(fx.model.trees.size() + extra, 0.5);
    EXPECT_TRUE(validate_model_record(fx.model).is_ok()) << extra;
    // Keeping all trees is switched on only without surplus weights. With 3 extra it has to stay
    // off, because the last check of this test shows that combination refused.
    fx.model.keep_all_trees = extra == 0;
    EXPECT_TRUE(validate_model_record(fx.model).is_ok()) << extra;
  }
  TrainedModel fx = make_trained_model(21, "regression", 80, 1, 3);
  fx.model.dart_tree_weights.clear();
  EXPECT_TRUE(validate_model_record(fx.model).is_ok());
  // Early stopping alone would allow the extra weight, so the refusal below comes from
  // keep_all_trees.
  fx.model.early_stopping_rounds = 5;
  fx.model.keep_all_trees = true;  // every tree kept: no weight can be left over
  fx.model.dart_tree_weights.assign(fx.model.trees.size() + 1, 0.5);
  EXPECT_FALSE(validate_model_record(fx.model).is_ok());
}

TEST(ModelValidationTest, EveryTreeListIsCheckedForItsLength) {
  TrainedModel fx = make_trained_model(21, "regression", 80, 1, 3);
  DecisionTree& t = fx.model.trees[0];
  const uint64_t n = t.n_nodes();
  // The list holds one entry too many when this is called, hence `expected + 1` in the message.
  // The text stops at the bracket, so the explanation that follows is not compared.
  auto expect_refused = [&](std::string_view name, uint64_t expected) {
    const std::string start =
        format_message("trees[0].{} has {} entries, expected {} (", name, expected + 1, expected);
    const Status s = validate_model_record(fx.model);
    EXPECT_TRUE(s.message().starts_with(start)) << name << ": " << s.message();
  };
  // One entry is added, the refusal checked, and the entry removed again, so the next list is
  // tested on an otherwise valid tree. The `auto&` parameter is needed because the element types
  // differ between lists.
  for_each_node_list(t, [&](std::string_view name, auto& list, uint64_t per_node) {
    if (name == "split_features") return;  // it sets the node count the others are checked by
    list.emplace_back();
    expect_refused(name, per_node * n);
    list.pop_back();
  });
  // Both factors are set before the walks below, as the expected length of the lists that use them
  // depends on these values.
  t.ramp_k = 3;
  t.quad_n_interactions = 2;
  // All leaf-term lists are emptied first. Lists sized for the old factors would be refused
  // themselves and hide the result for the list under test.
  for_each_leaf_term_list(
      t, [&](std::string_view, auto& list, uint64_t, std::string_view) { list.clear(); });
  for_each_leaf_term_list(
      t, [&](std::string_view name, auto& list, uint64_t per_node, std::string_view) {
        // The list was empty, so resize fills it with default values: feature numbers become 0,
        // which is a valid feature.
        list.resize(per_node * n);
        const Status s = validate_model_record(fx.model);
        EXPECT_TRUE(s.is_ok()) << name << ": " << s.message();
        list.emplace_back();
        expect_refused(name, per_node * n);
        // Emptied again, which is an accepted state, so a single list is filled at a time.
        list.clear();
      });
}

TEST(ModelValidationTest, DeepAndSharedTreesAreRefused) {
  TrainedModel fx = make_trained_model(22, "regression", 40, 1, 1);
  // The chain has two splits more than the limit, so it is too deep whether or not the root counts
  // as a level.
  const std::size_t n = kMaxTreeDepth + 2;
  // Each split adds two nodes to the single root, so n splits make 2n + 1 nodes.
  TreeBuilder b = tree_builder_with_capacity(2 * n + 1);
  push_leaf_node(b);
  for (std::size_t k = 0; k < n; ++k) {
    SplitCandidate c;
    c.feature = 0;
    // Splitting node 2k appends nodes 2k + 1 and 2k + 2, and the next round splits 2k + 2: node 0
    // gets 1 and 2, node 2 gets 3 and 4. Children still come after their parents, so only the
    // depth is wrong.
    set_node_split_from_candidate(b, 2 * k, c, 0.0);  // always the newest right child
  }
  fx.model.trees[0] = finish_tree(b);
  Status s = validate_model_record(fx.model);
  EXPECT_EQ(s.message(), "trees[0] is deeper than 10000 levels");

  // A node reached from two parents would be walked twice per visit of each.
  TrainedModel shared = make_trained_model(22, "regression", 40, 1, 1);
  DecisionTree& t = shared.model.trees[0];
  // Node 1 now shares a child with node 2. The index lies after both parents, so the order check
  // passes and only the check for a second parent can refuse it.
  t.right_children[1] = t.left_children[2];
  s = validate_model_record(shared.model);
  EXPECT_TRUE(s.message().find("already the child of another node") != std::string::npos)
      << s.message();
}

TEST(ModelValidationTest, InconsistentFilesAreRefusedWhenLoaded) {
  const TrainedModel fx = make_trained_model(23, "regression", 60, 1, 2);
  std::string text = compose(fx.model);
  const std::string key = R"("left_children":[)";
  // Finds the first such list in the text, which belongs to tree 0, and points just behind its
  // opening bracket.
  const std::size_t at = text.find(key) + key.size();
  // Replaces the digits up to the first comma, so the text stays valid JSON with the same number
  // of entries. The parser accepts it, and the refusal comes from the consistency check that
  // decoding runs afterwards.
  text.replace(at, text.find(',', at) - at, "0");
  OrvaneModel m;
  const Status s = decode_model_text(text, "bad.json", m);
  EXPECT_EQ(s.kind(), ErrorKind::kRuntime);
  EXPECT_EQ(s.message(),
            "deserialize model 'bad.json': inconsistent model: trees[0].left_children[0] is 0, "
            "but the child of an inner node must come after it and before the node count " +
                std::to_string(fx.model.trees[0].n_nodes()));
}

// ---------------------------------------------------------------------------------------------
// Mutated files: each one loads or is refused with a message; nothing a loaded one holds makes
// prediction, saving or a new check fail.

// Replaces one number token of the text by another value of interest.
void mutate_number(Rng& rng, std::string& text) {
  // Most values sit at the limits of 8-, 16-, 32- and 64-bit unsigned integers. A negative number,
  // a huge one, a negative zero and a string stand where the reader may expect another type.
  static const char* const kValues[] = {
      "0",     "1",     "2",       "3",          "-1",         "7",
      "65534", "65535", "65536",   "4294967294", "4294967295", "18446744073709551615",
      "1e300", "-0.0",  "\"inf\"", "255",        "256",        "31"};
  // Random positions are tried until one hits a digit or a minus sign. After 50 misses the text is
  // left as it is.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::size_t p = rng.uniform_below(static_cast<uint32_t>(text.size()));
    if (!(std::isdigit(static_cast<unsigned char>(text[p])) || text[p] == '-')) continue;
    // The position may be in the middle of a number, so the scan goes back to its start and then
    // on to its end: a hit on the 5 of `-12.5e+3` replaces all of it. A digit inside a name such
    // as `cat_pair_feat2` is taken for a token too.
    while (p > 0 && (std::isdigit(static_cast<unsigned char>(text[p - 1])) || text[p - 1] == '-' ||
                     text[p - 1] == '.' || text[p - 1] == 'e' || text[p - 1] == '+')) {
      --p;
    }
    std::size_t end = p;
    while (end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
            text[end] == '.' || text[end] == 'e' || text[end] == '+')) {
      ++end;
    }
    std::string value = kValues[rng.uniform_below(std::size(kValues))];
    // In one case of three a number from 0 to 39 is used instead. Small numbers can pass as a node
    // or column index, so more of the changed texts get past the first checks.
    if (rng.uniform_below(3) == 0) {
      value = std::to_string(rng.uniform_below(40));
    }
    text.replace(p, end - p, value);
    return;
  }
}

// Removes or repeats one list element, or flips a byte.
void mutate_structure(Rng& rng, std::string& text) {
  const std::size_t p = rng.uniform_below(static_cast<uint32_t>(text.size()));
  switch (rng.uniform_below(4)) {
    case 0: {  // drop from a comma to the next comma
      // Erases the comma and what follows it up to the next separator: `[1,2,3]` hit at the first
      // comma becomes `[1,3]`. If a nested list follows, its opening bracket goes too and the text
      // is no longer balanced.
      const std::size_t a = text.find(',', p);
      if (a == std::string::npos) return;
      const std::size_t b = text.find_first_of(",]}", a + 1);
      if (b != std::string::npos) text.erase(a, b - a);
      return;
    }
    case 1: {  // repeat an element
      // Copies the comma and the element behind it in front of itself, so `[1,2,3]` becomes
      // `[1,2,2,3]`: valid JSON with a list one entry too long.
      const std::size_t a = text.find(',', p);
      if (a == std::string::npos) return;
      const std::size_t b = text.find_first_of(",]}", a + 1);
      if (b != std::string::npos) text.insert(a, text.substr(a, b - a));
      return;
    }
    case 2:
      // The new byte can be anything, including a NUL, a quote or a byte that is not valid UTF-8.
      text[p] = static_cast<char>(rng.uniform_below(256));
      return;
    default:
      // Cuts the text off at p, like a file that was only partly written.
      text.resize(p);
  }
}

TEST(ModelValidationTest, MutatedFilesLoadOrAreRefused) {
  Rng rng(2024);
  const TrainedModel fx = make_trained_model(24, "regression", 24, 40, 3);
  TrainedModel mc = make_trained_model(25, "multiclass", 24, 40, 1);
  // The two texts take turns below, so single-output and multiclass models both get mutated.
  const std::string texts[] = {compose(fx.model), compose(mc.model)};
  std::size_t loaded = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string text = texts[i % 2];
    const int n_mutations = 1 + static_cast<int>(rng.uniform_below(3));
    for (int k = 0; k < n_mutations; ++k) {
      // Numbers are changed three times as often as structure, since a text with broken syntax
      // stops at the reader and does not test the checks behind it.
      if (rng.uniform_below(4) == 0) {
        mutate_structure(rng, text);
      } else {
        mutate_number(rng, text);
      }
    }
    OrvaneModel m;
    const Status s = decode_model_text(text, "f", m);
    if (!s.is_ok()) {
      // No file is involved, so a refusal is kRuntime, whether the parser or the consistency check
      // made it.
      EXPECT_EQ(s.kind(), ErrorKind::kRuntime);
      EXPECT_FALSE(s.message().empty());
      continue;
    }
    // The rows of `fx` go to multiclass models and to models with changed sizes as well, so the
    // prediction may end in an error, and saving may be refused too. Both results are dropped;
    // only a throw, a crash or a failed validation counts.
    ++loaded;
    // Whatever loaded is walked, checked and written without a fault.
    EXPECT_NO_THROW({
      Result<std::vector<double>> p = predict_margins(m, fx.x, fx.n_rows, fx.n_cols, std::nullopt);
      (void)p;
      EXPECT_TRUE(validate_model_record(m).is_ok());
      Result<std::string> again = compose_model_text(m);
      (void)again;
    }) << text.substr(0, 200);
  }
  EXPECT_GT(loaded, 100u);  // the run reaches the walkers, not only the reader
}

}  // namespace
}  // namespace orvane
