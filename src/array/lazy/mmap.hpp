// Random and row-wise access to a raw little-endian f64 file (no header)
// whose shape the caller declares, without reading the file into memory.
//
// The file is kept open (one descriptor per live MmapArray, close-on-exec)
// and every access reads just the bytes it needs with a positioned read,
// which neither uses nor moves the descriptor's shared offset: copies of the
// object in forked children read the same descriptor at the same time
// without disturbing one another. A mapping would be no faster for these
// copies and would turn a file truncated by another process into a SIGBUS
// that ends the interpreter; a read of a shortened file is an OSError
// ("failed to fill whole buffer") instead. A declared shape larger than
// the file is refused when the array is made. Plain C++: no Python.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "array/array.hpp"
#include "core/error.hpp"

namespace zorva::array_io::detail {
class InFile;
}

namespace zorva::arr::lazy {

struct MmapArray {
  std::shared_ptr<array_io::detail::InFile> file;
  std::string path;
  uint64_t rows = 0;
  uint64_t cols = 0;
};

// OSError with the error text when the file cannot be opened, or is not a
// regular file; ValueError when rows × cols values do not fit in the file.
Result<MmapArray> mmap_open(const std::string& path, uint64_t rows, uint64_t cols);
// ValueError "Bounds error" outside the declared shape.
Result<double> mmap_get_element(const MmapArray& m, uint64_t r, uint64_t c);
Result<std::vector<double>> mmap_get_row(const MmapArray& m, uint64_t i);
// Rows start .. min(rows, end)-1 as a new array; ValueError "Bounds error"
// when that range is empty.
Result<Array> mmap_load_rows(const MmapArray& m, uint64_t start, uint64_t end);
// Every row (an empty array of shape [rows, cols] when there are none).
Result<Array> mmap_load_all(const MmapArray& m);

// A walk over the file by path, a chunk of rows at a time; independent of
// the MmapArray it came from.
struct MmapChunkState {
  std::string path;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t chunk_size = 1;
  uint64_t position = 0;
};
// ValueError "chunk_size must be > 0".
Result<MmapChunkState> mmap_chunks(const MmapArray& m, uint64_t chunk_size);
// The next chunk, or nothing at the end; the position moves only on success.
Result<std::optional<Array>> mmap_chunk_next(MmapChunkState& st);

}  // namespace zorva::arr::lazy
