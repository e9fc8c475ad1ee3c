// The native array file and the raw f64 file.
#include <cerrno>
#include <cstring>

#include "array/io/fileio.hpp"
#include "array/io/files.hpp"

namespace zorva::array_io {

using detail::InFile;
using detail::OutFile;

namespace {

// The file begins with these four bytes; read_header compares them before anything else is
// trusted.
constexpr char kMagic[4] = {'Z', 'R', 'V', 'A'};
// Four magic bytes, one version byte and a two-byte dimension count.
constexpr size_t kFixedHeader = 7;
// The largest count the two-byte field can hold.
constexpr size_t kMaxDims = 65535;

// True when the product wrapped; *out then holds the wrapped value, which callers discard.
bool mul_overflows(uint64_t a, uint64_t b, uint64_t* out) { return __builtin_mul_overflow(a, b, out); }

// The number of values of `shape`, when 8 · size and every partial product
// of the non-zero dimensions (which strides are made of) fit in a signed
// 64-bit byte count; nullopt otherwise.
std::optional<uint64_t> checked_size(std::span<const size_t> shape) {
  // Keeps 8 · size within a signed 64-bit byte count, so strides and offsets built from it cannot
  // overflow.
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX) / 8;
  uint64_t nonzero = 1;
  bool any_zero = false;
  for (size_t d : shape) {
    // A zero dimension is skipped rather than ending the loop, so [0, 2^62] is still refused: 2^62
    // exceeds kLimit even though the array holds nothing.
    if (d == 0) {
      any_zero = true;
      continue;
    }
    if (mul_overflows(nonzero, d, &nonzero) || nonzero > kLimit) return std::nullopt;
  }
  return any_zero ? 0 : nonzero;
}

std::string shape_text(std::span<const size_t> shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += fmt::format("{}{}", i ? ", " : "", shape[i]);
  return s + "]";
}

PyError too_large(std::span<const size_t> shape) {
  return err::ValueError("The array file declares the shape {}, too large to address", shape_text(shape));
}

// Reads and checks the header from the start of `f`. Errors carry the
// error text alone (no prefix).
Result<std::vector<size_t>> read_header(InFile& f) {
  unsigned char fixed[kFixedHeader];
  ZTRY(f.read_exact(fixed, sizeof fixed));
  if (std::memcmp(fixed, kMagic, 4) != 0)
    return err::ValueError("Not a zorva array file: it does not begin with \"ZRVA\"");
  if (fixed[4] != NATIVE_FORMAT_VERSION)
    return err::ValueError("Unsupported zorva array file version {} (this build reads version {})", fixed[4],
                           NATIVE_FORMAT_VERSION);
  // Little-endian u16: bytes 0x02, 0x01 give 2 + 256 = 258 dimensions.
  const size_t ndim = static_cast<size_t>(fixed[5]) | (static_cast<size_t>(fixed[6]) << 8);
  // Refuses a short header with the same text read_exact gives, before the dimension vector is
  // allocated.
  if (auto rem = f.remaining(); rem && *rem < 8 * ndim) return PyError{ExceptionKind::OSError, detail::kShortRead};
  std::vector<size_t> dims(ndim);
  // Read straight into size_t, which is 8 bytes (asserted in files.hpp), so each stored u64 lands
  // in one element.
  ZTRY(f.read_exact(dims.data(), 8 * ndim));  // little-endian host
  return dims;
}

Result<OutFile> create_checked(const std::string& path, std::span<const double> values, uint64_t want) {
  // Checked before create(), so a mismatched call never touches the target.
  if (values.size() != want)
    return err::ValueError("{} values do not fill the shape's {} elements", values.size(), want);
  return OutFile::create(path);
}

}  // namespace


// Unlike checked_size, this only requires the unsigned 64-bit byte count to fit.
Result<uint64_t> values_bytes(std::span<const size_t> shape) {
  // An empty array holds nothing, however long its other dimensions.
  for (size_t d : shape)
    if (d == 0) return uint64_t{0};
  uint64_t n = 1;
  for (size_t d : shape)
    if (mul_overflows(n, d, &n)) return err::OverflowError("array too large");
  if (mul_overflows(n, 8, &n)) return err::OverflowError("array too large");
  return n;
}

