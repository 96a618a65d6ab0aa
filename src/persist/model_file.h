// The model file: its text, and saving and loading it.
//
// A saved file is one compact JSON line holding the ModelSnapshot record
// `{"format_version":1,"model":{...}}` (model_records.h). Saving composes the whole text in
// memory, writes it to a new temporary file in the target's folder, flushes it to disk and
// renames it over the target: a save that fails at any point leaves the previous file as it was
// and removes its temporary file. Where the system offers them the temporary file is unnamed
// until complete, so that even a process killed while saving leaves nothing behind. Loading reads
// the whole file, decodes it, checks the version and then the consistency of everything a file can
// make inconsistent (model_validation.h) before the model is handed out.
//
// Error texts (the path as given by the caller):
//   IOError       "write model '<path>': <description> (os error <n>)"
//   IOError       "read model '<path>': <description> (os error <n>)"
//   RuntimeError  "deserialize model '<path>': <reader message> at line L column C"
//   RuntimeError  "deserialize model '<path>': inconsistent model: <what>"
//   RuntimeError  "unsupported model format version <v> (expected 1)"
//   RuntimeError  "save_model: ..." for a model that a file could not give back.
// A path holding a NUL byte gives "file name contained an unexpected NUL byte" as the
// description, without an error number.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"
#include "record/model.h"

namespace orvane {

// The file's text for a trained model, or a RuntimeError when the model holds something its
// file could not give back (a NaN, which the file writes as `null`; inconsistent state).
Result<std::string> compose_model_text(const OrvaneModel& model);

// Decodes a file's text into `out` (left unspecified on failure). `path` only names the file in
// messages.
Status decode_model_text(std::string_view text, std::string_view path, OrvaneModel& out);

// Composes the text and writes it to `path` crash-safely.
Status save_model_file(const OrvaneModel& model, const std::string& path);

// Reads, decodes and checks the file at `path`.
Result<OrvaneModel> load_model_file(const std::string& path);

// How write_file_atomically gets its temporary file.
enum class TemporaryFile {
  // An unnamed file (O_TMPFILE) that is given a name only once written and flushed, so that a
  // killed process leaves no temporary behind; a named one where the system refuses that.
  kUnnamedWhereSupported,
  // A named file from the start (what the first falls back to; chosen directly in tests).
  kNamed,
};

// Writes `text` to `path` through a temporary file in the same folder (created with permission
// bits 0666 before the process's file-creation mask, or the mode of the file it replaces),
// flushed with fsync and renamed over the target; a symbolic link at `path` is followed, so its
// target is replaced and the link kept. Anything at `path` other than a regular file (a folder,
// FIFO, device or socket) is refused before anything is written. On failure the target is
// untouched, the temporary file removed, and the status holds "<description> (os error <n>)" or
// says what the path names.
Status write_file_atomically(const std::string& path, std::string_view text,
                             TemporaryFile temporary = TemporaryFile::kUnnamedWhereSupported);

// The whole content of the regular file at `path`, or "<description> (os error <n>)"; anything
// else (a device, FIFO, socket or folder) is refused without reading it.
Result<std::string> read_whole_file(const std::string& path);

}  // namespace orvane
