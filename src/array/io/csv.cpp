// CSV text: numbers only, "," between fields, "\n" after every line, no
// quoting. Number text is locale-independent both ways.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "array/io/fileio.hpp"
#include "array/io/files.hpp"
#include "core/text.hpp"

namespace zorva::array_io {

using detail::InFile;
using detail::OutFile;

// ------------------------------------------------------------------ numbers

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool equals_nocase(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != word[i]) return false;
  return true;
}

}  // namespace

std::optional<double> parse_csv_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto sign = [&](double v) { return negative ? -v : v; };
  if (equals_nocase(s, "inf") || equals_nocase(s, "infinity")) return sign(std::numeric_limits<double>::infinity());
  if (equals_nocase(s, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);

  // digits [ "." digits ] with a digit somewhere, then an optional exponent.
  size_t i = 0;
  const size_t n = s.size();
  size_t int_digits = 0, frac_digits = 0;
  // Decimal exponent of the first non-zero digit (value in [0.1, 1) · 10^lead).
  int64_t lead = 0;
  bool nonzero = false;
  size_t zeros_after_point = 0;
  while (i < n && is_digit(s[i])) {
    if (nonzero || s[i] != '0') {
      nonzero = true;
      ++lead;
    }
    ++int_digits;
    ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) {
      if (!nonzero) {
        if (s[i] == '0')
          ++zeros_after_point;
        else
          nonzero = true;
      }
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (lead == 0) lead = -static_cast<int64_t>(zeros_after_point);
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i >= n || !is_digit(s[i])) return std::nullopt;
    int64_t e = 0;
    while (i < n && is_digit(s[i])) {
      if (e < 1'000'000'000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    lead += exp_negative ? -e : e;
  }
  if (i != n) return std::nullopt;
  if (!nonzero) return sign(0.0);

  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + n, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the largest finite value, or below half the smallest subnormal.
    v = lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + n) {
    return std::nullopt;
  }
  return sign(v);
}

// ------------------------------------------------------------------ lines

namespace {

// Length of a Unicode White_Space character starting at p (0 if none).
size_t space_at(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c < 0xC2) return 0;
  const size_t left = static_cast<size_t>(end - p);
  if (c == 0xC2 && left >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (left < 3) return 0;
  if (c == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;  // U+1680
  if (c == 0xE2 && p[1] == 0x80 && ((p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF))
    return 3;                                               // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a White_Space character ending at end (0 if none).
size_t space_before(const unsigned char* begin, const unsigned char* end) {
  const size_t have = static_cast<size_t>(end - begin);
  if (have >= 1 && space_at(end - 1, end) == 1) return 1;
  if (have >= 2 && end[-2] == 0xC2 && space_at(end - 2, end) == 2) return 2;
  if (have >= 3 && space_at(end - 3, end) == 3) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = b + s.size();
  while (b < e) {
    const size_t k = space_at(b, e);
    if (!k) break;
    b += k;
  }
  while (e > b) {
    const size_t k = space_before(b, e);
    if (!k) break;
    e -= k;
  }
  return {reinterpret_cast<const char*>(b), static_cast<size_t>(e - b)};
}

// Lines of a file through one IO_BUFFER_BYTES buffer: "\n" separated, a
// "\r" before the "\n" dropped, each line checked as UTF-8.
class LineReader {
 public:
  explicit LineReader(InFile& f) : f_(f) {}
  // A reader whose file was positioned at byte `offset`, after `lines` lines.
  LineReader(InFile& f, uint64_t offset, uint64_t lines) : f_(f), base_(offset), line_no_(lines) {}

  // false at the end of the file.
  Result<bool> next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) break;
        auto got = f_.read_some(buf_, sizeof buf_);
        if (!got.ok()) {
          errnum_ = f_.last_errno();
          return std::move(got).error();
        }
        pos_ = 0;
        len_ = *got;
        read_total_ += len_;
        if (len_ == 0) {
          eof_ = true;
          break;
        }
      }
      any = true;
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        const size_t k = static_cast<size_t>(static_cast<const char*>(nl) - start);
        line.append(start, k);
        pos_ += k + 1;
        return finish(line);
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
    if (!any) return false;
    return finish(line);
  }

  // The operating system's error number of the last failure (0 for invalid UTF-8).
  int errnum() const { return errnum_; }
  uint64_t line_number() const { return line_no_; }
  // The file offset of the first byte not yet returned in a line.
  uint64_t offset() const { return base_ + read_total_ - (len_ - pos_); }

 private:
  Result<bool> finish(std::string& line) {
    ++line_no_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!detail::valid_utf8(line.data(), line.size())) {
      errnum_ = 0;
      return PyError{ExceptionKind::OSError, detail::kBadUtf8};
    }
    return true;
  }

