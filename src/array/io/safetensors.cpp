// safetensors files: an 8-byte little-endian header length, a JSON header
// naming each tensor's dtype, shape and byte range, then the data.
//
// The header is checked as the published format requires before any data is
// touched: its length is at most 100 MB and inside the file, it is a UTF-8
// JSON object without duplicate keys (no byte-order mark before it and no
// NUL byte anywhere: trailing white space is the only padding), every
// tensor's byte length is its element count times its item size, and the
// byte ranges, sorted, are contiguous and cover the data section exactly.
// Only the tensor asked for must have a dtype this reader knows; another
// tensor of an unknown dtype is skipped, its byte range still checked as far
// as it can be without an item size. The JSON is read through a SAX handler
// that only accepts the format's structure, so no document tree is built and
// nesting cannot go deeper than three levels.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "array/io/fileio.hpp"
#include "array/io/files.hpp"

namespace zorva::array_io {

using detail::InFile;
using detail::OutFile;

namespace {

constexpr const char* kMetadataKey = "__metadata__";

enum class Dtype : uint8_t {
  BOOL,
  U8,
  I8,
  F8_E5M2,
  F8_E4M3,
  F8_E8M0,
  F8_E4M3FNUZ,
  F8_E5M2FNUZ,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64,
  C64,
  F4,
  F6_E2M3,
  F6_E3M2
};

struct DtypeInfo {
  const char* name;
  Dtype dtype;
  unsigned bits;
};
constexpr DtypeInfo kDtypes[] = {
    {"BOOL", Dtype::BOOL, 8},       {"U8", Dtype::U8, 8},           {"I8", Dtype::I8, 8},
    {"F8_E5M2", Dtype::F8_E5M2, 8}, {"F8_E4M3", Dtype::F8_E4M3, 8}, {"F8_E8M0", Dtype::F8_E8M0, 8},
    {"I16", Dtype::I16, 16},        {"U16", Dtype::U16, 16},        {"F16", Dtype::F16, 16},
    {"BF16", Dtype::BF16, 16},      {"I32", Dtype::I32, 32},        {"U32", Dtype::U32, 32},
    {"F32", Dtype::F32, 32},        {"F64", Dtype::F64, 64},        {"I64", Dtype::I64, 64},
    {"U64", Dtype::U64, 64},        {"C64", Dtype::C64, 64},        {"F4", Dtype::F4, 4},
    {"F6_E2M3", Dtype::F6_E2M3, 6}, {"F6_E3M2", Dtype::F6_E3M2, 6},
    {"F8_E4M3FNUZ", Dtype::F8_E4M3FNUZ, 8},
    {"F8_E5M2FNUZ", Dtype::F8_E5M2FNUZ, 8},
};

const DtypeInfo* find_dtype(std::string_view name) {
  for (const auto& d : kDtypes)
    if (name == d.name) return &d;
  return nullptr;
}

PyError invalid(std::string what) { return PyError{ExceptionKind::RuntimeError, "Invalid safetensors file: " + what}; }

struct Range {
  uint64_t begin, end;
};

// What the header says about the one tensor asked for.
struct Wanted {
  bool found = false;
  const DtypeInfo* dtype = nullptr;
  std::vector<size_t> shape;
  Range range{};
};

// Accepts exactly: { name: {"dtype": str, "shape": [u64...], "data_offsets": [u64, u64]}, ...,
// "__metadata__": {str: str, ...} }, each member at most once.
class HeaderSax {
 public:
  explicit HeaderSax(const std::string& key) : key_(key) {}

  std::string error;
  Wanted wanted;
  std::vector<Range> ranges;
  std::vector<std::string> names;

