// The deferred pipeline and its chunked reading. Loading goes through the
// file engine's readers only; the steps run in one pass over the loaded
// values, on the pool from PARALLEL_THRESHOLD elements.
#include "array/lazy/lazy.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "array/io/fileio.hpp"
#include "array/io/files.hpp"
#include "core/pool.hpp"

namespace zorva::arr::lazy {

namespace {

// The engine speaks in size_t dimensions, the Array in uint64_t ones.
static_assert(std::is_same_v<Dims::value_type, size_t>);

// The Array takes over the buffer the values were read into.
Array from_data(array_io::ArrayData d) { return array_from_parts(std::move(d.values).release(), std::move(d.shape)); }

// The row count of a native file: its first dimension. A file of no
// dimensions holds one value and no rows to count.
Result<uint64_t> native_rows(const std::string& path) {
  const Dims dims = ZTRY(array_io::read_native_header(path));
  if (dims.empty()) return err::ValueError("Reading rows needs a file of at least two dimensions; this one has 0");
  return dims[0];
}

// A file source read whole with the row readers.
Result<array_io::ArrayData> read_file(const LazyArray& v, const FileSource& f) {
  switch (f.format) {
    case FileFormat::Zorva: {
      const uint64_t rows = ZTRY(native_rows(f.path));
      return array_io::read_native_rows(f.path, 0, rows);
    }
    case FileFormat::Csv: {
      const uint64_t rows = ZTRY(array_io::scan_csv_shape(f.path)).first;
      return array_io::read_csv_rows(f.path, 0, rows);
    }
    case FileFormat::Bin: break;
  }
  if (!v.known_shape) return err::ValueError("No shape");
  return array_io::read_bin_rows(f.path, *v.known_shape, 0, (*v.known_shape)[0]);
}

// The loaded source: the in-memory array (made row-major when needed) or the
// values read from the file, without a further copy into an Array.
class Loaded {
 public:
  static Result<Loaded> of(const LazyArray& v) {
    Loaded l;
    if (const auto* m = std::get_if<MemorySource>(&v.source)) {
      l.array_ = m->array;
    } else {
      l.file_ = ZTRY(read_file(v, std::get<FileSource>(v.source)));
    }
    return l;
  }
  // The source as an Array: the in-memory view itself, or the file's values.
  Array array() && {
    if (array_) return std::move(*array_);
    return from_data(std::move(file_));
  }
  // The elements in row-major order (valid while this object lives).
  std::span<const double> values() {
    if (!array_) return file_.values;
    if (!is_contiguous(*array_)) array_ = to_contiguous(*array_);
    return as_slice(*array_);
  }
  // The elements through the steps: the values read from a file are mapped
  // where they lie, an in-memory source into a new buffer.
  Array mapped(const Steps& steps) &&;

