// Deferred pipelines over array data: a source (an Array in memory or an
// array file that is read only when a result is wanted) and a list of
// element-wise steps applied in one pass. Row ranges and fixed-size chunks
// of a file source are read with the file engine's row readers, so a file
// larger than memory can be processed piece by piece. Plain C++: no Python.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "array/array.hpp"
#include "array/io/files.hpp"
#include "core/error.hpp"

namespace zorva::arr::lazy {

enum class FileFormat : uint8_t { Zorva = 0, Csv = 1, Bin = 2 };
const char* format_name(FileFormat f) noexcept;

// Codes 0..8: sin, cos, exp, tanh, abs, sigmoid, add, mul, pow. `value` is
// read by the last three only.
struct LazyStep {
  uint8_t code = 0;
  double value = 0.0;
};
using Steps = std::vector<LazyStep>;

struct MemorySource {
  Array array;
};
struct FileSource {
  std::string path;
  FileFormat format = FileFormat::Zorva;
};
using LazySource = std::variant<MemorySource, FileSource>;

struct LazyArray {
  LazySource source;
  Steps steps;
  std::optional<Dims> known_shape;
};

// x through every step in order.
double apply_steps(double x, const Steps& steps) noexcept;

// The format chosen by the path's ending (".zorva", ".csv", ".bin", case
// sensitive); ValueError "Unsupported format. Use .zorva / .csv / .bin".
Result<FileFormat> format_of_path(const std::string& path);

// The shape without loading the data (recorded when there was none).
Result<Dims> lazy_peek(LazyArray& value);
// The loaded source with every step applied (the source itself without steps).
Result<Array> lazy_execute(const LazyArray& value);
// The plain (uncompensated) sum of the executed pipeline; -0.0 when empty.
Result<double> lazy_sum(const LazyArray& value);
// Rows start..end-1 (end cut back to the row count) with the steps applied.
Result<Array> lazy_load_rows(const LazyArray& value, uint64_t start, uint64_t end);

// "Memory(...)" or "File { path: \"...\", format: Zorva }".
std::string lazy_source_debug_fmt(const LazySource& source);
// "LazyArray(source=..., steps=N)"
std::string lazy_repr(const LazyArray& value);

// ---- chunked reading ----------------------------------------------------------------------

struct ChunkState {
  std::optional<uint64_t> total_rows;
  std::string path;
  FileFormat format = FileFormat::Zorva;
  Steps steps;
  std::optional<Dims> known_shape;
  uint64_t chunk_size = 1;
  uint64_t position = 0;
  // Where the last CSV chunk ended, so the next one goes on from there
  // instead of reading the file from its start again.
  array_io::CsvPosition csv;
};

// TypeError "Chunking only for files", ValueError "chunk_size must be > 0".
Result<ChunkState> lazy_chunks(const LazyArray& value, uint64_t chunk_size);
// The next chunk, or nothing when the rows are exhausted.
Result<std::optional<Array>> chunk_next(ChunkState& st);

}  // namespace zorva::arr::lazy