  bool null() { return fail("unexpected null"); }
  bool boolean(bool) { return fail("unexpected boolean"); }
  bool number_integer(int64_t) { return fail("negative number where a length or offset belongs"); }
  bool number_unsigned(uint64_t v) {
    if (state_ == S::Shape) {
      if (shape_.size() >= 65536) return fail("tensor \"" + name_ + "\" has too many dimensions");
      shape_.push_back(v);
      return true;
    }
    if (state_ == S::Offsets) {
      if (n_offsets_ >= 2) return fail("tensor \"" + name_ + "\" has more than two data offsets");
      offsets_[n_offsets_++] = v;
      return true;
    }
    return fail("unexpected number");
  }
  bool number_float(double, const std::string&) {
    return fail("a length or offset that is not an integer of at most 64 bits");
  }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }
  bool string(std::string& s) {
    if (state_ == S::MetaValue) {
      state_ = S::Meta;
      return true;
    }
    if (state_ == S::DtypeValue) {
      dtype_ = find_dtype(s);
      // Only the tensor asked for has to be decoded.
      if (!dtype_ && name_ == key_) return fail("tensor \"" + name_ + "\" has the unknown dtype \"" + s + "\"");
      state_ = S::Info;
      return true;
    }
    return fail("unexpected string");
  }
  bool start_object(size_t) {
    switch (state_) {
      case S::Start: state_ = S::Top; return true;
      case S::InfoStart:
        state_ = S::Info;
        seen_ = 0;
        shape_.clear();
        n_offsets_ = 0;
        dtype_ = nullptr;
        return true;
      case S::MetaStart: state_ = S::Meta; return true;
      default: return fail("unexpected object");
    }
  }
  bool key(std::string& k) {
    switch (state_) {
      case S::Top:
        if (k == kMetadataKey) {
          if (seen_metadata_) return fail("duplicate key \"__metadata__\"");
          seen_metadata_ = true;
          state_ = S::MetaStart;
        } else {
          name_ = k;
          state_ = S::InfoStart;
        }
        return true;
      case S::Meta:
        meta_keys_.push_back(k);
        state_ = S::MetaValue;
        return true;
      case S::Info: {
        unsigned bit;
        if (k == "dtype") {
          bit = 1;
          state_ = S::DtypeValue;
        } else if (k == "shape") {
          bit = 2;
          state_ = S::ShapeStart;
        } else if (k == "data_offsets") {
          bit = 4;
          state_ = S::OffsetsStart;
        } else {
          return fail("tensor \"" + name_ + "\" has the unknown member \"" + k + "\"");
        }
        if (seen_ & bit) return fail("tensor \"" + name_ + "\" repeats the member \"" + k + "\"");
        seen_ |= bit;
        return true;
      }
      default: return fail("unexpected key");
    }
  }
  bool end_object() {
    switch (state_) {
      case S::Top: state_ = S::Done; return true;
      case S::Meta: state_ = S::Top; return true;
      case S::Info: return end_tensor();
      default: return fail("unexpected end of object");
    }
  }
  bool start_array(size_t) {
    if (state_ == S::ShapeStart) {
      state_ = S::Shape;
      return true;
    }
    if (state_ == S::OffsetsStart) {
      state_ = S::Offsets;
      return true;
    }
    return fail("unexpected array");
  }
  bool end_array() {
    if (state_ == S::Shape) {
      state_ = S::Info;
      return true;
    }
    if (state_ == S::Offsets) {
      if (n_offsets_ != 2) return fail("tensor \"" + name_ + "\" needs exactly two data offsets");
      state_ = S::Info;
      return true;
    }
    return fail("unexpected end of array");
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (error.empty()) error = fmt::format("the header is not valid JSON (error at byte {})", position);
    return false;
  }

  // After a successful parse: duplicate names.
  bool check_names() {
    if (!check_unique(names, "duplicate tensor name")) return false;
    return check_unique(meta_keys_, "duplicate metadata key");
  }

 private:
  enum class S {
    Start,
    Top,
    InfoStart,
    Info,
    DtypeValue,
    ShapeStart,
    Shape,
    OffsetsStart,
    Offsets,
    MetaStart,
    Meta,
    MetaValue,
    Done
  };

  bool fail(std::string what) {
    if (state_ == S::Start) what = "the header is not a JSON object";
    if (error.empty()) error = std::move(what);
    return false;
  }

  bool check_unique(std::vector<std::string>& v, const char* what) {
    std::sort(v.begin(), v.end());
    auto dup = std::adjacent_find(v.begin(), v.end());
    if (dup != v.end()) return fail(fmt::format("{} \"{}\"", what, *dup));
    return true;
  }

  bool end_tensor() {
    if (seen_ != 7) return fail("tensor \"" + name_ + "\" lacks one of \"dtype\", \"shape\" and \"data_offsets\"");
    const uint64_t begin = offsets_[0], end = offsets_[1];
    if (begin > end) return fail("tensor \"" + name_ + "\" has its data offsets in the wrong order");
    uint64_t n = 1, bits;
    for (uint64_t d : shape_)
      if (__builtin_mul_overflow(n, d, &n)) return fail("tensor \"" + name_ + "\" has a shape whose size overflows");
    if (!dtype_) {
      // An unknown item size: the range is still placed and sized as far as
      // can be told (no bytes for no elements, some bytes for some).
      if ((n == 0) != (begin == end))
        return fail(fmt::format("tensor \"{}\" holds {} bytes for {} elements", name_, end - begin, n));
      ranges.push_back({begin, end});
      names.push_back(std::move(name_));
      name_.clear();
      state_ = S::Top;
      return true;
    }
    if (__builtin_mul_overflow(n, uint64_t{dtype_->bits}, &bits))
      return fail("tensor \"" + name_ + "\" has a shape whose size overflows");
    if (bits % 8 != 0) return fail("tensor \"" + name_ + "\" does not fill a whole number of bytes");
    if (bits / 8 != end - begin)
      return fail(
          fmt::format("tensor \"{}\" holds {} bytes, but its dtype and shape need {}", name_, end - begin, bits / 8));
    ranges.push_back({begin, end});
    if (name_ == key_) {
      wanted.found = true;
      wanted.dtype = dtype_;
      wanted.shape.assign(shape_.begin(), shape_.end());
      wanted.range = {begin, end};
    }
    names.push_back(std::move(name_));
    name_.clear();
    state_ = S::Top;
    return true;
  }

