#include "persist/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "persist/json_writer.h"
#include "persist/model_records.h"
#include "persist/model_validation.h"
#include "platform/format.h"
#include "platform/hash.h"
#include "record/trained_state.h"

namespace orvane {
namespace {

constexpr const char kNulInPath[] = "file name contained an unexpected NUL byte";

std::string os_error(int err) {
  return format_message("{} (os error {})", std::error_code(err, std::generic_category()).message(),
                        err);
}

Status io_failure(std::string description) { return Status::io_error(std::move(description)); }

// Why a path that names something other than a regular file is refused: a folder with the
// system's own error, which reading or renaming over it would give anyway.
std::string not_a_regular_file(mode_t mode) {
  if (S_ISDIR(mode)) return os_error(EISDIR);
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a regular file";
  return format_message("the path names {}, not a regular file", kind);
}

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error of close itself (a delayed write error shows up here).
  int close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A name for the temporary file that no other save (in this or another process) picks at the
// same moment; O_EXCL settles the rare collision.
std::string temporary_name(const std::string& folder) {
  static std::atomic<uint64_t> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t h = mix(static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                   (static_cast<uint64_t>(now.tv_sec) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                   (counter.fetch_add(1, std::memory_order_relaxed) << 48));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = folder + ".orvane-save-";
  for (int i = 0; i < 16; ++i, h >>= 4) name += kHex[h & 15];
  return name + ".tmp";
}

// The folder part of a path, with its trailing slash ("" for a bare file name).
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

Status write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const std::size_t chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
    const ssize_t n = ::write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(os_error(errno));
    }
    if (n == 0) return io_failure("failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Status::ok();
}

// The path a chain of symbolic links at `path` ends at, followed link by link, so that a link
// whose target does not exist yet (a dangling link) still leads to it: the save then creates the
// target, as writing through the link would. A relative link text counts from the link's own
// folder. `path` itself when it is no link; ELOOP for a chain longer than the system follows.
Result<std::string> follow_links(const std::string& path) {
  std::string current = path;
  std::vector<char> text(PATH_MAX + 1);
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
    if (n < 0) return io_failure(os_error(errno));
    if (static_cast<std::size_t>(n) >= text.size()) return io_failure(os_error(ENAMETOOLONG));
    const std::string target(text.data(), static_cast<std::size_t>(n));
    current = !target.empty() && target[0] == '/' ? target : folder_of(current) + target;
  }
  return io_failure(os_error(ELOOP));
}

// Where a save goes: the file it replaces (a link at the given path already resolved), its
// folder with the trailing slash ("" for a bare file name), and the permission bits of a file
// being replaced.
struct SaveTarget {
  std::string path;
  std::string folder;
  bool keep_mode = false;
  mode_t mode = 0;
};

// Makes the rename of a finished save durable. The new file is complete and in place at this
// point, so a folder that cannot be synced (some file systems refuse) does not fail the save.
void sync_folder(const std::string& folder) {
  const std::string folder_path = folder.empty() ? std::string(".") : folder;
  const int dir = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// The save through a named temporary file: it exists under its name from creation on, so a
// process killed while writing leaves it behind; every failure the process sees removes it.
Status write_through_named_file(const SaveTarget& target, std::string_view text) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    temp = temporary_name(target.folder);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return io_failure(os_error(errno));
  }
  if (fd < 0) return io_failure(os_error(EEXIST));
  FileDescriptor file(fd);
  auto fail = [&](Status s) {
    if (file.get() >= 0) file.close();
    ::unlink(temp.c_str());
    return s;
  };
  if (Status s = write_all(file.get(), text); !s) return fail(std::move(s));
  if (target.keep_mode && ::fchmod(file.get(), target.mode) != 0) {
    return fail(io_failure(os_error(errno)));
  }
  if (::fsync(file.get()) != 0) return fail(io_failure(os_error(errno)));
  if (const int err = file.close(); err != 0) return fail(io_failure(os_error(err)));
  if (::rename(temp.c_str(), target.path.c_str()) != 0) return fail(io_failure(os_error(errno)));
  sync_folder(target.folder);
  return Status::ok();
}

#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)

// Gives the unnamed file open at `fd` a fresh temporary name in `folder`, stored in `temp`.
// Returns 0 or the error of the last attempt. Linking the descriptor itself needs a privilege
// (CAP_DAC_READ_SEARCH) that most processes lack; its entry under /proc needs /proc mounted.
int link_unnamed_file(int fd, const std::string& folder, std::string& temp) {
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  int err = EEXIST;
  for (int attempt = 0; attempt < 64 && (err == EEXIST || err == EINTR); ++attempt) {
    temp = temporary_name(folder);
    if (::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0) return 0;
    err = errno;
    if (err == EEXIST || err == EINTR) continue;
    if (::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return 0;
    }
    err = errno;
  }
  return err;
}