Result<uint64_t> native_file_bytes(std::span<const size_t> shape) {
  const uint64_t data = ZTRY(values_bytes(shape));
  // Shape [3, 4]: 7 + 16 = 23 header bytes, plus 96 data bytes, gives 119.
  const uint64_t header = kFixedHeader + 8 * static_cast<uint64_t>(shape.size());
  if (data > UINT64_MAX - header) return err::OverflowError("array too large");
  return header + data;
}

Status save_native(const std::string& path, std::span<const size_t> shape, std::span<const double> values) {
  // Checked before the file is created, as the header's u16 cannot store more.
  if (shape.size() > kMaxDims)
    return err::ValueError("Cannot save an array of {} dimensions: the file format holds at most {}", shape.size(),
                           kMaxDims);
  const auto size = checked_size(shape);
  if (!size) return err::ValueError("Cannot save an array of shape {}: too large", shape_text(shape));
  OutFile f = ZTRY(create_checked(path, values, *size));
  unsigned char fixed[kFixedHeader];
  std::memcpy(fixed, kMagic, 4);
  fixed[4] = NATIVE_FORMAT_VERSION;
  // Low byte then high byte, the order read_header decodes.
  fixed[5] = static_cast<unsigned char>(shape.size() & 0xFF);
  fixed[6] = static_cast<unsigned char>(shape.size() >> 8);
  ZTRY(f.write(fixed, sizeof fixed));
  for (size_t d : shape) {
    // Widened so every dimension takes exactly 8 bytes whatever size_t is.
    const uint64_t v = d;
    ZTRY(f.write(&v, 8));
  }
  ZTRY(f.write_f64s(values));
  // Reached only when every write succeeded; an earlier failure returns, and the writer's
  // destructor removes its temporary file.
  ZTRY(f.commit());
  return ok();
}

Result<std::vector<size_t>> read_native_header(const std::string& path) {
  InFile f = ZTRY(InFile::open(path));
  return read_header(f);
}

Result<ArrayData> load_native(const std::string& path) {
  InFile f = ZTRY(InFile::open(path));
  ArrayData a;
  a.shape = ZTRY(read_header(f));
  // Bounds the count before read_f64s, which in turn checks the file's length before allocating.
  const auto size = checked_size(a.shape);
  if (!size) return too_large(a.shape);
  auto r = f.read_f64s(*size);
  // Only a data failure gets the "Read error:" prefix; header errors pass through unchanged.
  if (!r.ok()) return err::OSError("Read error: {}", r.error().message);
  a.values = std::move(r).value();
  return a;
}

namespace {

// Where rows start .. end-1 of `row` values each lie in a file whose data
// begins at byte `header`; "failed to fill whole buffer" when a product or
// the sum does not fit in 64 bits (the file cannot hold those rows).
Result<RowFile::Run> row_run(uint64_t row, uint64_t header, uint64_t start, uint64_t end) {
  // Precondition start <= end, checked by every caller, so end - start cannot wrap. With 4 values
  // per row, a 23-byte header and rows 2 .. 4: offset 2 · 4 · 8 + 23 = 87, count 12.
  uint64_t first, offset, count;
  if (mul_overflows(row, start, &first) || mul_overflows(first, 8, &offset) ||
      __builtin_add_overflow(offset, header, &offset) || mul_overflows(row, end - start, &count))
    return PyError{ExceptionKind::OSError, detail::kShortRead};
  return RowFile::Run{offset, count};
}

}  // namespace

RowFile::RowFile(RowFile&& o) noexcept = default;
RowFile::~RowFile() = default;

Result<RowFile> RowFile::native(const std::string& path) {
  InFile f = ZTRY(InFile::open(path));
  const std::vector<size_t> dims = ZTRY(read_header(f));
  if (dims.size() < 2)
    return err::ValueError("Reading rows needs a file of at least two dimensions; this one has {}", dims.size());
  // Makes the product of the later dimensions below fit, so row_values_ needs no overflow check.
  if (!checked_size(dims)) return too_large(dims);
  RowFile rf;
  rf.file_ = std::make_unique<InFile>(std::move(f));
  // The values begin right after the header; a raw file leaves this at 0.
  rf.header_bytes_ = kFixedHeader + 8 * static_cast<uint64_t>(dims.size());
  rf.row_shape_.assign(dims.begin() + 1, dims.end());
  rf.row_values_ = 1;  // values below the first index; fits, as the whole shape does
  for (size_t d : rf.row_shape_) rf.row_values_ *= d;
  return rf;
}