  const std::string& key_;
  S state_ = S::Start;
  bool seen_metadata_ = false;
  std::vector<std::string> meta_keys_;
  std::string name_;
  unsigned seen_ = 0;
  const DtypeInfo* dtype_ = nullptr;
  std::vector<uint64_t> shape_;
  uint64_t offsets_[2] = {0, 0};
  int n_offsets_ = 0;
};

// ---------------------------------------------------------------- conversion

template <class T>
T load_le(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // little-endian host
  return v;
}

double from_f16(uint16_t h) {
  const bool neg = h >> 15;
  const int e = (h >> 10) & 0x1F;
  const int m = h & 0x3FF;
  double v;
  if (e == 0x1F)
    v = m ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  else if (e == 0)
    v = std::ldexp(m, -24);
  else
    v = std::ldexp(m + 1024, e - 25);
  return neg ? -v : v;
}

double from_bf16(uint16_t b) { return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(b) << 16)); }

// Mini-floats: e exponent bits, m mantissa bits, bias 2^(e-1) - 1.
double from_f8(uint8_t x, int ebits, int mbits, bool ieee_specials) {
  const bool neg = x >> 7;
  const int e = (x >> mbits) & ((1 << ebits) - 1);
  const int m = x & ((1 << mbits) - 1);
  const int bias = (1 << (ebits - 1)) - 1;
  const int emax = (1 << ebits) - 1;
  double v;
  if (ieee_specials && e == emax) {
    v = m ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  } else if (!ieee_specials && e == emax && m == (1 << mbits) - 1) {
    v = std::numeric_limits<double>::quiet_NaN();  // E4M3: the only special is NaN
  } else if (e == 0) {
    v = std::ldexp(m, 1 - bias - mbits);
  } else {
    v = std::ldexp(m + (1 << mbits), e - bias - mbits);
  }
  return neg ? -v : v;
}

// The "FNUZ" mini-floats: bias 2^(e-1), no infinities and no negative zero;
// the one NaN is the bit pattern of negative zero.
double from_f8_fnuz(uint8_t x, int ebits, int mbits) {
  if (x == 0x80) return std::numeric_limits<double>::quiet_NaN();
  const bool neg = x >> 7;
  const int e = (x >> mbits) & ((1 << ebits) - 1);
  const int m = x & ((1 << mbits) - 1);
  const int bias = 1 << (ebits - 1);
  const double v = e == 0 ? std::ldexp(m, 1 - bias - mbits) : std::ldexp(m + (1 << mbits), e - bias - mbits);
  return neg ? -v : v;
}