  InFile& f_;
  char buf_[IO_BUFFER_BYTES];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int errnum_ = 0;
  uint64_t base_ = 0, read_total_ = 0;
  uint64_t line_no_ = 0;
};

size_t count_fields(std::string_view line) {
  size_t k = 1;
  for (char c : line) k += c == ',';
  return k;
}

// Appends the fields of a trimmed, non-blank line; returns their count. The
// one field rule of every CSV reader: a field that is not a number reads as
// NaN, so a header line or an empty cell never passes for real data.
size_t parse_fields(std::string_view line, std::vector<double>& out) {
  constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
  size_t k = 0;
  for (;;) {
    const size_t comma = line.find(',');
    const std::string_view field = trim(line.substr(0, comma));
    out.push_back(parse_csv_number(field).value_or(kNotANumber));
    ++k;
    if (comma == std::string_view::npos) return k;
    line.remove_prefix(comma + 1);
  }
}

PyError ragged(uint64_t line_no, size_t got, uint64_t cols) {
  return err::ValueError("Line {} has {} fields, expected {}", line_no, got, cols);
}

// Reads the remaining lines into `a` (values and row count). cols_known:
// every line must have `cols` fields; otherwise the first line sets it.
Status read_rows(LineReader& lines, ArrayData& a, uint64_t& cols, bool cols_known, uint64_t& rows) {
  std::string line;
  // The count is not known before the last line: the values collect here.
  std::vector<double> values;
  for (;;) {
    if (!ZTRY(lines.next(line))) {
      a.values = Values::copy_of(values);
      return ok();
    }
    const std::string_view t = trim(line);
    if (t.empty()) continue;
    const size_t got = parse_fields(t, values);
    if (!cols_known) {
      cols = got;
      cols_known = true;
    } else if (got != cols) {
      return ragged(lines.line_number(), got, cols);
    }
    ++rows;
  }
}

Result<InFile> open_for_load(const std::string& path) {
  auto f = InFile::open(path);
  if (!f.ok()) return err::OSError("Cannot open {}: {}", path, f.error().message);
  return f;
}

ExceptionKind kind_of(OsErrorClass c) {
  switch (c) {
    case OsErrorClass::NotFound: return ExceptionKind::FileNotFoundError;
    case OsErrorClass::PermissionDenied: return ExceptionKind::PermissionError;
    case OsErrorClass::AlreadyExists: return ExceptionKind::FileExistsError;
    default: return ExceptionKind::OSError;
  }
}

}  // namespace

OsErrorClass os_error_class(int e) {
  switch (e) {
    case ENOENT: return OsErrorClass::NotFound;
    case EACCES:
    case EPERM: return OsErrorClass::PermissionDenied;
    case ECONNREFUSED: return OsErrorClass::ConnectionRefused;
    case ECONNRESET: return OsErrorClass::ConnectionReset;
    case ECONNABORTED: return OsErrorClass::ConnectionAborted;
    case EPIPE: return OsErrorClass::BrokenPipe;
    case EEXIST: return OsErrorClass::AlreadyExists;
    case EAGAIN: return OsErrorClass::WouldBlock;
    case ETIMEDOUT: return OsErrorClass::TimedOut;
    case EINTR: return OsErrorClass::Interrupted;
    default: return OsErrorClass::Other;
  }
}

const char* os_error_class_name(OsErrorClass c) {
  switch (c) {
    case OsErrorClass::NotFound: return "FileNotFoundError";
    case OsErrorClass::PermissionDenied: return "PermissionError";
    case OsErrorClass::ConnectionRefused: return "ConnectionRefusedError";
    case OsErrorClass::ConnectionReset: return "ConnectionResetError";
    case OsErrorClass::ConnectionAborted: return "ConnectionAbortedError";
    case OsErrorClass::BrokenPipe: return "BrokenPipeError";
    case OsErrorClass::AlreadyExists: return "FileExistsError";
    case OsErrorClass::WouldBlock: return "BlockingIOError";
    case OsErrorClass::TimedOut: return "TimeoutError";
    case OsErrorClass::Interrupted: return "InterruptedError";
    case OsErrorClass::Other: break;
  }
  return "OSError";
}

// ------------------------------------------------------------------ writing