Result<RowFile> RowFile::raw(const std::string& path, std::span<const size_t> shape) {
  if (shape.size() < 2)
    return err::ValueError("Reading rows of a raw file needs a shape of at least two entries; got {}", shape.size());
  RowFile rf;
  rf.file_ = std::make_unique<InFile>(ZTRY(InFile::open(path)));
  // Only shape[1] is used; any later entries are ignored.
  rf.row_values_ = shape[1];
  rf.row_shape_ = {shape[1]};
  return rf;
}

// length() is set only for a regular file, so this tells whether locate can check against the end.
bool RowFile::regular() const noexcept { return file_->length().has_value(); }

Result<RowFile::Run> RowFile::locate(uint64_t start, uint64_t end) const {
  if (start > end) return err::ValueError("Row range start {} is after its end {}", start, end);
  const Run run = ZTRY(row_run(row_values_, header_bytes_, start, end));
  // What positioning the file there and reading the run would refuse.
  if (run.offset > static_cast<uint64_t>(INT64_MAX))
    return PyError{ExceptionKind::OSError, detail::os_error_text(EINVAL)};
  // Keeps count · 8 below from wrapping.
  if (run.count > UINT64_MAX / 8) return PyError{ExceptionKind::OSError, detail::kShortRead};
  // Bytes left after the offset (0 when the offset lies past the end) must cover the run: a
  // 100-byte file with the run at 87 has 13 bytes, too few for 12 values.
  if (const auto len = file_->length(); len && (*len > run.offset ? *len - run.offset : 0) < run.count * 8)
    return PyError{ExceptionKind::OSError, detail::kShortRead};
  return run;
}

Result<Values> RowFile::read(const Run& run) {
  // Moves the file's shared read position; read_at uses pread instead, so concurrent parts do not
  // interfere.
  ZTRY(file_->seek(run.offset));
  return file_->read_f64s(run.count);
}

Status RowFile::read_at(uint64_t offset, double* out, size_t count) const {
  ZTRY(file_->read_exact_at(offset, out, count * 8));
  return ok();
}

Result<ArrayData> read_native_rows(const std::string& path, uint64_t start, uint64_t end) {
  // Checked before the file is opened, so a bad range never touches it.
  if (start > end) return err::ValueError("Row range start {} is after its end {}", start, end);
  RowFile rf = ZTRY(RowFile::native(path));
  const RowFile::Run run = ZTRY(rf.locate(start, end));
  ArrayData a;
  a.values = ZTRY(rf.read(run));
  a.shape.reserve(1 + rf.row_shape().size());
  // The first entry is the requested row count, which may exceed dims[0] when the file holds those
  // bytes.
  a.shape.push_back(end - start);
  a.shape.insert(a.shape.end(), rf.row_shape().begin(), rf.row_shape().end());
  return a;
}

Status save_bin(const std::string& path, std::span<const double> values) {
  OutFile f = ZTRY(OutFile::create(path));
  ZTRY(f.write_f64s(values));
  ZTRY(f.commit());
  return ok();
}

Result<ArrayData> read_bin_rows(const std::string& path, std::span<const size_t> shape, uint64_t start, uint64_t end) {
  if (shape.size() < 2)
    return err::ValueError("Reading rows of a raw file needs a shape of at least two entries; got {}", shape.size());
  if (start > end) return err::ValueError("Row range start {} is after its end {}", start, end);
  // The result is discarded: this only reports an overflowing range before the file is opened.
  ZTRY(row_run(shape[1], 0, start, end));  // before the file is opened
  RowFile rf = ZTRY(RowFile::raw(path, shape));
  const RowFile::Run run = ZTRY(rf.locate(start, end));
  ArrayData a;
  a.values = ZTRY(rf.read(run));
  // Two dimensions only, matching the single row_shape entry raw() keeps.
  a.shape = {static_cast<size_t>(end - start), shape[1]};
  return a;
}

}  // namespace zorva::array_io