// Converts n values of dtype dt from the bytes at p into o. p may be o's own
// memory (the raw bytes read into the output buffer, which holds 8 bytes
// per value): items narrower than 8 bytes are then converted from the last
// to the first, so that none is overwritten before it is read, and 8-byte
// items in order, each read before its slot is written.
Result<Ok> convert(const std::string& key, Dtype dt, const unsigned char* p, uint64_t n, double* o) {
  auto narrow = [&](unsigned size, auto item) {
    for (uint64_t i = n; i-- > 0;) o[i] = item(p + size * i);
  };
  switch (dt) {
    case Dtype::F64:
      if (n > 0 && static_cast<const void*>(p) != static_cast<const void*>(o)) std::memmove(o, p, n * 8);
      break;
    case Dtype::F32: narrow(4, [](const unsigned char* q) -> double { return load_le<float>(q); }); break;
    case Dtype::F16: narrow(2, [](const unsigned char* q) { return from_f16(load_le<uint16_t>(q)); }); break;
    case Dtype::BF16: narrow(2, [](const unsigned char* q) { return from_bf16(load_le<uint16_t>(q)); }); break;
    case Dtype::F8_E5M2: narrow(1, [](const unsigned char* q) { return from_f8(*q, 5, 2, true); }); break;
    case Dtype::F8_E4M3: narrow(1, [](const unsigned char* q) { return from_f8(*q, 4, 3, false); }); break;
    case Dtype::F8_E4M3FNUZ: narrow(1, [](const unsigned char* q) { return from_f8_fnuz(*q, 4, 3); }); break;
    case Dtype::F8_E5M2FNUZ: narrow(1, [](const unsigned char* q) { return from_f8_fnuz(*q, 5, 2); }); break;
    case Dtype::F8_E8M0:
      narrow(1, [](const unsigned char* q) {
        return *q == 0xFF ? std::numeric_limits<double>::quiet_NaN() : std::ldexp(1.0, int{*q} - 127);
      });
      break;
    case Dtype::BOOL: narrow(1, [](const unsigned char* q) { return *q ? 1.0 : 0.0; }); break;
    case Dtype::U8: narrow(1, [](const unsigned char* q) -> double { return *q; }); break;
    case Dtype::I8: narrow(1, [](const unsigned char* q) -> double { return static_cast<int8_t>(*q); }); break;
    case Dtype::I16: narrow(2, [](const unsigned char* q) -> double { return load_le<int16_t>(q); }); break;
    case Dtype::U16: narrow(2, [](const unsigned char* q) -> double { return load_le<uint16_t>(q); }); break;
    case Dtype::I32: narrow(4, [](const unsigned char* q) -> double { return load_le<int32_t>(q); }); break;
    case Dtype::U32: narrow(4, [](const unsigned char* q) -> double { return load_le<uint32_t>(q); }); break;
    case Dtype::I64:
      for (uint64_t i = 0; i < n; ++i) {
        const int64_t v = load_le<int64_t>(p + 8 * i);
        const double d = static_cast<double>(v);
        // Exact when the conversion is undone without change (2^63 itself is out of range).
        if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != v)
          return err::ValueError("Tensor \"{}\" of dtype I64 holds {}, which float64 cannot represent exactly", key, v);
        o[i] = d;
      }
      break;
    case Dtype::U64:
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t v = load_le<uint64_t>(p + 8 * i);
        const double d = static_cast<double>(v);
        if (d >= 18446744073709551616.0 || static_cast<uint64_t>(d) != v)
          return err::ValueError("Tensor \"{}\" of dtype U64 holds {}, which float64 cannot represent exactly", key, v);
        o[i] = d;
      }
      break;
    case Dtype::C64:
    case Dtype::F4:
    case Dtype::F6_E2M3:
    case Dtype::F6_E3M2: break;  // refused before
  }
  return Ok{};
}

