// Moving blocks of doubles between layouts for the strided walks: a block
// transposed, and a tile of results computed down its columns written into
// the rows of a row-major result, whole cache lines going past the caches.
// Pure data movement, compiled once per instruction-set target and chosen
// at run time; no value is changed on the way.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zorva::arr {

// Doubles per 64-byte cache line.
inline constexpr size_t kLineDoubles = 8;
// The largest tile put_tile takes: rows, and columns (two cache lines).
inline constexpr size_t kPutRows = 64, kPutCols = 2 * kLineDoubles;

// dst[c * dst_pitch + r] = src[r * src_pitch + c] for r < rows, c < cols
// (pitches in elements, either sign). The two blocks must not overlap.
void transpose_block(const double* src, ptrdiff_t src_pitch, size_t rows, size_t cols, double* dst,
                     ptrdiff_t dst_pitch) noexcept;

// A strip of a row-major result being written: the columns [c0, c0 + w) of
// its rows, strips of one set of rows given left to right (c0 a multiple of
// kLineDoubles, w = kPutCols but for the last strip, which ends at `cols`).
// Without `stream` each row's w values are stored where they belong. With
// it, the rows are written in whole cache lines with non-temporal stores,
// which skip reading a line before writing it and leave the caches to the
// inputs: a row m values past a line boundary writes columns
// [c0 - m, c0 + w - m) of this strip, its last m values waiting in `carry`
// (kLineDoubles per row) for the next strip; the partial lines at the row's
// ends are stored normally.
struct Strip {
  double* row0;         // column 0 of the tile's first row
  ptrdiff_t row_pitch;  // between rows
  uint64_t c0, cols;
  size_t w;
  bool last, stream;
  double* carry;  // rows i at carry + i * kLineDoubles; may be null without stream
};

// Writes h <= kPutRows rows of a strip from values computed down its
// columns: value i of column j at down[j * pitch + i] belongs to row i,
// column c0 + j.
void put_tile(const Strip& s, const double* down, size_t pitch, size_t h) noexcept;

// Makes the non-temporal stores of the calling thread visible to others;
// called before a thread that streamed hands its part back.
void finish_streams() noexcept;

}  // namespace zorva::arr
