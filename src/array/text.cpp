// The text forms of an Array: what repr() shows and the structural debug text.
#include <charconv>
#include <cmath>
#include <cstring>

#include "array/array.hpp"
#include "core/text.hpp"

namespace zorva::arr {

// Joins the lengths with ", " inside brackets, so the shape {2, 3} gives "[2, 3]" and an empty
// shape gives "[]".
std::string format_dims(std::span<const uint64_t> shape) {
  std::string out = "[";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(shape[k]);
  }
  out += ']';
  return out;
}

namespace {

// Width each 2-D cell is right-aligned to; a longer text is appended whole, never cut.
constexpr size_t kCell = 7;
// Rows, columns and 1-D lengths up to this count are printed whole; longer ones show only a head
// and a tail around an ellipsis.
constexpr uint64_t kShownWhole = 10;

// Pads on the left up to kCell, so a six-character text from text::fixed gets one leading space.
void append_cell(std::string& out, double x) {
  const std::string t = text::fixed(x, 4);
  if (t.size() < kCell) out.append(kCell - t.size(), ' ');
  out += t;
}

// With 11 columns this writes cells 0, 1 and 2, then ",   ...  ", then cells 8, 9 and 10; the ", "
// that the next cell adds follows the ellipsis.
void append_row(std::string& out, const double* row, uint64_t cols) {
  out += "       [";
  auto cell = [&](uint64_t j, bool first) {
    if (!first) out += ", ";
    append_cell(out, row[j]);
  };
  if (cols <= kShownWhole) {
    for (uint64_t j = 0; j < cols; ++j) cell(j, j == 0);
  } else {
    cell(0, true);
    cell(1, false);
    cell(2, false);
    out += ",   ...  ";
    cell(cols - 3, false);
    cell(cols - 2, false);
    cell(cols - 1, false);
  }
  out += ']';
}

// Shortest round-trip digits with at least one fractional digit inside
// [1e-4, 1e16), scientific notation outside it.
void append_debug_number(std::string& out, double x) {
  // Checked before the range test, which would otherwise send NaN and infinities down the
  // scientific path.
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  const double a = std::fabs(x);
  // Zero takes the plain path because its magnitude would fail the lower bound and come out in
  // scientific form.
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    const std::string t = text::shortest(x);
    out += t;
    // Appended only when the text has no '.', so a whole number still reads as a float.
    if (t.find('.') == std::string::npos) out += ".0";
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the shortest round-trip digits, for example "1.5e-05" for
  // 1.5e-05 and "1e+20" for 1e20.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = s.find('e');
  out.append(s.substr(0, e));
  out += 'e';
  std::string_view exp = s.substr(e + 1);
  if (!exp.empty() && exp[0] == '-') {
    out += '-';
    exp.remove_prefix(1);
  } else if (!exp.empty() && exp[0] == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out.append(exp);
}

// Writes "[a, b, ...]" with `item` formatting each element as the iterator dereferences it; an
// empty range gives "[]".
template <class It>
void append_list(std::string& out, It first, It last, void (*item)(std::string&, decltype(*first))) {
  out += '[';
  for (It p = first; p != last; ++p) {
    if (p != first) out += ", ";
    item(out, *p);
  }
  out += ']';
}

}  // namespace

// Works on a contiguous copy so that x can be indexed in plain row-major order whatever the
// strides and offset of `a` are.
std::string array_repr(const Array& a) {
  const Array c = to_contiguous(a);
  const std::span<const double> x = as_slice(c);
  std::string out;
  switch (c.ndim()) {
    case 0:
      out = "Array(";
      text::append_shortest(out, x[0]);
      out += ')';
      return out;
    case 1: {
      const uint64_t n = c.shape[0];
      // Short vectors use the fixed 4-decimal form; longer ones use the shortest form with two
      // values at each end, so n = 12 shows x[0], x[1], ..., x[10], x[11], len=12.
      if (n <= kShownWhole) {
        out = "Array([";
        for (uint64_t i = 0; i < n; ++i) {
          if (i) out += ", ";
          text::append_fixed(out, x[i], 4);
        }
        out += "])";
        return out;
      }
      out = "Array([";
      text::append_shortest(out, x[0]);
      out += ", ";
      text::append_shortest(out, x[1]);
      out += ", ..., ";
      text::append_shortest(out, x[n - 2]);
      out += ", ";
      text::append_shortest(out, x[n - 1]);
      out += "], len=" + std::to_string(n) + ")";
      return out;
    }
    case 2: {
      const uint64_t rows = c.shape[0], cols = c.shape[1];
      out = "Array([\n";
      // Row i of the contiguous data starts i * cols values in.
      auto row = [&](uint64_t i) { append_row(out, x.data() + i * cols, cols); };
      if (rows <= kShownWhole) {
        for (uint64_t i = 0; i < rows; ++i) {
          row(i);
          if (i + 1 < rows) out += ",\n";
        }
      } else {
        // More than kShownWhole rows: the first three, a "..." line, then the last three.
        for (uint64_t i = 0; i < 3; ++i) {
          row(i);
          out += ",\n";
        }
        out += "       ...,\n";
        row(rows - 3);
        out += ",\n";
        row(rows - 2);
        out += ",\n";
        row(rows - 1);
      }
      out += "])";
      return out;
    }
    // Three or more dimensions print only the shape, with no values.
    default: return "Array(shape=" + format_dims(c.shape) + ", type=float64)";
  }
}

// Reads the raw fields of `a` rather than a contiguous copy, so the text shows the storage,
// strides and offset exactly as they are held.
std::string array_debug_fmt(const Array& a) {
  std::string out = "Array { storage: ";
  if (a.storage.is_heap()) {
    out += "Heap(";
    const std::span<const double> v = a.storage.values();
    append_list(
        out, v.begin(), v.end(), +[](std::string& o, const double& x) { append_debug_number(o, x); });
    out += ')';
  } else {
    const Inline& in = a.storage.as_inline();
    out += "Inline(";
    // Every slot of the inline buffer is listed, not only the first `len`; the count follows the
    // list.
    append_list(
        out, std::begin(in.values), std::end(in.values),
        +[](std::string& o, const double& x) { append_debug_number(o, x); });
    out += ", " + std::to_string(in.len) + ')';
  }
  out += ", shape: " + format_dims(a.shape) + ", strides: [";
  for (size_t k = 0; k < a.strides.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(a.strides[k]);
  }
  out += "], offset: " + std::to_string(a.offset) + ", dtype: \"" + a.dtype + "\" }";
  return out;
}

}  // namespace zorva::arr