// Appends up to n bytes, growing the buffer in bounded steps as bytes
// arrive; fewer than n only at the end of the file.
Result<uint64_t> read_up_to(InFile& f, std::string& out, uint64_t n) {
  constexpr uint64_t kStep = uint64_t{1} << 24;
  uint64_t done = 0;
  while (done < n) {
    const size_t base = out.size();
    const size_t want = static_cast<size_t>(std::min(n - done, kStep));
    out.resize(base + want);
    const size_t got = ZTRY(f.read_some(out.data() + base, want));
    out.resize(base + got);
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Complex values and the sub-byte floats have no exact single f64 form here.
bool convertible(Dtype dt) {
  return dt != Dtype::C64 && dt != Dtype::F4 && dt != Dtype::F6_E2M3 && dt != Dtype::F6_E3M2;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

Status save_safetensors(const std::string& path, const std::string& key, std::span<const size_t> shape,
                        std::span<const double> values) {
  if (key == kMetadataKey)
    return err::ValueError("The key \"__metadata__\" is reserved for a safetensors file's metadata");
  if (!detail::valid_utf8(key.data(), key.size())) return err::ValueError("The key is not valid UTF-8");
  uint64_t size = 1;
  for (size_t d : shape)
    if (__builtin_mul_overflow(size, d, &size)) return err::OverflowError("array too large");
  if (size != values.size())
    return err::ValueError("{} values do not fill the shape's {} elements", values.size(), size);
  std::string header = "{";
  append_json_string(header, key);
  header += ":{\"dtype\":\"F64\",\"shape\":[";
  for (size_t i = 0; i < shape.size(); ++i) header += fmt::format("{}{}", i ? "," : "", shape[i]);
  header += fmt::format("],\"data_offsets\":[0,{}]}}}}", values.size_bytes());
  header.append((8 - header.size() % 8) % 8, ' ');
  const uint64_t n = header.size();
  OutFile f = ZTRY(OutFile::create(path));
  ZTRY(f.write(&n, 8));
  ZTRY(f.write(header.data(), header.size()));
  ZTRY(f.write_f64s(values));
  ZTRY(f.commit());
  return ok();
}

Result<ArrayData> load_safetensors(const std::string& path, const std::string& key) {
  InFile f = ZTRY(InFile::open(path));
  // A regular file's length is known before anything is allocated; any
  // other file (a pipe, a device) is read in bounded steps and never past
  // what its header declares, so an endless source cannot exhaust memory.
  const std::optional<uint64_t> total = f.length();
  std::string head;
  const uint64_t got8 = ZTRY(read_up_to(f, head, 8));
  if (got8 < 8) return invalid(fmt::format("the file has {} bytes, fewer than the 8 of the header length", got8));
  uint64_t n;
  std::memcpy(&n, head.data(), 8);
  if (n > SAFETENSORS_MAX_HEADER_BYTES)
    return invalid(fmt::format("the header length {} exceeds the limit of {} bytes", n, SAFETENSORS_MAX_HEADER_BYTES));
  if (total && n > *total - 8)
    return invalid(fmt::format("the header length {} runs past the end of the {}-byte file", n, *total));
  std::string header;
  const uint64_t got = ZTRY(read_up_to(f, header, n));
  if (got < n) return invalid(fmt::format("the header length {} runs past the end of the {}-byte file", n, 8 + got));
  if (!detail::valid_utf8(header.data(), header.size())) return invalid("the header is not valid UTF-8");
  // The JSON reader below would skip a byte-order mark and stop at a NUL
  // byte (taking it for the end of a C string); the format allows neither.
  if (header.starts_with("\xEF\xBB\xBF")) return invalid("the header begins with a byte-order mark");
  if (const size_t nul = header.find('\0'); nul != std::string::npos)
    return invalid(fmt::format("the header holds a NUL byte at byte {}", nul + 1));

  HeaderSax sax(key);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(header.begin(), header.end(), &sax);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !sax.check_names())
    return invalid(sax.error.empty() ? std::string("the header is not valid JSON") : sax.error);
  std::string().swap(header);

  // Sorted by position, the byte ranges must tile the data section.
  std::sort(sax.ranges.begin(), sax.ranges.end(),
            [](const Range& a, const Range& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; });
  uint64_t at = 0;
  for (const Range& r : sax.ranges) {
    if (r.begin != at)
      return invalid(r.begin < at ? "tensors overlap in the data section" : "tensors leave a gap in the data section");
    at = r.end;
  }
  const uint64_t data_start = 8 + n;
  std::string data;  // the whole data section, for a file of unknown length
  if (total) {
    if (at != *total - data_start)
      return invalid(fmt::format("the tensors cover {} bytes of a {}-byte data section", at, *total - data_start));
  } else {
    const uint64_t have = ZTRY(read_up_to(f, data, at));
    if (have < at) return invalid(fmt::format("the tensors cover {} bytes of a {}-byte data section", at, have));
    char extra;
    if (ZTRY(f.read_some(&extra, 1)) != 0)
      return invalid(fmt::format("the tensors cover {} bytes of a longer data section", at));
  }

  if (!sax.wanted.found) return err::ValueError("No tensor named \"{}\" in the file", key);
  const Wanted& w = sax.wanted;
  if (!convertible(w.dtype->dtype))
    return err::ValueError("Tensor \"{}\" has dtype {}, which cannot be converted exactly to float64", key,
                           w.dtype->name);
  ArrayData a;
  a.shape = w.shape;
  const uint64_t bytes = w.range.end - w.range.begin;
  const uint64_t count = bytes * 8 / w.dtype->bits;
  if (total) {
    ZTRY(f.seek(data_start + w.range.begin));
    if (w.dtype->dtype == Dtype::F64) {
      a.values = ZTRY(f.read_f64s(count));
      return a;
    }
    // The raw items are read into the front of the output buffer (8 bytes
    // per value leave room for any item) and widened there.
    a.values = Values::uninitialised(static_cast<size_t>(count));
    ZTRY(f.read_exact(a.values.data(), static_cast<size_t>(bytes)));
    ZTRY(convert(key, w.dtype->dtype, reinterpret_cast<const unsigned char*>(a.values.data()), count,
                 a.values.data()));
    return a;
  }
  a.values = Values::uninitialised(static_cast<size_t>(count));
  ZTRY(convert(key, w.dtype->dtype, reinterpret_cast<const unsigned char*>(data.data()) + w.range.begin, count,
               a.values.data()));
  return a;
}

}  // namespace zorva::array_io
