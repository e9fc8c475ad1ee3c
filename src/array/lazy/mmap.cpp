#include "array/lazy/mmap.hpp"

#include <bit>
#include <cerrno>
#include <utility>

#include "array/io/fileio.hpp"
#include "array/io/files.hpp"

namespace zorva::arr::lazy {

static_assert(std::endian::native == std::endian::little, "raw files are read in place as little-endian f64");

using array_io::detail::InFile;

namespace {

// count values from element index `first` into `out`.
Status read_values(const MmapArray& m, uint64_t first, uint64_t count, double* out) {
  // first + count never exceeds rows × cols, whose byte count was checked
  // against the file when it was opened.
  ZTRY(m.file->read_exact_at(first * 8, out, static_cast<size_t>(count * 8)));
  return ok();
}

Result<Array> copy_rows(const MmapArray& m, uint64_t start, uint64_t end) {
  const uint64_t count = (end - start) * m.cols;
  vec::OwnedBuffer values = vec::OwnedBuffer::allocate(count);
  if (count > 0) ZTRY(read_values(m, start * m.cols, count, values.data()));
  return array_from_parts(std::move(values), Dims{end - start, m.cols});
}

}  // namespace

Result<MmapArray> mmap_open(const std::string& path, uint64_t rows, uint64_t cols) {
  InFile f = ZTRY(InFile::open(path));
  // Only a regular file has a length that bounds what can be read.
  if (!f.length()) return PyError{ExceptionKind::OSError, array_io::detail::os_error_text(ENODEV)};
  const uint64_t have = *f.length();
  uint64_t values, bytes;
  if (__builtin_mul_overflow(rows, cols, &values) || __builtin_mul_overflow(values, uint64_t{8}, &bytes) ||
      bytes > have)
    return err::ValueError("Declared shape [{}, {}] needs more bytes than the file holds ({})", rows, cols, have);
  return MmapArray{std::make_shared<InFile>(std::move(f)), path, rows, cols};
}

Result<double> mmap_get_element(const MmapArray& m, uint64_t r, uint64_t c) {
  if (r >= m.rows || c >= m.cols) return err::ValueError("Bounds error");
  double v;
  ZTRY(read_values(m, r * m.cols + c, 1, &v));
  return v;
}

Result<std::vector<double>> mmap_get_row(const MmapArray& m, uint64_t i) {
  if (i >= m.rows) return err::ValueError("Bounds error");
  std::vector<double> row(m.cols);
  if (m.cols > 0) ZTRY(read_values(m, i * m.cols, m.cols, row.data()));
  return row;
}

Result<Array> mmap_load_rows(const MmapArray& m, uint64_t start, uint64_t end) {
  const uint64_t e = std::min(m.rows, end);
  if (start >= e) return err::ValueError("Bounds error");
  return copy_rows(m, start, e);
}

Result<Array> mmap_load_all(const MmapArray& m) { return copy_rows(m, 0, m.rows); }

Result<MmapChunkState> mmap_chunks(const MmapArray& m, uint64_t chunk_size) {
  if (chunk_size == 0) return err::ValueError("chunk_size must be > 0");
  return MmapChunkState{m.path, m.rows, m.cols, chunk_size, 0};
}

Result<std::optional<Array>> mmap_chunk_next(MmapChunkState& st) {
  if (st.position >= st.rows) return std::optional<Array>{};
  const uint64_t end = st.rows - st.position < st.chunk_size ? st.rows : st.position + st.chunk_size;
  // Opened by path on every step, read straight into the chunk's buffer.
  // The declared shape was checked against the file when the array was
  // made, so these products fit; a file cut short since then fails the read.
  MmapArray file{std::make_shared<InFile>(ZTRY(InFile::open(st.path))), st.path, st.rows, st.cols};
  Array chunk = ZTRY(copy_rows(file, st.position, end));
  st.position = end;
  return std::optional<Array>{std::move(chunk)};
}

}  // namespace zorva::arr::lazy