// The save through an unnamed file in the target's folder, which gets a name only once it is
// written and flushed, just before it is renamed over the target: a process killed before that
// leaves nothing behind (the system drops an unnamed file with its last descriptor), and only
// one killed between the link and the rename leaves the named temporary.
//
// Returns no status, and leaves nothing behind, when the folder offers no unnamed file (an old
// kernel or a file system without O_TMPFILE: EOPNOTSUPP, EISDIR, EINVAL, ENOENT) or the file
// cannot be given a name (no privilege and no /proc): the caller then saves through a named
// file, which also reports any error the folder itself causes (a missing folder, no write
// permission) with the same text as any other save.
std::optional<Status> write_through_unnamed_file(const SaveTarget& target, std::string_view text) {
  const std::string folder_path = target.folder.empty() ? std::string(".") : target.folder;
  int fd;
  do {
    fd = ::open(folder_path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  FileDescriptor file(fd);
  // Until linked, closing the descriptor (here, or by the destructor) discards the file.
  if (Status s = write_all(file.get(), text); !s) return s;
  if (target.keep_mode && ::fchmod(file.get(), target.mode) != 0) {
    return io_failure(os_error(errno));
  }
  if (::fsync(file.get()) != 0) return io_failure(os_error(errno));
  std::string temp;
  if (link_unnamed_file(file.get(), target.folder, temp) != 0) return std::nullopt;
  // Rename at once: the time between the link and the rename is the only time a killed process
  // leaves the file behind. The descriptor is closed after, and its result not looked at: fsync
  // has already reported any error of writing the file out.
  if (::rename(temp.c_str(), target.path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return io_failure(os_error(err));
  }
  file.close();
  sync_folder(target.folder);
  return Status::ok();
}

#else

std::optional<Status> write_through_unnamed_file(const SaveTarget&, std::string_view) {
  return std::nullopt;
}

#endif

// The first field outside the options that holds a NaN; empty when none does.
std::string_view first_nan_state_field(const OrvaneModel& model) {
  const std::vector<std::string_view> nan_options = nan_option_names(model);
  return first_trained_nan_field(model, nan_options);
}

}  // namespace

Status write_file_atomically(const std::string& path, std::string_view text,
                             TemporaryFile temporary) {
  if (path.find('\0') != std::string::npos) return io_failure(kNulInPath);
  // Replace what a link points to, not the link.
  SaveTarget target;
  target.path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr); resolved != nullptr) {
      target.path = resolved;
      std::free(resolved);
    } else {
      // A dangling link: its target is written (and so created) in the target's own folder,
      // and the link stays.
      Result<std::string> followed = follow_links(path);
      if (!followed) return followed.status();
      target.path = std::move(*followed);
    }
  }
  // Only a regular file is replaced: renaming over a FIFO, a device node, a socket or a folder
  // would swap the system's object for a plain file (as root, "/dev/null" itself). A file being
  // replaced keeps its permission bits, as it would if it were overwritten.
  if (::stat(target.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return io_failure(not_a_regular_file(st.st_mode));
    target.keep_mode = true;
    target.mode = st.st_mode & 07777;
  }
  target.folder = folder_of(target.path);

  if (temporary == TemporaryFile::kUnnamedWhereSupported) {
    if (std::optional<Status> s = write_through_unnamed_file(target, text)) return *std::move(s);
  }
  return write_through_named_file(target, text);
}

Result<std::string> read_whole_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return io_failure(kNulInPath);
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it can be refused below.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_failure(os_error(errno));
  FileDescriptor file(fd);
  // Only a regular file has an end: a device such as /dev/zero would be read until memory runs
  // out, and a FIFO or socket would block on its writer.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_failure(os_error(errno));
  if (!S_ISREG(st.st_mode)) return io_failure(not_a_regular_file(st.st_mode));
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(os_error(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> compose_model_text(const OrvaneModel& model) {
  // A model whose file would not load back is refused here rather than written.
  if (Status s = validate_model_record(model); !s) {
    return Status::runtime_error("save_model: inconsistent model: " + s.message());
  }
  // An option given as NaN has a meaning of its own and is stored as such; a NaN anywhere else
  // (the trees, the matrix, the history) is no state a fit leaves, and is refused.
  if (const std::string_view field = first_nan_state_field(model); !field.empty()) {
    return Status::runtime_error(
        format_message("save_model: `{}` holds NaN, which a model file cannot store", field));
  }
  JsonOutput w;
  begin_object(w);
  write_key(w, "format_version");
  write_u64(w, kModelFormatVersion);
  write_key(w, "model");
  write_model_json(w, model);
  end_object(w);
  return take_json_text(w);
}

Status decode_model_text(std::string_view text, std::string_view path, OrvaneModel& out) {
  ModelSnapshot snapshot;
  if (Status s = json::read_json(text, json::kModelSnapshot, snapshot); !s) {
    return Status::runtime_error(format_message("deserialize model '{}': {}", path, s.message()));
  }
  if (snapshot.format_version != kModelFormatVersion) {
    return Status::runtime_error(format_message("unsupported model format version {} (expected {})",
                                                snapshot.format_version, kModelFormatVersion));
  }
  if (const std::string_view field = first_nan_state_field(snapshot.model); !field.empty()) {
    return Status::runtime_error(
        format_message("deserialize model '{}': inconsistent model: `{}` holds NaN", path, field));
  }
  if (Status s = validate_model_record(snapshot.model); !s) {
    return Status::runtime_error(
        format_message("deserialize model '{}': inconsistent model: {}", path, s.message()));
  }
  out = std::move(snapshot.model);
  // Which categorical columns pool their remaining categories in an other bin is not written;
  // the codes tell.
  if (out.binned.has_value()) mark_category_other_bins(*out.binned);
  return Status::ok();
}

Status save_model_file(const OrvaneModel& model, const std::string& path) {
  Result<std::string> text = compose_model_text(model);
  if (!text) return text.status();
  if (Status s = write_file_atomically(path, *text); !s) {
    return Status::io_error(format_message("write model '{}': {}", path, s.message()));
  }
  return Status::ok();
}

Result<OrvaneModel> load_model_file(const std::string& path) {
  Result<std::string> text = read_whole_file(path);
  if (!text) {
    return Status::io_error(format_message("read model '{}': {}", path, text.status().message()));
  }
  OrvaneModel model;
  if (Status s = decode_model_text(*text, path, model); !s) return s;
  return model;
}

}  // namespace orvane
