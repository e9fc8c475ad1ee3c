// Array files: the native ".zorva" format, CSV text, raw little-endian f64
// and safetensors. Plain C++ over (shape, values) pairs; the Array wrappers
// convert to and from these and raise the returned PyError values.
//
// Every reader treats the file as hostile: sizes, offsets and products are
// overflow-checked and compared with the file's real length before anything
// is allocated. Every writer writes a temporary file in the target's
// directory and renames it over the target only after every write, flush and
// close succeeded, so a failed save leaves an existing file untouched.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "vector/storage.hpp"

namespace zorva::array_io {

static_assert(sizeof(size_t) == 8, "array files store 64-bit lengths");

inline constexpr size_t IO_BUFFER_BYTES = 8192;
inline constexpr uint8_t NATIVE_FORMAT_VERSION = 1;
inline constexpr uint64_t SAFETENSORS_MAX_HEADER_BYTES = 100'000'000;

// The values a reader returns: one allocation, left uninitialised until the
// file's bytes land in it, that an Array takes over without a copy.
class Values {
 public:
  Values() noexcept = default;
  // n values, uninitialised. Throws std::bad_alloc.
  static Values uninitialised(size_t n) { return Values(vec::OwnedBuffer::allocate(n)); }
  static Values copy_of(std::span<const double> v) {
    Values out = uninitialised(v.size());
    if (!v.empty()) std::memcpy(out.data(), v.data(), v.size_bytes());
    return out;
  }

  size_t size() const noexcept { return buf_.size(); }
  bool empty() const noexcept { return buf_.size() == 0; }
  double* data() noexcept { return buf_.data(); }
  const double* data() const noexcept { return buf_.data(); }
  double* begin() noexcept { return buf_.data(); }
  double* end() noexcept { return buf_.data() + buf_.size(); }
  const double* begin() const noexcept { return buf_.data(); }
  const double* end() const noexcept { return buf_.data() + buf_.size(); }
  double& operator[](size_t i) noexcept { return buf_.data()[i]; }
  double operator[](size_t i) const noexcept { return buf_.data()[i]; }
  operator std::span<const double>() const noexcept { return buf_.span(); }
  std::span<double> span() noexcept { return buf_.span(); }

  // The allocation, for an Array to adopt.
  vec::OwnedBuffer release() && noexcept { return std::move(buf_); }

  // A copy for callers that keep values in a std::vector.
  operator std::vector<double>() const { return std::vector<double>(begin(), end()); }
  friend bool operator==(const Values& a, const std::vector<double>& b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  explicit Values(vec::OwnedBuffer b) noexcept : buf_(std::move(b)) {}
  vec::OwnedBuffer buf_;
};

// A loaded array: row-major values and their shape (product of the shape =
// values.size(); an empty shape holds one value).
struct ArrayData {
  std::vector<size_t> shape;
  Values values;
};

// ---------------------------------------------------------------- native file
// "ZRVA", version byte, u16 ndim, ndim u64 dims, then the values.

// The length of the file save_native writes for `shape`; OverflowError when
// it does not fit in 64 bits.
Result<uint64_t> native_file_bytes(std::span<const size_t> shape);
// 8 · size for `shape`; OverflowError when it does not fit in 64 bits.
Result<uint64_t> values_bytes(std::span<const size_t> shape);

// `values` are the array's elements in row-major order (their count must be
// the product of `shape`). ValueError (before the file is touched) for more
// than 65,535 dimensions; OSError "Cannot create {path}: {text}"; OSError
// with the error text when a write, the flush, the close or the final rename
// fails.
Status save_native(const std::string& path, std::span<const size_t> shape, std::span<const double> values);

// The whole file. OSError with the error text when the file cannot be opened
// or is shorter than its header; ValueError for a wrong magic, an unknown
// version or a shape too large to address; OSError "Read error: {text}" when
// the data is cut short (checked against the file's length before the data
// buffer is allocated).
Result<ArrayData> load_native(const std::string& path);

// The dimensions stored in the header (empty for a 0-D array); the errors of
// load_native's header.
Result<std::vector<size_t>> read_native_header(const std::string& path);

// Rows start .. end-1 of a file of at least two dimensions, a row being every
// value below the first index: shape [end - start, dims[1], ...]. Rows past
// dims[0] are read when the file holds their bytes. ValueError when
// start > end or the file has fewer than two dimensions; OSError with the
// error text ("failed to fill whole buffer" when the file is too short).
Result<ArrayData> read_native_rows(const std::string& path, uint64_t start, uint64_t end);

// ---------------------------------------------------------------- raw f64 file

// The values, nothing else. Errors as save_native (no dimension limit).
Status save_bin(const std::string& path, std::span<const double> values);

// Rows start .. end-1 of a raw file whose rows hold shape[1] values: shape
// [end - start, shape[1]]. ValueError when start > end or shape has fewer
// than two entries; OSError with the error text otherwise.
Result<ArrayData> read_bin_rows(const std::string& path, std::span<const size_t> shape, uint64_t start, uint64_t end);

// ---------------------------------------------------------------- row ranges

namespace detail {
class InFile;
}

// A native file of at least two dimensions, or a raw file, opened once to
// read ranges of rows: read_native_rows and read_bin_rows read one range of
// one; a caller that reads many (a sum over a large file) keeps it open and,
// for a native file, reads the header once. Errors are those of the two
// one-range readers.
class RowFile {
 public:
  // Opens the file and checks the header as read_native_rows does.
  static Result<RowFile> native(const std::string& path);
  // Opens the file; shape[1] values per row (ValueError for a shape of
  // fewer than two entries).
  static Result<RowFile> raw(const std::string& path, std::span<const size_t> shape);
  RowFile(RowFile&& o) noexcept;
  RowFile& operator=(RowFile&&) = delete;
  ~RowFile();