 private:
  std::optional<Array> array_;
  array_io::ArrayData file_;
};

// in[i] through the steps into out[i] for every i (out may be in):
// sequential (the row and chunk paths) or on the pool from
// PARALLEL_THRESHOLD values.
void map_values(const double* in, double* out, size_t n, const Steps& steps, bool parallel) {
  auto body = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = apply_steps(in[i], steps);
  };
  if (parallel && n >= PARALLEL_THRESHOLD)
    pool::for_range(n, 1, body);
  else
    body(0, n);
}

// `in` through the steps as a new array of `shape`.
Array mapped(std::span<const double> in, Dims shape, const Steps& steps, bool parallel) {
  vec::OwnedBuffer out = vec::OwnedBuffer::allocate(in.size());
  map_values(in.data(), out.data(), in.size(), steps, parallel);
  return array_from_parts(std::move(out), std::move(shape));
}

// Values read from a file through the steps, in place.
Array mapped_in_place(array_io::ArrayData d, const Steps& steps, bool parallel) {
  map_values(d.values.data(), d.values.data(), d.values.size(), steps, parallel);
  return from_data(std::move(d));
}

Array Loaded::mapped(const Steps& steps) && {
  if (!array_) return mapped_in_place(std::move(file_), steps, true);
  const Dims shape = array_->shape;
  return lazy::mapped(values(), shape, steps, true);
}

// A file chunk or row range through the steps.
Array finish_rows(array_io::ArrayData d, const Steps& steps) {
  if (steps.empty()) return from_data(std::move(d));
  return mapped_in_place(std::move(d), steps, false);
}

void append_escaped(std::string& out, const std::string& text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // One UTF-8 sequence (the path came from a Python str, so it is valid).
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    const bool combining = (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
                           (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
                           (cp >= 0xFE20 && cp <= 0xFE2F);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (control || combining) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  out += '"';
}

}  // namespace

const char* format_name(FileFormat f) noexcept {
  switch (f) {
    case FileFormat::Zorva: return "Zorva";
    case FileFormat::Csv: return "Csv";
    case FileFormat::Bin: return "Bin";
  }
  return "Bin";
}

double apply_steps(double x, const Steps& steps) noexcept {
  for (const LazyStep& s : steps) {
    switch (s.code) {
      case 0: x = std::sin(x); break;
      case 1: x = std::cos(x); break;
      case 2: x = std::exp(x); break;
      case 3: x = std::tanh(x); break;
      case 4: x = std::fabs(x); break;
      case 5: x = 1.0 / (std::exp(-x) + 1.0); break;
      case 6: x = x + s.value; break;
      case 7: x = x * s.value; break;
      default: x = std::pow(x, s.value); break;
    }
  }
  return x;
}

Result<FileFormat> format_of_path(const std::string& path) {
  auto ends = [&](std::string_view e) {
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".zorva")) return FileFormat::Zorva;
  if (ends(".csv")) return FileFormat::Csv;
  if (ends(".bin")) return FileFormat::Bin;
  return err::ValueError("Unsupported format. Use .zorva / .csv / .bin");
}

Result<Dims> lazy_peek(LazyArray& v) {
  if (v.known_shape) return *v.known_shape;
  Dims shape;
  if (const auto* m = std::get_if<MemorySource>(&v.source)) {
    shape = m->array.shape;
  } else {
    const auto& f = std::get<FileSource>(v.source);
    switch (f.format) {
      case FileFormat::Zorva: shape = ZTRY(array_io::read_native_header(f.path)); break;
      case FileFormat::Csv: {
        const auto [rows, cols] = ZTRY(array_io::scan_csv_shape(f.path));
        shape = {rows, cols};
        break;
      }
      case FileFormat::Bin:
        return err::ValueError(".bin files need explicit shape \xe2\x80\x94 use LazyArray.open_bin(path, rows, cols)");
    }
  }
  v.known_shape = shape;
  return shape;
}

Result<Array> lazy_execute(const LazyArray& v) {
  Loaded loaded = ZTRY(Loaded::of(v));
  if (v.steps.empty()) return std::move(loaded).array();
  return std::move(loaded).mapped(v.steps);
}

namespace {

// s plus x[0], x[1], ... x[n-1], each through the steps, in that order.
// Kept out of line so that the running sum stays in a register: inlined
// into a loop that also reads the file, it is kept in memory between the
// additions, which makes every addition wait on a store.
[[gnu::noinline]] double add_run(double s, const double* x, size_t n, const Steps& steps) {
  if (steps.empty()) {
    for (size_t i = 0; i < n; ++i) s += x[i];
  } else {
    for (size_t i = 0; i < n; ++i) s += apply_steps(x[i], steps);
  }
  return s;
}

// The sum of x[0, n) through the steps, split three times into halves (the
// left half floor(n / 2) long): each of the eight runs added in order from
// -0.0, the sums of every split added left half first. Eight chains of
// additions side by side instead of one, which waits on each addition.
[[gnu::noinline]] double add_split(const double* x, size_t n, const Steps& steps) {
  size_t at[9];
  at[0] = 0;
  at[8] = n;
  at[4] = n / 2;
  for (size_t q = 0; q < 8; q += 4) at[q + 2] = at[q] + (at[q + 4] - at[q]) / 2;
  for (size_t q = 0; q < 8; q += 2) at[q + 1] = at[q] + (at[q + 2] - at[q]) / 2;
  // The runs' lengths differ by at most one: the common length side by
  // side, then the last value of each longer run.
  size_t common = n;
  for (size_t j = 0; j < 8; ++j) common = std::min(common, at[j + 1] - at[j]);
  double a[8];
  for (double& v : a) v = -0.0;
  if (steps.empty()) {
    for (size_t i = 0; i < common; ++i)
      for (size_t j = 0; j < 8; ++j) a[j] += x[at[j] + i];
    for (size_t j = 0; j < 8; ++j)
      if (at[j] + common < at[j + 1]) a[j] += x[at[j] + common];
  } else {
    for (size_t i = 0; i < common; ++i)
      for (size_t j = 0; j < 8; ++j) a[j] += apply_steps(x[at[j] + i], steps);
    for (size_t j = 0; j < 8; ++j)
      if (at[j] + common < at[j + 1]) a[j] += apply_steps(x[at[j] + common], steps);
  }
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

double plus(double a, double b) { return a + b; }

// Values a part of a parallel sum adds as one split (add_split), and that a
// part of a streamed sum reads at a time: few enough to stay in the core's
// cache from the read to the additions.
constexpr size_t kSumPieceValues = size_t{1} << 15;

// The plain sum of x through the steps, on the pool from PARALLEL_THRESHOLD:
// each part adds the split sums of its pieces of kSumPieceValues in order
// from -0.0 (a left part and the rest, split again), the parts' sums are
// added in part order.
double sum_values(std::span<const double> x, const Steps& steps) {
  if (x.size() < PARALLEL_THRESHOLD) return add_run(-0.0, x.data(), x.size(), steps);
  auto part = [&](size_t b, size_t e) {
    double s = -0.0;
    for (size_t at = b; at < e; at += kSumPieceValues)
      s += add_split(x.data() + at, std::min(e - at, kSumPieceValues), steps);
    return s;
  };
  return pool::reduce(x.size(), pool::part_length(x.size()), -0.0, part, plus);
}

// One reusable buffer of kSumPieceValues per part of a sum, made when the
// part first needs it.
using Pieces = std::vector<std::unique_ptr<double[]>>;

// sum_values of the values of `run`, read from the file a piece at a time
// by each part into its own buffer (so never more than a piece per part in
// memory, and the reads run in parallel with the parts): the same parts
// adding the same values in the same order, so the same bits.
Result<double> sum_file_run(const array_io::RowFile& file, const array_io::RowFile::Run& run, const Steps& steps,
                            Pieces& pieces) {
  // A located run of a regular file lies inside it, so its count fits.
  const auto n = static_cast<size_t>(run.count);
  const bool split = n >= PARALLEL_THRESHOLD;
  auto part = [&](size_t k, size_t b, size_t e, std::optional<PyError>& failed) {
    double s = -0.0;
    if (b == e) return s;
    if (!pieces[k]) pieces[k].reset(new double[kSumPieceValues]);
    double* piece = pieces[k].get();
    for (size_t at = b; at < e;) {
      const size_t m = std::min(e - at, kSumPieceValues);
      if (Status r = file.read_at(run.offset + 8 * uint64_t{at}, piece, m); !r.ok()) {
        failed = std::move(r).error();
        return s;
      }
      s = split ? s + add_split(piece, m, steps) : add_run(s, piece, m, steps);
      at += m;
    }
    return s;
  };
  if (!split) {
    std::optional<PyError> failed;
    if (pieces.empty()) pieces.resize(1);
    const double s = part(0, 0, n, failed);
    if (failed) return std::move(*failed);
    return s;
  }
  const size_t len = pool::part_length(n);
  const size_t parts = (n + len - 1) / len;
  if (pieces.size() < parts) pieces.resize(parts);
  std::vector<std::optional<PyError>> failed(parts);
  const double s = pool::reduce(
      n, len, -0.0, [&](size_t b, size_t e) { return part(b / len, b, e, failed[b / len]); }, plus);
  for (auto& f : failed)
    if (f) return std::move(*f);
  return s;
}

Result<array_io::ArrayData> read_range(ChunkState& st, uint64_t start, uint64_t end);

// Values read per step when a file source is summed: the sum never holds
// more of the file than this.
constexpr uint64_t kSumChunkValues = uint64_t{1} << 20;

}  // namespace

Result<double> lazy_sum(const LazyArray& v) {
  const auto* f = std::get_if<FileSource>(&v.source);
  if (!f) {
    Loaded loaded = ZTRY(Loaded::of(v));
    return sum_values(loaded.values(), v.steps);
  }
  // A file is summed a run of rows at a time, the partial sums added in
  // file order, so a file larger than memory can be summed.
  ChunkState st = ZTRY(lazy_chunks(v, 1));
  uint64_t width = 1;
  switch (f->format) {
    case FileFormat::Zorva: {
      const Dims dims = ZTRY(array_io::read_native_header(f->path));
      if (dims.size() < 2)
        return err::ValueError("Reading rows needs a file of at least two dimensions; this one has {}", dims.size());
      st.total_rows = dims[0];
      // Values per row, saturated: a row that large fails in the reader.
      for (size_t k = 1; k < dims.size(); ++k)
        width = dims[k] != 0 && width > UINT64_MAX / dims[k] ? UINT64_MAX : width * dims[k];
      break;
    }
    case FileFormat::Csv: {
      const auto [rows, cols] = ZTRY(array_io::scan_csv_shape(f->path));
      st.total_rows = rows;
      width = cols;
      break;
    }
    case FileFormat::Bin:
      if (!v.known_shape) return err::ValueError("No shape");
      st.total_rows = (*v.known_shape)[0];
      width = (*v.known_shape)[1];
      break;
  }
  // Rows of no values hold nothing to add: one read covers all of them, so
  // the number of reads follows the values the file holds, never a row
  // count that a header of a few bytes can make as large as it likes.
  st.chunk_size = width == 0 ? UINT64_MAX : std::max<uint64_t>(1, kSumChunkValues / width);
  // A regular native or raw file is opened once and its runs are summed as
  // they are read; anything else (a CSV file, a pipe) is read a run at a
  // time as the chunk iterator reads it.
  std::optional<array_io::RowFile> file;
  if (f->format != FileFormat::Csv && array_io::detail::is_regular_file(f->path)) {
    file.emplace(ZTRY(f->format == FileFormat::Zorva ? array_io::RowFile::native(f->path)
                                                     : array_io::RowFile::raw(f->path, *v.known_shape)));
    if (!file->regular()) file.reset();  // replaced meanwhile
  }
  // The first read is made even for a file of no rows, so that sum fails
  // wherever execute's one read of the file fails.
  const uint64_t rows = *st.total_rows;
  Pieces pieces;
  double total = -0.0;
  uint64_t start = 0;
  do {
    const uint64_t end = rows - start < st.chunk_size ? rows : start + st.chunk_size;
    double s;
    if (file) {
      const array_io::RowFile::Run run = ZTRY(file->locate(start, end));
      s = ZTRY(sum_file_run(*file, run, v.steps, pieces));
    } else {
      const array_io::ArrayData d = ZTRY(read_range(st, start, end));
      s = sum_values(d.values, v.steps);
    }
    total = start == 0 ? s : total + s;
    start = end;
  } while (start < rows);
  return total;
}

Result<Array> lazy_load_rows(const LazyArray& v, uint64_t start, uint64_t end) {
  if (const auto* m = std::get_if<MemorySource>(&v.source)) {
    const Array& a = m->array;
    if (a.ndim() == 0) return err::ValueError("Bounds error");
    const uint64_t w = a.ndim() == 1 ? 1 : a.shape[1];
    // Rows of w values that the elements really hold: fewer than shape[0]
    // when a later dimension is 0.
    const uint64_t rows = w == 0 ? a.shape[0] : std::min<uint64_t>(a.shape[0], a.size() / w);
    const uint64_t e = std::min(rows, end);
    if (start >= e) return err::ValueError("Bounds error");
    const Array flat = to_contiguous(a);
    // e · w never exceeds the element count, so these products fit.
    const std::span<const double> run = as_slice(flat).subspan(start * w, (e - start) * w);
    if (v.steps.empty()) return array_from_values(run, Dims{e - start, w});
    return mapped(run, Dims{e - start, w}, v.steps, false);
  }
  const auto& f = std::get<FileSource>(v.source);
  switch (f.format) {
    case FileFormat::Bin: {
      if (!v.known_shape) return err::ValueError("No shape");
      const uint64_t e = std::min((*v.known_shape)[0], end);
      if (start >= e) return err::ValueError("Bounds error");
      return finish_rows(ZTRY(array_io::read_bin_rows(f.path, *v.known_shape, start, e)), v.steps);
    }
    case FileFormat::Zorva: {
      const uint64_t rows = ZTRY(native_rows(f.path));
      const uint64_t e = std::min(rows, end);
      if (start >= e) return err::ValueError("Bounds error");
      return finish_rows(ZTRY(array_io::read_native_rows(f.path, start, e)), v.steps);
    }
    case FileFormat::Csv:
      return finish_rows(ZTRY(array_io::read_csv_rows(f.path, start, std::max(start, end))), v.steps);
  }
  return err::ValueError("No shape");
}

std::string lazy_source_debug_fmt(const LazySource& source) {
  if (const auto* m = std::get_if<MemorySource>(&source)) return "Memory(" + array_debug_fmt(m->array) + ")";
  const auto& f = std::get<FileSource>(source);
  std::string out = "File { path: ";
  append_escaped(out, f.path);
  out += ", format: ";
  out += format_name(f.format);
  out += " }";
  return out;
}

std::string lazy_repr(const LazyArray& v) {
  return fmt::format("LazyArray(source={}, steps={})", lazy_source_debug_fmt(v.source), v.steps.size());
}

Result<ChunkState> lazy_chunks(const LazyArray& v, uint64_t chunk_size) {
  const auto* f = std::get_if<FileSource>(&v.source);
  if (!f) return err::TypeError("Chunking only for files");
  if (chunk_size == 0) return err::ValueError("chunk_size must be > 0");
  ChunkState st;
  st.path = f->path;
  st.format = f->format;
  st.steps = v.steps;
  st.known_shape = v.known_shape;
  st.chunk_size = chunk_size;
  return st;
}

namespace {

// The rows of the next chunk as read (steps not applied), or nothing at the end.
Result<std::optional<array_io::ArrayData>> read_chunk(ChunkState& st) {
  if (!st.total_rows) {
    switch (st.format) {
      case FileFormat::Zorva: st.total_rows = ZTRY(native_rows(st.path)); break;
      case FileFormat::Csv: st.total_rows = ZTRY(array_io::scan_csv_shape(st.path)).first; break;
      case FileFormat::Bin:
        if (!st.known_shape) return err::ValueError("No shape");
        st.total_rows = (*st.known_shape)[0];
        break;
    }
  }
  const uint64_t total = *st.total_rows;
  if (st.position >= total) return std::optional<array_io::ArrayData>{};
  const uint64_t start = st.position;
  const uint64_t end = total - start < st.chunk_size ? total : start + st.chunk_size;
  // Moved on before reading: a chunk whose reading fails is skipped next time.
  st.position = end;
  return std::optional<array_io::ArrayData>{ZTRY(read_range(st, start, end))};
}

// Rows start .. end-1 of the file (steps not applied); a CSV file goes on
// from where the last range ended.
Result<array_io::ArrayData> read_range(ChunkState& st, uint64_t start, uint64_t end) {
  switch (st.format) {
    case FileFormat::Zorva: return array_io::read_native_rows(st.path, start, end);
    case FileFormat::Csv: {
      // A failed read leaves the position unknown: the next chunk starts over.
      array_io::CsvPosition at = st.csv;
      st.csv = {};
      array_io::ArrayData d = ZTRY(array_io::read_csv_rows(st.path, start, end, &at));
      st.csv = at;
      return d;
    }
    case FileFormat::Bin: break;
  }
  if (!st.known_shape) return err::ValueError("No shape");
  return array_io::read_bin_rows(st.path, *st.known_shape, start, end);
}

}  // namespace

Result<std::optional<Array>> chunk_next(ChunkState& st) {
  std::optional<array_io::ArrayData> d = ZTRY(read_chunk(st));
  if (!d) return std::optional<Array>{};
  return std::optional<Array>{finish_rows(std::move(*d), st.steps)};
}

}  // namespace zorva::arr::lazy
