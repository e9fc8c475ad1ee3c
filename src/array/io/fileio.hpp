// The file access under the array files: error texts in the form
// "{description} (os error {n})", a reader that knows the file's real length,
// and a buffered writer that replaces its target only on success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "array/io/files.hpp"
#include "core/error.hpp"

namespace zorva::array_io::detail {

inline constexpr const char* kShortRead = "failed to fill whole buffer";
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr const char* kBadUtf8 = "stream did not contain valid UTF-8";

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// A file opened for reading only; closed by the destructor.
class InFile {
 public:
  // On failure: OSError with the error text, and *errnum (if given) the
  // operating system's error number.
  static Result<InFile> open(const std::string& path, int* errnum = nullptr);

  InFile(InFile&& o) noexcept;
  InFile& operator=(InFile&&) = delete;
  ~InFile();

  // The file's length when it is a regular file (the only kind whose length
  // bounds what a read can return).
  std::optional<uint64_t> length() const { return length_; }
  // Bytes known to remain after the read position; nullopt when unknown.
  std::optional<uint64_t> remaining() const;

  // Exactly n bytes or an error text (kShortRead at the end of the file).
  // The error number of the last failure is kept in last_errno() (0 for a
  // short read).
  Result<Ok> read_exact(void* out, size_t n);
  // Up to n bytes; 0 at the end of the file.
  Result<size_t> read_some(void* out, size_t n);
  // Exactly count little-endian f64 values, read straight into the buffer
  // that is returned. The file's length is checked before anything is
  // allocated; for a file of unknown length the buffer grows in bounded
  // steps as bytes arrive.
  Result<Values> read_f64s(uint64_t count);
  Result<Ok> seek(uint64_t offset);
  // Exactly n bytes from byte `offset`, without using or moving the read
  // position (pread): readers that share this file, a process and the
  // children it forked among them, cannot disturb each other. kShortRead at
  // the end of the file.
  Result<Ok> read_exact_at(uint64_t offset, void* out, size_t n) const;
  int last_errno() const { return last_errno_; }

 private:
  // Exactly count values from the read position into out, then past them.
  Result<Ok> read_values(double* out, size_t count);
  explicit InFile(int fd);
  int fd_;
  std::optional<uint64_t> length_;
  uint64_t pos_ = 0;
  int last_errno_ = 0;
};

// A buffered writer. create() opens a fresh temporary file beside the target
// (a target that exists and is not a regular file, /dev/null for example, is
// written in place); commit() flushes, closes and renames it over the
// target, and a large file the rename replaced is freed afterwards on a
// thread of its own. A writer that is destroyed without a successful commit
// removes its temporary file.
class OutFile {
 public:
  // OSError "Cannot create {path}: {text}".
  static Result<OutFile> create(const std::string& path);

  OutFile(OutFile&& o) noexcept;
  OutFile& operator=(OutFile&&) = delete;
  ~OutFile();

  // OSError with the error text.
  Result<Ok> write(const void* data, size_t n);
  Result<Ok> write_f64s(std::span<const double> values);
  Result<Ok> commit();

 private:
  OutFile() = default;
  Result<Ok> flush();
  int fd_ = -1;
  std::string target_;  // what is renamed over; empty when written in place
  std::string temp_;
  std::vector<unsigned char> buf_;
  // The target was a large file when the save began: freeing it is worth
  // taking off the saving thread.
  bool replaces_large_ = false;
  bool committed_ = false;
};

// Whether `path` names a regular file (following links); false for a path
// holding a NUL byte or one that cannot be examined.
bool is_regular_file(const std::string& path);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const char* p, size_t n);

}  // namespace zorva::array_io::detail