  // Values per row; the file's dimensions after the first (native) or
  // [shape[1]] (raw).
  uint64_t row_values() const noexcept { return row_values_; }
  const std::vector<size_t>& row_shape() const noexcept { return row_shape_; }
  // Whether the file has a length that bounds what can be read.
  bool regular() const noexcept;

  // Where rows start .. end-1 lie (byte offset, value count). ValueError
  // when start > end; OSError "failed to fill whole buffer" when the
  // position does not fit in 64 bits or (for a regular file) the rows run
  // past the end of the file.
  struct Run {
    uint64_t offset = 0;
    uint64_t count = 0;
  };
  Result<Run> locate(uint64_t start, uint64_t end) const;
  // The whole run, read into a new buffer.
  Result<Values> read(const Run& run);
  // `count` values from byte `offset` (inside a located run), without moving
  // the read position: parts of one run may be read by several threads.
  Status read_at(uint64_t offset, double* out, size_t count) const;

 private:
  RowFile() = default;
  std::unique_ptr<detail::InFile> file_;
  uint64_t header_bytes_ = 0;
  uint64_t row_values_ = 0;
  std::vector<size_t> row_shape_;
};

// ---------------------------------------------------------------- CSV

// Reads one field: optional sign, then "inf", "infinity", "nan" (any case)
// or a decimal number with an optional exponent; nullopt when the text does
// not follow that grammar. Correctly rounded for any number of digits;
// overflow gives a signed infinity, underflow a signed zero.
std::optional<double> parse_csv_number(std::string_view field);

// One line per row (1 value per line for 1-D, shape[1] for 2-D, the product
// of the later dimensions for more), shortest round-trip text without an
// exponent; an optional header line first. ValueError (before the file is
// touched) for a header name holding a comma, "\r" or "\n"; then as
// save_native.
Status save_csv(const std::string& path, std::span<const size_t> shape, std::span<const double> values,
                const std::vector<std::string>* header);

// A 2-D array of the non-blank lines; an unparseable field reads as NaN.
// OSError "Cannot open {path}: {text}"; OSError with the error text for a
// read failure or invalid UTF-8 ("stream did not contain valid UTF-8");
// ValueError "Line {n} has {k} fields, expected {cols}" for ragged lines.
Result<ArrayData> load_csv(const std::string& path);

// The class of an operating-system error, by its kind; the wrapper raises
// the matching Python exception (FileNotFoundError, PermissionError, ...).
enum class OsErrorClass : uint8_t {
  Other,  // OSError itself
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  TimedOut,
  Interrupted,
};
OsErrorClass os_error_class(int errnum);
// The Python builtin exception name for a class ("OSError" for Other).
const char* os_error_class_name(OsErrorClass c);

struct HeadedCsv {
  ArrayData data;
  std::vector<std::string> names;
};
// The first line gives the column names (split at ",", trimmed), the rest
// is read as load_csv reads it with cols = the number of names. Errors of
// load_csv, and ValueError "Empty file" for a file of zero bytes. When the
// first line cannot be read, *first_line_class (if given) receives the class
// of the operating-system error (Other for invalid UTF-8) and the error's
// kind is already FileNotFoundError/PermissionError/FileExistsError for
// those classes; it stays Other for every other failure.
Result<HeadedCsv> load_csv_with_header(const std::string& path, OsErrorClass* first_line_class = nullptr);

// (rows, cols): the number of non-blank lines and the field count of the
// first one; (0, 0) for a file without one. OSError with the error text.
Result<std::pair<uint64_t, uint64_t>> scan_csv_shape(const std::string& path);

// The non-blank lines of index start .. end-1 (counting non-blank lines
// from 0), unparseable fields read as NaN as in load_csv; shape [rows, the
// field count of the file's first non-blank line], [0, 0] when the range
// holds no row. OSError with the error text; ValueError "Line {n} has {k}
// fields, expected {cols}" for a line inside the range whose field count
// differs from the first line's (load_csv's error for the same line).
//
// With `resume`, the read starts where the position says when it lies at or
// before `start` (else at the file's start), stops after row end-1 and
// leaves in *resume where it stopped: consecutive ranges then read each line
// once.
struct CsvPosition {
  uint64_t row = 0;   // non-blank lines before `byte`
  uint64_t byte = 0;  // file offset of the next unread line
  uint64_t line = 0;  // lines (blank ones included) before `byte`
  uint64_t cols = 0;  // field count of the first non-blank line (when row > 0)
};
Result<ArrayData> read_csv_rows(const std::string& path, uint64_t start, uint64_t end, CsvPosition* resume = nullptr);

// ---------------------------------------------------------------- safetensors

// One F64 tensor named `key`. ValueError (before the file is touched) for
// the reserved key "__metadata__" or a key that is not valid UTF-8; then as
// save_native.
Status save_safetensors(const std::string& path, const std::string& key, std::span<const size_t> shape,
                        std::span<const double> values);

// The tensor named `key`, converted to f64 (F64, F32, F16, BF16, F8_E4M3,
// F8_E5M2, F8_E8M0, BOOL and the integer types; I64/U64 values must be
// exactly representable). OSError with the error text for open/read
// failures; RuntimeError "Invalid safetensors file: ..." for anything that
// breaks the format's rules; ValueError "No tensor named ... in the file"
// for a missing key and ValueError for a tensor that cannot be converted
// exactly.
Result<ArrayData> load_safetensors(const std::string& path, const std::string& key);

}  // namespace zorva::array_io