Status save_csv(const std::string& path, std::span<const size_t> shape, std::span<const double> values,
                const std::vector<std::string>* header) {
  if (header) {
    for (const std::string& name : *header)
      if (name.find_first_of(",\r\n") != std::string::npos)
        return err::ValueError("Header name \"{}\" contains a comma or a line break", name);
  }
  uint64_t rows = 0, cols = 1;
  if (!shape.empty()) {
    rows = shape[0];
    for (size_t i = 1; i < shape.size(); ++i) cols *= shape[i];  // fits: the values exist
  }
  if (!shape.empty() && (rows * cols != values.size()))
    return err::ValueError("{} values do not fill the shape's elements", values.size());
  OutFile f = ZTRY(OutFile::create(path));
  std::string line;
  if (header) {
    for (size_t i = 0; i < header->size(); ++i) {
      if (i) line += ',';
      line += (*header)[i];
    }
    line += '\n';
    ZTRY(f.write(line.data(), line.size()));
  }
  for (uint64_t r = 0; r < rows; ++r) {
    line.clear();
    const double* row = values.data() + r * cols;
    for (uint64_t c = 0; c < cols; ++c) {
      if (c) line += ',';
      text::append_shortest(line, row[c]);
    }
    line += '\n';
    ZTRY(f.write(line.data(), line.size()));
  }
  ZTRY(f.commit());
  return ok();
}

// ------------------------------------------------------------------ reading

Result<ArrayData> load_csv(const std::string& path) {
  InFile f = ZTRY(open_for_load(path));
  LineReader lines(f);
  ArrayData a;
  uint64_t cols = 0, rows = 0;
  ZTRY(read_rows(lines, a, cols, false, rows));
  a.shape = {static_cast<size_t>(rows), static_cast<size_t>(cols)};
  return a;
}

Result<HeadedCsv> load_csv_with_header(const std::string& path, OsErrorClass* first_line_class) {
  if (first_line_class) *first_line_class = OsErrorClass::Other;
  InFile f = ZTRY(open_for_load(path));
  LineReader lines(f);
  HeadedCsv h;
  std::string line;
  auto first = lines.next(line);
  if (!first.ok()) {
    const OsErrorClass c = lines.errnum() ? os_error_class(lines.errnum()) : OsErrorClass::Other;
    if (first_line_class) *first_line_class = c;
    return PyError{kind_of(c), std::move(first.error().message)};
  }
  if (!*first) return err::ValueError("Empty file");
  std::string_view rest = line;
  for (;;) {
    const size_t comma = rest.find(',');
    h.names.emplace_back(trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  uint64_t cols = h.names.size(), rows = 0;
  ZTRY(read_rows(lines, h.data, cols, true, rows));
  h.data.shape = {static_cast<size_t>(rows), static_cast<size_t>(cols)};
  return h;
}

Result<std::pair<uint64_t, uint64_t>> scan_csv_shape(const std::string& path) {
  InFile f = ZTRY(InFile::open(path));
  LineReader lines(f);
  std::string line;
  uint64_t rows = 0, cols = 0;
  while (ZTRY(lines.next(line))) {
    const std::string_view t = trim(line);
    if (t.empty()) continue;
    if (rows == 0) cols = count_fields(t);
    ++rows;
  }
  return std::pair{rows, cols};
}

Result<ArrayData> read_csv_rows(const std::string& path, uint64_t start, uint64_t end, CsvPosition* resume) {
  InFile f = ZTRY(InFile::open(path));
  // Going on from where an earlier read stopped skips the lines before it;
  // a position past `start` cannot serve and the file is read from its start.
  const bool go_on = resume != nullptr && resume->row <= start;
  if (go_on) ZTRY(f.seek(resume->byte));
  LineReader lines = go_on ? LineReader(f, resume->byte, resume->line) : LineReader(f);
  ArrayData a;
  std::vector<double> values;
  std::string line;
  uint64_t j = go_on ? resume->row : 0, rows = 0;
  // The field count of the file's first row, which every row must have, as
  // load_csv requires: a range read alone, a chunk and the whole file
  // refuse the same ragged line with the same error.
  uint64_t cols = go_on ? resume->cols : 0;
  // Without a position to keep, every line is read (and checked as UTF-8);
  // only those in range are parsed. With one, reading stops after the range.
  while (!(resume != nullptr && j >= end) && ZTRY(lines.next(line))) {
    const std::string_view t = trim(line);
    if (t.empty()) continue;
    if (j == 0) cols = count_fields(t);
    if (j >= start && j < end) {
      const size_t got = parse_fields(t, values);
      if (got != cols) return ragged(lines.line_number(), got, cols);
      ++rows;
    }
    ++j;
  }
  if (resume != nullptr) *resume = CsvPosition{j, lines.offset(), lines.line_number(), cols};
  a.values = Values::copy_of(values);
  a.shape = {static_cast<size_t>(rows), static_cast<size_t>(rows == 0 ? 0 : cols)};
  return a;
}

}  // namespace zorva::array_io
