// Array files: exact bytes, round trips, hostile inputs, failed saves.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "array/io/fileio.hpp"
#include "array/io/files.hpp"
#include "harness.hpp"

using namespace zorva;
using namespace zorva::array_io;

namespace {

// A fresh directory per process, removed at exit.
struct TempDir {
  std::string path;
  // The directory goes under TMPDIR when it is set and non-empty, else under /tmp. mkdtemp
  // replaces the six X characters in tmpl's own buffer, so that buffer must be writable, and a
  // null return becomes a Failure.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zorva_files_XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw Failure{"mkdtemp failed"};
    path = p;
  }
  // This runs at static destruction, after every test. The path is quoted for the shell, and the
  // result of system is discarded, so a failed removal never turns into an error at exit.
  ~TempDir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
};
// The function-local static makes the directory on the first call and hands the same path to every
// later call, so all tests of one process share one directory that listing() can inspect.
const std::string& dir() {
  static TempDir d;
  return d.path;
}
// For example, file("a.zorva") gives "<dir>/a.zorva". Names are reused across tests, so a test
// overwrites whatever an earlier test left under the same name.
std::string file(const std::string& name) { return dir() + "/" + name; }

// Any earlier contents are truncated, so afterwards the file holds exactly these bytes. A failed
// open or write leaves the stream bad and throws a Failure, instead of letting a test read stale
// bytes.
void put(const std::string& path, const std::string& bytes) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!o) throw Failure{"cannot write " + path};
}
// The whole file is read in binary mode, so a saved file can be compared byte for byte against an
// expected string.
std::string get(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  std::ostringstream s;
  s << i.rdbuf();
  return s.str();
}
// This only asks whether stat succeeds. That is enough to skip checks on systems that lack a
// device such as /dev/full.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
// Names in the test directory, to see that no temporary file is left over.
std::vector<std::string> listing() {
  // The names come in whatever order readdir returns them. Two listings compare equal only if
  // nothing but the code under test touched the directory in between.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir().c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// The value's bytes are copied in the host's byte order: u16 gives two bytes and u64 gives eight.
// Expected file contents are built from these pieces.
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// bit_cast carries a NaN's payload and the sign of -0.0 into the bytes unchanged. For example,
// f64(-0.0) yields eight bytes with only the sign bit set.
std::string f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
std::string f64s(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += f64(x);
  return s;
}
// Native header layout: four magic bytes, one version byte, a 16-bit dimension count, then one
// 64-bit length per dimension, so the header is 7 + 8 * ndim bytes (23 for {2, 3}). The version
// parameter lets a test build a header with an unsupported version.
std::string native_header(const std::vector<uint64_t>& dims, char version = 1) {
  std::string s = "ZRVA";
  s += version;
  s += u16(static_cast<uint16_t>(dims.size()));
  for (uint64_t d : dims) s += u64(d);
  return s;
}
// Elements are compared through bits() rather than ==, so arrays holding NaN can match themselves;
// a difference in size fails first.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i])) return false;
  return true;
}
bool is_error(const PyError& e, ExceptionKind k, const std::string& msg) { return e.kind == k && e.message == msg; }
// Succeeds only when the result is an error of exactly this kind and message. An ok result returns
// false silently. A wrong error prints what arrived beside what was wanted.
template <class T>
bool fails(Result<T>& r, ExceptionKind k, const std::string& msg) {
  if (r.ok()) return false;
  if (!is_error(r.error(), k, msg)) {
    std::printf("  got error %d \"%s\", wanted %d \"%s\"\n", int(r.error().kind), r.error().message.c_str(), int(k),
                msg.c_str());
    return false;
  }
  return true;
}
// Like fails(), but the message is ignored, for errors whose text is not fixed by these tests. The
// message is printed only when the kind is wrong.
template <class T>
bool fails_kind(Result<T>& r, ExceptionKind k) {
  if (r.ok()) return false;
  if (r.error().kind != k) std::printf("  got \"%s\"\n", r.error().message.c_str());
  return r.error().kind == k;
}
constexpr auto kOSError = ExceptionKind::OSError;
constexpr auto kValueError = ExceptionKind::ValueError;
constexpr auto kRuntimeError = ExceptionKind::RuntimeError;
// A NaN with a non-default payload. Binary formats must keep every one of its bits, while text
// formats keep only that it is NaN.
const double kNaNPayload = std::bit_cast<double>(uint64_t{0xFFF0000000012345});
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values whose bits must survive every binary format.
const std::vector<double> kTricky = {-0.0,  kNaNPayload, 5e-324, 2.2250738585072014e-308, 1e21, kInf,
                                     -kInf, 0.1,         -2.5,   1.7976931348623157e308};

}  // namespace

// ---------------------------------------------------------------- native file

TEST(native_file_exact_bytes) {
  // The native file is the header followed by the values in row-major order: 23 header bytes for
  // shape {2, 3} plus 6 * 8 = 48 value bytes gives 71, and native_file_bytes and values_bytes must
  // predict both sizes without reading a file.
  const std::vector<double> v = {1, 2, 3, 4, 5, 6};
  const std::vector<size_t> shape = {2, 3};
  const std::string p = file("a.zorva");
  CHECK(save_native(p, shape, v).ok());
  CHECK(get(p) == native_header({2, 3}) + f64s(v));
  CHECK(get(p).size() == 71);
  CHECK(native_file_bytes(shape).value() == 71);
  CHECK(values_bytes(shape).value() == 48);
  auto a = load_native(p);
  CHECK(a.ok() && a->shape == shape && a->values == v);

  struct Case {
    std::vector<size_t> shape;
    std::vector<double> values;
    size_t bytes;
  };
  // Expected sizes per case: a scalar of shape {} holds one value, 7 + 8 = 15 bytes; {0, 3} is a
  // 23-byte header with no data; {4} is 7 + 8 + 32 = 47. The same path is reused, so each save
  // must also replace a longer earlier file.
  for (const Case& c : {Case{{}, {7.5}, 15}, Case{{0, 3}, {}, 23}, Case{{4}, {1, 2, 3, 4}, 47}}) {
    CHECK(save_native(p, c.shape, c.values).ok());
    CHECK(get(p).size() == c.bytes);
    CHECK(native_file_bytes(c.shape).value() == c.bytes);
    auto b = load_native(p);
    CHECK(b.ok() && b->shape == c.shape && b->values == c.values);
    // read_native_header returns only the shape, and it must agree with a full load even when the
    // array has no values.
    auto h = read_native_header(p);
    CHECK(h.ok() && *h == c.shape);
  }
}

TEST(empty_shapes_have_no_value_bytes) {
  // A zero length anywhere makes the array empty, however the other lengths
  // would multiply.
  const size_t big = size_t{1} << 40;
  // With big = 2^40, big * big alone would be 2^80 and overflow 64 bits, yet a zero anywhere gives
  // 0 value bytes. The three-dimension header is 7 + 24 = 31 bytes.
  for (const std::vector<size_t>& shape :
       {std::vector<size_t>{big, big, 0}, std::vector<size_t>{0, big, big}, std::vector<size_t>{big, 0, big}}) {
    CHECK(values_bytes(shape).value() == 0);
    CHECK(native_file_bytes(shape).value() == 31);
  }
  // Here the 2^80 product is really needed, so the call must fail rather than wrap. For one
  // dimension of 2^61, the element count fits but 8 * 2^61 = 2^64 bytes does not.
  CHECK(!values_bytes(std::vector<size_t>{big, big, 1}).ok());
  CHECK(!native_file_bytes(std::vector<size_t>{size_t{1} << 61}).ok());
}

TEST(binary_formats_round_trip_bit_exact) {
  // Tricky values, and a long array that bypasses the write buffer.
  std::vector<double> longv(100003);
  // ldexp spreads the values over exponents from -100 to 99, so the long array is not made of
  // similar numbers; 100003 values come to 800024 bytes.
  for (size_t i = 0; i < longv.size(); ++i) longv[i] = std::ldexp(static_cast<double>(i) * 0.37, int(i % 200) - 100);
  for (const auto& v : {kTricky, longv}) {
    const std::vector<size_t> shape = {v.size()};
    CHECK(save_native(file("t.zorva"), shape, v).ok());
    auto a = load_native(file("t.zorva"));
    CHECK(a.ok() && a->shape == shape && same_bits(a->values, v));

    // The raw format has no header, so the file is exactly the values and the reader needs a shape
    // from the caller; {n, 1} with rows 0 to n asks for every value.
    CHECK(save_bin(file("t.bin"), v).ok());
    CHECK(get(file("t.bin")) == f64s(v));
    const std::vector<size_t> rows_shape = {v.size(), 1};
    auto b = read_bin_rows(file("t.bin"), rows_shape, 0, v.size());
    CHECK(b.ok() && same_bits(b->values, v));

    // Each array is saved and loaded under the same key "x". kTricky checks that NaN payloads,
    // -0.0, subnormals and infinities all survive.
    CHECK(save_safetensors(file("t.st"), "x", shape, v).ok());
    auto s = load_safetensors(file("t.st"), "x");
    CHECK(s.ok() && s->shape == shape && same_bits(s->values, v));
  }
}

TEST(native_file_hostile_inputs) {
  // Short reads report this text alone when the header is cut, and after "Read error: " when the
  // data is cut, so the cases can tell the two places apart.
  const std::string fill = "failed to fill whole buffer";
  struct Case {
    const char* what;
    std::string bytes;
    ExceptionKind kind;
    std::string message;  // empty: only the kind is checked
  };
  // 2^59 values need 2^62 bytes, which computes without overflow, so only the read itself fails
  // and the shape check passes.
  const uint64_t big = uint64_t{1} << 59;
  const Case cases[] = {
      {"empty", "", kOSError, fill},
      {"five bytes", "ZRVA\x01", kOSError, fill},
      {"cut inside dims", native_header({2, 3}).substr(0, 12), kOSError, fill},
      {"ndim 65535, no dims", "ZRVA\x01\xff\xff", kOSError, fill},
      {"cut inside data", native_header({2, 3}) + f64s({1, 2, 3, 4, 5}), kOSError, "Read error: " + fill},
      {"huge but addressable", native_header({big, 1}) + f64s({1}), kOSError, "Read error: " + fill},
      {"product overflows", native_header({uint64_t{1} << 40, uint64_t{1} << 40}), kValueError,
       "The array file declares the shape [1099511627776, 1099511627776], too large to address"},
      {"8 * size overflows", native_header({uint64_t{1} << 61}), kValueError, ""},
      {"empty with overflowing strides", native_header({0, uint64_t{1} << 40, uint64_t{1} << 40}), kValueError, ""},
      {"wrong magic", "NOPE\x01" + u16(1) + u64(1) + f64(1), kValueError,
       "Not a zorva array file: it does not begin with \"ZRVA\""},
      {"wrong version", native_header({1}, 2) + f64(1), kValueError,
       "Unsupported zorva array file version 2 (this build reads version 1)"},
  };
  // Every case overwrites the same file and must fail. A case with an empty message checks only
  // the kind.
  for (const Case& c : cases) {
    put(file("h.zorva"), c.bytes);
    auto a = load_native(file("h.zorva"));
    if (c.message.empty() ? !fails_kind(a, c.kind) : !fails(a, c.kind, c.message))
      throw Failure{std::string("load_native: ") + c.what};
  }
  // Bytes after the data are ignored.
  put(file("h.zorva"), native_header({2}) + f64s({1, 2}) + "trailing");
  auto a = load_native(file("h.zorva"));
  CHECK(a.ok() && a->values == std::vector<double>({1, 2}));
  // A missing file: the operating system's text, no prefix.
  auto m = load_native(file("missing.zorva"));
  // Unlike load_csv, the missing-file error here carries only the system's text, with no "Cannot
  // open" prefix.
  CHECK(fails(m, kOSError, "No such file or directory (os error 2)"));
  auto h = read_native_header(file("missing.zorva"));
  CHECK(fails(h, kOSError, "No such file or directory (os error 2)"));
  // The name holds an embedded NUL, so it is built with an explicit length of 3; a C string
  // literal would stop at the NUL, and the load must refuse the name rather than open a truncated
  // "a".
  auto nul = load_native(std::string("a\0b", 3));
  CHECK(fails(nul, kOSError, "file name contained an unexpected NUL byte"));
}

TEST(native_rows) {
  // The values 0 to 11 fill a 4 x 3 array, so row r holds 3r, 3r+1 and 3r+2, and each case's
  // expected values can be read off directly.
  std::vector<double> v(12);
  for (size_t i = 0; i < 12; ++i) v[i] = static_cast<double>(i);
  const std::vector<size_t> shape = {4, 3};
  CHECK(save_native(file("r.zorva"), shape, v).ok());
  struct Case {
    uint64_t start, end;
    std::vector<size_t> shape;
    std::vector<double> values;
  };
  // Rows 1 to 3 give the values 3 to 8. The empty range 2 to 2 keeps the row width, giving shape
  // {0, 3}. Rows 0 to 4 give the whole array.
  for (const Case& c : {Case{1, 3, {2, 3}, {3, 4, 5, 6, 7, 8}}, Case{2, 2, {0, 3}, {}}, Case{0, 4, {4, 3}, v}}) {
    auto r = read_native_rows(file("r.zorva"), c.start, c.end);
    CHECK(r.ok() && r->shape == c.shape && r->values == c.values);
  }
  // Row 4 does not exist, so this read runs short. An end of 2^62 and a range next to UINT64_MAX,
  // where row times 24 bytes exceeds 64 bits, are both reported as short reads too.
  auto past = read_native_rows(file("r.zorva"), 3, 5);
  CHECK(fails(past, kOSError, "failed to fill whole buffer"));
  auto huge = read_native_rows(file("r.zorva"), 0, uint64_t{1} << 62);
  CHECK(fails(huge, kOSError, "failed to fill whole buffer"));
  auto far = read_native_rows(file("r.zorva"), UINT64_MAX - 1, UINT64_MAX);
  CHECK(fails(far, kOSError, "failed to fill whole buffer"));
  // A reversed range is a ValueError here, whereas read_csv_rows returns an empty array for one.
  auto backwards = read_native_rows(file("r.zorva"), 3, 1);
  CHECK(fails(backwards, kValueError, "Row range start 3 is after its end 1"));
  CHECK(save_native(file("r1.zorva"), std::vector<size_t>{3}, std::vector<double>{1, 2, 3}).ok());
  auto flat = read_native_rows(file("r1.zorva"), 0, 1);
  CHECK(fails(flat, kValueError, "Reading rows needs a file of at least two dimensions; this one has 1"));
  // Three dimensions: a row is everything below the first index.
  CHECK(save_native(file("r3.zorva"), std::vector<size_t>{3, 2, 2}, v).ok());
  auto r3 = read_native_rows(file("r3.zorva"), 1, 3);
  CHECK(r3.ok() && r3->shape == std::vector<size_t>({2, 2, 2}) &&
        r3->values == std::vector<double>(v.begin() + 4, v.end()));
}

// ---------------------------------------------------------------- raw file

TEST(raw_file_rows) {
  // save_bin writes only the values: 48 bytes for these six.
  const std::vector<double> v = {1, 2, 3, 4, 5, 6};
  CHECK(save_bin(file("r.bin"), v).ok());
  CHECK(get(file("r.bin")) == f64s(v));
  const std::vector<size_t> s23 = {2, 3};
  auto all = read_bin_rows(file("r.bin"), s23, 0, 2);
  CHECK(all.ok() && all->shape == s23 && all->values == v);
  // Rows 1 to 3 of a {2, 3} shape need 72 bytes, but the file has 48, so the read fails.
  auto past = read_bin_rows(file("r.bin"), s23, 1, 3);
  CHECK(fails(past, kOSError, "failed to fill whole buffer"));
  auto none = read_bin_rows(file("r.bin"), s23, 2, 2);
  CHECK(none.ok() && none->shape == std::vector<size_t>({0, 3}) && none->values.empty());
  // Only shape[1] matters; bytes after the wanted rows are ignored.
  put(file("r40.bin"), f64s(std::vector<double>(15, 0.5)));
  const std::vector<size_t> s43 = {4, 3};
  auto four = read_bin_rows(file("r40.bin"), s43, 0, 4);
  CHECK(four.ok() && four->shape == s43);
  auto huge = read_bin_rows(file("r.bin"), s23, 0, uint64_t{1} << 62);
  CHECK(fails(huge, kOSError, "failed to fill whole buffer"));
  auto backwards = read_bin_rows(file("r.bin"), s23, 2, 1);
  CHECK(fails_kind(backwards, kValueError));
  const std::vector<size_t> s1 = {6};
  auto flat = read_bin_rows(file("r.bin"), s1, 0, 1);
  CHECK(fails_kind(flat, kValueError));
  // An empty value list makes an empty file.
  CHECK(save_bin(file("e.bin"), {}).ok() && get(file("e.bin")).empty());
}

// ---------------------------------------------------------------- CSV

TEST(csv_number_grammar) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each text is paired with the value it must parse to, or nullopt when it must be refused.
  // Accepted: signs, digits missing on one side of the point, either case of exponent, inf and nan
  // words, overflow to inf and underflow to zero. Refused: hex, digit separators, inner or leading
  // spaces, quotes and NaN payloads.
  const Case cases[] = {
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E3", 1000.0},
      {"-INF", -kInf},
      {"Infinity", kInf},
      {"nan", nan},
      {"-0", -0.0},
      {"0.1", 0.1},
      {"1e400", kInf},
      {"-1e-400", -0.0},
      {"1e-320", 1e-320},
      {"0.30000000000000004", 0.30000000000000004},
      {"2.4703282292062328e-324", 5e-324},  // just above half: rounds up
      {"2.4703282292062327e-324", 0.0},     // just below half the smallest subnormal
      {"1797693134862315807937289714053034150799341327710e260", kInf},
      {"17976931348623158e292", 1.7976931348623157e308},
      {"-17976931348623159e292", -kInf},
      {"0.000000000000000000000000000000000000000000000000000000000000001e-300", 0.0},
      {"-0.0000000000000000000000000000000000000000000000000000000000001e310", -1e249},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"1e99999999999999999999", kInf},
      {"1e-99999999999999999999", 0.0},
      {"0e99999999999", 0.0},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"1 2", std::nullopt},
      {"\"1\"", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infin", std::nullopt},
      {"1e+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_csv_number(c.text);
    bool good = got.has_value() == c.value.has_value();
    // A NaN case matches any NaN. Every other case must match bit for bit, so -0 and 0 count as
    // different.
    if (good && got) good = std::isnan(*c.value) ? std::isnan(*got) : bits(*got) == bits(*c.value);
    if (!good) throw Failure{std::string("parse_csv_number(\"") + c.text + "\")"};
  }
  // A NaN keeps the sign written in its text: "nan" is positive and "-nan" is negative.
  CHECK(!std::signbit(*parse_csv_number("nan")) && std::signbit(*parse_csv_number("-nan")));
  // Shortest text reads back exactly, over many magnitudes.
  std::mt19937_64 rng(7);
  // Random 64-bit patterns reach every exponent. Non-finite draws are retried, since %.17g does
  // not print them as numbers. 17 significant digits are enough for any double to read back to the
  // same bits, so each draw must round-trip exactly.
  for (int i = 0; i < 20000; ++i) {
    double x;
    do x = std::bit_cast<double>(rng());
    while (!std::isfinite(x));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    const auto got = parse_csv_number(buf);
    if (!got || bits(*got) != bits(x)) throw Failure{std::string("round trip of ") + buf};
  }
}

TEST(csv_save_exact_text) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  struct Case {
    std::vector<size_t> shape;
    std::vector<double> values;
    std::vector<std::string> header;
    bool with_header;
    std::string text;
  };
  // For {2, 3}, -0 keeps its sign, any NaN prints as "NaN", and 1e21 prints in full digits. A
  // scalar writes only its header line, or nothing without a header. An empty header still writes
  // an empty line. {3, 0} writes three empty rows. 5e-324 prints as "0.", 323 zeros, then "5".
  // Three dimensions become rows of the trailing four values.
  const Case cases[] = {
      {{2, 3}, {1, 2.5, -0.0, kNaNPayload, kInf, 1e21}, abc, true, "a,b,c\n1,2.5,-0\nNaN,inf,1000000000000000000000\n"},
      {{2}, {1, 2}, {}, false, "1\n2\n"},
      {{}, {3}, {"x"}, true, "x\n"},
      {{}, {3}, {}, false, ""},
      {{1}, {5}, {}, true, "\n5\n"},
      {{3, 0}, {}, {}, false, "\n\n\n"},
      {{0, 3}, {}, abc, true, "a,b,c\n"},
      {{1, 4},
       {0.1 + 0.2, 1e-7, -kInf, 5e-324},
       {},
       false,
       "0.30000000000000004,0.0000001,-inf,0." + std::string(323, '0') + "5\n"},
      {{2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, {}, false, "1,2,3,4\n5,6,7,8\n"},
  };
  for (const Case& c : cases) {
    // The header pointer is passed only when with_header is set; a null pointer means no header
    // line is written.
    CHECK(save_csv(file("s.csv"), c.shape, c.values, c.with_header ? &c.header : nullptr).ok());
    if (get(file("s.csv")) != c.text) throw Failure{"save_csv wrote \"" + get(file("s.csv")) + "\""};
  }
  // Every value reads back with the same bits (NaN as NaN).
  auto back = load_csv(file("s.csv"));
  CHECK(back.ok() && back->shape == std::vector<size_t>({2, 4}));
  CHECK(load_csv(file("s.csv"))->values[7] == 8);
  // Written as one row, kTricky must come back bit for bit, except that NaN comes back as a plain
  // NaN because the text form drops its payload.
  CHECK(save_csv(file("s.csv"), std::vector<size_t>{1, kTricky.size()}, kTricky, nullptr).ok());
  auto t = load_csv(file("s.csv"));
  CHECK(t.ok() && t->values.size() == kTricky.size());
  for (size_t i = 0; i < kTricky.size(); ++i)
    CHECK(std::isnan(kTricky[i]) ? std::isnan(t->values[i]) : bits(t->values[i]) == bits(kTricky[i]));

  // Names that would not read back are refused before the file is touched.
  put(file("keep.csv"), "old\n");
  // A comma, newline or carriage return inside a name would split the header differently when it
  // is read back.
  for (const char* bad : {"a,b", "a\nb", "a\rb"}) {
    const std::vector<std::string> h = {"ok", bad};
    auto r = save_csv(file("keep.csv"), std::vector<size_t>{1, 2}, std::vector<double>{1, 2}, &h);
    CHECK(fails_kind(r, kValueError));
    CHECK(get(file("keep.csv")) == "old\n");
  }
}

TEST(csv_load) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::string text;
    std::vector<size_t> shape;
    std::vector<double> values;
  };
  // Spaces around a number are trimmed. Blank or space-only lines are skipped. A non-numeric or
  // empty field becomes NaN. An empty file, or blank lines alone, gives {0, 0}. \r\n and a missing
  // final newline are accepted. A byte-order mark is not stripped, so the first field is NaN.
  // Unicode spaces are trimmed. A lone comma makes two empty fields. A 20000-byte line spans
  // buffer refills.
  const Case cases[] = {
      {"spaces, blank lines, bad fields", "1, 2 ,3\n\n  \n4,x,\n", {2, 3}, {1, 2, 3, 4, nan, nan}},
      {"empty file", "", {0, 0}, {}},
      {"blank lines only", "\n \r\n\t\n", {0, 0}, {}},
      {"CRLF and no final newline", "1,2\r\n3,4", {2, 2}, {1, 2, 3, 4}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "1,2\n",
       {1, 2},
       {nan, 2}},
      {"unicode spaces",
       "\xE3\x80\x80"
       "1\xC2\xA0,\xE2\x80\x82"
       "2\xE2\x80\xA9\n",
       {1, 2},
       {1, 2}},
      {"comma alone", ",\n", {1, 2}, {nan, nan}},
      {"long line beyond the buffer", std::string(20000, ' ') + "7\n", {1, 1}, {7}},
  };
  for (const Case& c : cases) {
    put(file("l.csv"), c.text);
    auto a = load_csv(file("l.csv"));
    bool good = a.ok() && a->shape == c.shape && a->values.size() == c.values.size();
    for (size_t i = 0; good && i < c.values.size(); ++i)
      good = std::isnan(c.values[i]) ? std::isnan(a->values[i]) : a->values[i] == c.values[i];
    if (!good) throw Failure{std::string("load_csv: ") + c.what};
  }
  // Ragged lines never make an array whose size differs from its shape.
  put(file("l.csv"), "1,2\n3\n");
  auto ragged = load_csv(file("l.csv"));
  CHECK(fails(ragged, kValueError, "Line 2 has 1 fields, expected 2"));
  put(file("l.csv"), "1,2\n\n3,4,5\n");
  ragged = load_csv(file("l.csv"));
  CHECK(fails(ragged, kValueError, "Line 3 has 3 fields, expected 2"));
  // The byte 0xff never occurs in UTF-8, so the whole load fails with an OSError rather than
  // turning the field into NaN.
  put(file("l.csv"), "1\n2\xff\n");
  auto utf = load_csv(file("l.csv"));
  CHECK(fails(utf, kOSError, "stream did not contain valid UTF-8"));
  // Each of these is invalid UTF-8: an overlong encoding of NUL, an encoded surrogate, a code
  // point above U+10FFFF, and a three-byte sequence cut after two bytes.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    put(file("l.csv"), std::string("1") + bad + "\n");
    auto b = load_csv(file("l.csv"));
    CHECK(fails(b, kOSError, "stream did not contain valid UTF-8"));
  }
  auto missing = load_csv(file("none.csv"));
  // load_csv puts "Cannot open <path>: " before the system's text.
  CHECK(fails(missing, kOSError, "Cannot open " + file("none.csv") + ": No such file or directory (os error 2)"));
}

TEST(csv_load_with_header) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::vector<size_t> shape;
  };
  // The first line gives the names, trimmed like fields. A header alone gives shape {0, n}. An
  // empty first line gives one empty name. A byte-order mark stays part of the first name.
  const Case cases[] = {
      {"a,b\n", {"a", "b"}, {0, 2}},
      {"a, b ,c\n1,2,3\n\n4,5,6\n", {"a", "b", "c"}, {2, 3}},
      {"\n5\n", {""}, {1, 1}},
      {"\xEF\xBB\xBFx\n1\n", {"\xEF\xBB\xBFx"}, {1, 1}},
  };
  for (const Case& c : cases) {
    put(file("h.csv"), c.text);
    auto h = load_csv_with_header(file("h.csv"));
    CHECK(h.ok() && h->names == c.names && h->data.shape == c.shape);
  }
  put(file("h.csv"), "");
  // cls starts as NotFound so the test can see the loader overwrite it with Other for an error
  // that did not come from the operating system.
  OsErrorClass cls = OsErrorClass::NotFound;
  auto empty = load_csv_with_header(file("h.csv"), &cls);
  CHECK(fails(empty, kValueError, "Empty file") && cls == OsErrorClass::Other);
  put(file("h.csv"), "a,b\n1,2,3\n");
  auto ragged = load_csv_with_header(file("h.csv"));
  CHECK(fails(ragged, kValueError, "Line 2 has 3 fields, expected 2"));
  // The first line fails: the class of the operating system's error.
  put(file("h.csv"), "a\xff\n");
  cls = OsErrorClass::NotFound;
  auto utf = load_csv_with_header(file("h.csv"), &cls);
  CHECK(fails(utf, kOSError, "stream did not contain valid UTF-8") && cls == OsErrorClass::Other);
  // Opening a directory succeeds; the failure comes only when it is read, with EISDIR (21), which
  // maps to Other.
  auto isdir = load_csv_with_header(dir(), &cls);
  CHECK(fails(isdir, kOSError, "Is a directory (os error 21)") && cls == OsErrorClass::Other);
  auto missing = load_csv_with_header(file("none.csv"), &cls);
  CHECK(fails(missing, kOSError, "Cannot open " + file("none.csv") + ": No such file or directory (os error 2)"));

  struct Kind {
    int errnum;
    OsErrorClass cls;
    const char* name;
  };
  // Each errno is listed with its class and the Python exception name of that class. EACCES and
  // EPERM share a class; errors without a class of their own, such as EISDIR and EIO, fall to
  // Other and "OSError".
  for (const Kind& k : {Kind{ENOENT, OsErrorClass::NotFound, "FileNotFoundError"},
                        Kind{EACCES, OsErrorClass::PermissionDenied, "PermissionError"},
                        Kind{EPERM, OsErrorClass::PermissionDenied, "PermissionError"},
                        Kind{ECONNREFUSED, OsErrorClass::ConnectionRefused, "ConnectionRefusedError"},
                        Kind{ECONNRESET, OsErrorClass::ConnectionReset, "ConnectionResetError"},
                        Kind{ECONNABORTED, OsErrorClass::ConnectionAborted, "ConnectionAbortedError"},
                        Kind{EPIPE, OsErrorClass::BrokenPipe, "BrokenPipeError"},
                        Kind{EEXIST, OsErrorClass::AlreadyExists, "FileExistsError"},
                        Kind{EAGAIN, OsErrorClass::WouldBlock, "BlockingIOError"},
                        Kind{ETIMEDOUT, OsErrorClass::TimedOut, "TimeoutError"},
                        Kind{EINTR, OsErrorClass::Interrupted, "InterruptedError"},
                        Kind{EISDIR, OsErrorClass::Other, "OSError"}, Kind{EIO, OsErrorClass::Other, "OSError"}}) {
    CHECK(os_error_class(k.errnum) == k.cls);
    CHECK(std::string(os_error_class_name(k.cls)) == k.name);
  }
}

TEST(csv_shape_and_rows) {
  // The file holds five rows of two fields: the blank line and the two-space line are skipped, "x"
  // still counts as a field, and the last line has no newline.
  put(file("f.csv"), "1,2\n\n3,4\n5,x\n  \n7,8\n9,10");
  auto shape = scan_csv_shape(file("f.csv"));
  CHECK(shape.ok() && *shape == (std::pair<uint64_t, uint64_t>(5, 2)));
  struct Case {
    uint64_t start, end;
    std::vector<size_t> shape;
    std::vector<double> values;
  };
  // A field that is not a number reads as NaN, as in load_csv.
  for (const Case& c :
       {Case{3, 10, {2, 2}, {7, 8, 9, 10}}, Case{7, 9, {0, 0}, {}}, Case{2, 3, {1, 2}, {5, kNaN}},
        Case{0, 5, {5, 2}, {1, 2, 3, 4, 5, kNaN, 7, 8, 9, 10}}, Case{4, 2, {0, 0}, {}}}) {
    // Rows 3 to 10 are clipped to rows 3 and 4. A start of 7, past the 5 rows, and the reversed
    // range 4 to 2 both give shape {0, 0}, neither an error nor {0, 2}.
    auto r = read_csv_rows(file("f.csv"), c.start, c.end);
    CHECK(r.ok() && r->shape == c.shape && same_bits(r->values, c.values));
  }
  put(file("e.csv"), "");
  // An empty file scans as 0 rows of 0 columns.
  auto e = scan_csv_shape(file("e.csv"));
  CHECK(e.ok() && *e == (std::pair<uint64_t, uint64_t>(0, 0)));
  // Every line is read, so bad UTF-8 outside the range still fails.
  put(file("u.csv"), "1\n2\n\xfe\n");
  auto u1 = scan_csv_shape(file("u.csv"));
  CHECK(fails(u1, kOSError, "stream did not contain valid UTF-8"));
  auto u2 = read_csv_rows(file("u.csv"), 0, 1);
  CHECK(fails(u2, kOSError, "stream did not contain valid UTF-8"));
  put(file("r.csv"), "1,2\n3\n");
  auto rr = read_csv_rows(file("r.csv"), 0, 2);
  CHECK(fails(rr, kValueError, "Line 2 has 1 fields, expected 2"));
  // A range that leaves the first row out still holds its rows to its field count.
  auto alone = read_csv_rows(file("r.csv"), 1, 2);
  CHECK(fails(alone, kValueError, "Line 2 has 1 fields, expected 2"));
  auto missing = scan_csv_shape(file("none.csv"));
  // Like load_native and unlike load_csv, scan_csv_shape passes on the system's text with no
  // prefix.
  CHECK(fails(missing, kOSError, "No such file or directory (os error 2)"));
}

TEST(csv_rows_resumed) {
  // Consecutive ranges read with one position: the same rows as fresh reads,
  // blank and \r\n lines included, and each call starts where the last stopped.
  put(file("g.csv"), "1,2\n\n3,4\r\n5,x\n  \n7,8\n9,10");
  // Each size splits the 5 rows into consecutive ranges. Size 2 gives 0-2, 2-4 and 4-6, the last
  // clipped to 5; size 9 reads everything in one call.
  for (uint64_t size : {1u, 2u, 3u, 5u, 9u}) {
    CsvPosition at;
    std::vector<double> all;
    for (uint64_t start = 0; start < 5; start += size) {
      // at carries the read position from one call to the next. The read without it starts from
      // the top of the file and must give the same rows.
      auto r = read_csv_rows(file("g.csv"), start, start + size, &at);
      auto fresh = read_csv_rows(file("g.csv"), start, start + size);
      CHECK(r.ok() && fresh.ok() && r->shape == fresh->shape && same_bits(r->values, fresh->values));
      // After each call, at.row is the number of rows read so far, capped at the file's 5 rows.
      CHECK(at.row == std::min<uint64_t>(5, start + size));
      all.insert(all.end(), r->values.begin(), r->values.end());
    }
    CHECK(same_bits(all, {1, 2, 3, 4, 5, kNaN, 7, 8, 9, 10}));
  }
  // A position past the start is not used: the file is read from its start.
  CsvPosition late{4, 0, 0};
  auto r = read_csv_rows(file("g.csv"), 1, 2, &late);
  CHECK(r.ok() && r->values == (std::vector<double>{3, 4}) && late.row == 2);
  // A ragged line found after resuming names its line in the whole file and
  // is measured against the file's first row, as a fresh read measures it.
  put(file("h.csv"), "1,2\n\n3,4\n5\n");
  CsvPosition at;
  CHECK(read_csv_rows(file("h.csv"), 0, 2, &at).ok());
  CHECK(at.row == 2 && at.line == 3 && at.cols == 2);
  auto bad = read_csv_rows(file("h.csv"), 1, 3);
  CHECK(fails(bad, kValueError, "Line 4 has 1 fields, expected 2"));
  auto resumed = read_csv_rows(file("h.csv"), 2, 3, &at);
  CHECK(fails(resumed, kValueError, "Line 4 has 1 fields, expected 2"));
}

// ---------------------------------------------------------------- safetensors

namespace {
// A safetensors file is an 8-byte header length, the JSON header, then the data section. This
// helper builds one with no padding, so hostile cases control every byte.
std::string st_file(const std::string& header, const std::string& data) { return u64(header.size()) + header + data; }
}  // namespace

TEST(safetensors_exact_bytes) {
  const std::vector<double> v = {1, 2, 3, 4, 5, 6};
  CHECK(save_safetensors(file("a.st"), "w", std::vector<size_t>{2, 3}, v).ok());
  const std::string json = R"({"w":{"dtype":"F64","shape":[2,3],"data_offsets":[0,48]}})";
  // The JSON is 57 bytes, so 7 spaces pad the header to 64, a multiple of 8. The length field
  // holds 64, and the data section starts at byte 72.
  CHECK(json.size() == 57);
  CHECK(get(file("a.st")) == u64(64) + json + std::string(7, ' ') + f64s(v));
  struct Case {
    std::vector<size_t> shape;
    std::vector<double> values;
    std::string key, json;
  };
  // A scalar has shape [] and 8 bytes of data. An empty array has offsets [0,0]. The third key
  // holds a quote, a backslash, a newline, a control byte and a two-byte UTF-8 character; the
  // first four are escaped in the JSON and the UTF-8 stays raw.
  const Case cases[] = {
      {{}, {2.5}, "s", R"({"s":{"dtype":"F64","shape":[],"data_offsets":[0,8]}})"},
      {{0, 3}, {}, "e", R"({"e":{"dtype":"F64","shape":[0,3],"data_offsets":[0,0]}})"},
      {{1},
       {1},
       "q\"\\\n\x01\xC3\xA9",
       "{\"q\\\"\\\\\\n\\u0001\xC3\xA9\":{\"dtype\":\"F64\",\"shape\":[1],\"data_offsets\":[0,8]}}"},
  };
  for (const Case& c : cases) {
    CHECK(save_safetensors(file("b.st"), c.key, c.shape, c.values).ok());
    std::string padded = c.json;
    // (8 - size % 8) % 8 is the padding to the next multiple of 8: a size of 57 gives 7, and 64
    // gives 0 rather than 8.
    padded.append((8 - padded.size() % 8) % 8, ' ');
    CHECK(get(file("b.st")) == u64(padded.size()) + padded + f64s(c.values));
    auto r = load_safetensors(file("b.st"), c.key);
    CHECK(r.ok() && r->shape == c.shape && r->values == c.values);
  }
  // A second save under another key replaces the file.
  CHECK(save_safetensors(file("a.st"), "other", std::vector<size_t>{1}, std::vector<double>{9}).ok());
  auto gone = load_safetensors(file("a.st"), "w");
  CHECK(fails(gone, kValueError, "No tensor named \"w\" in the file"));
  CHECK(load_safetensors(file("a.st"), "other")->values == std::vector<double>{9});
  put(file("keep.st"), "old");
  // keep.st holds "old" before both refused saves and must still hold it after them.
  auto reserved = save_safetensors(file("keep.st"), "__metadata__", std::vector<size_t>{1}, std::vector<double>{1});
  CHECK(fails(reserved, kValueError, "The key \"__metadata__\" is reserved for a safetensors file's metadata"));
  // The byte 0xff alone is not UTF-8, so it cannot become a JSON key.
  auto bad_key = save_safetensors(file("keep.st"), "\xff", std::vector<size_t>{1}, std::vector<double>{1});
  CHECK(fails_kind(bad_key, kValueError));
  CHECK(get(file("keep.st")) == "old");
}

TEST(safetensors_other_dtypes) {
  // A file of several tensors and metadata, as other tools write them.
  struct T {
    const char* name;
    const char* dtype;
    std::string bytes;
    std::vector<double> want;
  };
  // Builds a string from byte values, so each tensor's data can be spelled out byte by byte in
  // little-endian order.
  auto raw = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
  };
  // 3.4028235e38f is the largest float and widens exactly to 3.4028234663852886e38; 1e-45f rounds
  // to the smallest subnormal float.
  const float f32s[] = {1.5f, -0.0f, 3.4028235e38f, 1e-45f};
  std::string f32b(reinterpret_cast<const char*>(f32s), sizeof f32s);
  // The two ends are -2^53 and 2^53; the upper one is written as 9007199254740993 - 1 to give
  // 2^53, which float64 holds exactly.
  const int64_t i64s[] = {-9007199254740992, 42, 9007199254740993 - 1};
  std::string i64b(reinterpret_cast<const char*>(i64s), sizeof i64s);
  const std::vector<T> tensors = {
      {"f32", "F32", f32b, {1.5, -0.0, 3.4028234663852886e38, 1.401298464324817e-45}},
      // 1.0, -2.0, 65504 (largest), 2^-24 (smallest subnormal), inf
      {"f16",
       "F16",
       raw({0x00, 0x3C, 0x00, 0xC0, 0xFF, 0x7B, 0x01, 0x00, 0x00, 0x7C}),
       {1, -2, 65504, std::ldexp(1, -24), kInf}},
      {"bf16", "BF16", raw({0x80, 0x3F, 0x49, 0x40}), {1.0, 3.140625}},
      {"i64", "I64", i64b, {-9007199254740992.0, 42, 9007199254740992.0}},
      {"u8", "U8", raw({0, 255}), {0, 255}},
      {"i8", "I8", raw({0x80, 0x7F}), {-128, 127}},
      {"i16", "I16", raw({0x00, 0x80}), {-32768}},
      {"u16", "U16", raw({0xFF, 0xFF}), {65535}},
      {"i32", "I32", raw({0x00, 0x00, 0x00, 0x80}), {-2147483648.0}},
      {"u32", "U32", raw({0xFF, 0xFF, 0xFF, 0xFF}), {4294967295.0}},
      {"b", "BOOL", raw({0, 1}), {0, 1}},
      // E4M3: 1.0 (0x38), 448 (0x7E, the largest), smallest subnormal 2^-9 (0x01)
      {"e4", "F8_E4M3", raw({0x38, 0x7E, 0x01}), {1, 448, std::ldexp(1, -9)}},
      // E5M2: 1.0 (0x3C), -inf (0xFC), 57344 (0x7B)
      {"e5", "F8_E5M2", raw({0x3C, 0xFC, 0x7B}), {1, -kInf, 57344}},
      {"e8", "F8_E8M0", raw({127, 130}), {1, 8}},
      {"d", "F64", f64s({-1, 0.5}), {-1, 0.5}},
  };
  // Each tensor starts where the previous one ended, so the data section has no gaps or overlaps.
  // The metadata values are all strings.
  std::string header = R"({"__metadata__":{"format":"pt","k":"v"})";
  std::string data;
  for (const T& t : tensors) {
    const size_t n = t.want.size();
    header += fmt::format(R"(,"{}":{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})", t.name, t.dtype, n,
                          data.size(), data.size() + t.bytes.size());
    data += t.bytes;
  }
  header += "}";
  put(file("m.st"), st_file(header, data));
  for (const T& t : tensors) {
    auto r = load_safetensors(file("m.st"), t.name);
    if (!r.ok()) throw Failure{std::string("load ") + t.name + ": " + r.error().message};
    if (r->shape != std::vector<size_t>{t.want.size()} || !same_bits(r->values, t.want))
      throw Failure{std::string("values of ") + t.name};
  }
  // __metadata__ is not a tensor, so asking for it by name fails the same way as asking for a
  // missing tensor.
  auto meta = load_safetensors(file("m.st"), "__metadata__");
  CHECK(fails(meta, kValueError, "No tensor named \"__metadata__\" in the file"));

  // Values and dtypes that have no exact float64 form are refused.
  struct Bad {
    const char* dtype;
    std::string bytes;
  };
  // 2^53 + 1 as I64, UINT64_MAX as U64 and -2^63 + 1 as I64 have no exact float64 value. C64 is
  // refused as a dtype.
  for (const Bad& b : {Bad{"I64", u64(9007199254740993)}, Bad{"U64", u64(UINT64_MAX)}, Bad{"C64", u64(0)},
                       Bad{"I64", u64(uint64_t{1} << 63 | 1)}}) {
    put(file("x.st"),
        st_file(fmt::format(R"({{"t":{{"dtype":"{}","shape":[1],"data_offsets":[0,8]}}}})", b.dtype), b.bytes));
    auto r = load_safetensors(file("x.st"), "t");
    CHECK(fails_kind(r, kValueError));
  }
  // The first value, -2^63, is a power of two and therefore exact, so the error names the second
  // value, 2^53 + 1.
  put(file("x.st"), st_file(R"({"t":{"dtype":"I64","shape":[2],"data_offsets":[0,16]}})",
                            u64(uint64_t{1} << 63) + u64(9007199254740993)));
  auto inexact = load_safetensors(file("x.st"), "t");
  CHECK(fails(inexact, kValueError,
              "Tensor \"t\" of dtype I64 holds 9007199254740993, which float64 cannot represent exactly"));
  put(file("x.st"), st_file(R"({"t":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", u64(uint64_t{1} << 63)));
  auto minimum = load_safetensors(file("x.st"), "t");  // -2^63 is exact
  CHECK(minimum.ok() && minimum->values == std::vector<double>{-9223372036854775808.0});
}

TEST(safetensors_hostile_inputs) {
  // Describes one F64 value at offsets 0 to 8; cases pair it with one or two 8-byte values.
  const std::string ok_info = R"("dtype":"F64","shape":[1],"data_offsets":[0,8])";
  const std::string one = f64(1);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // after "Invalid safetensors file: "; empty: any RuntimeError
  };
  // 100000 levels of nested arrays. The case only requires a RuntimeError.
  std::string deep = R"({"t":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Byte counts in these cases: "header past the end" is 8 length bytes plus "{}", 10 in all. The
  // wrapped length UINT64_MAX - 7 plus 8 overflows 64 bits to 0. "byte 3" counts from 1, the NUL
  // coming after "{}". The last two cases show that a tensor of unknown dtype still takes part in
  // the overlap and byte-count checks.
  const Case cases[] = {
      {"short", "abc", "the file has 3 bytes, fewer than the 8 of the header length"},
      {"header past the end", u64(100) + "{}", "the header length 100 runs past the end of the 10-byte file"},
      {"wrapped header length", u64(UINT64_MAX - 7) + "{}", ""},
      {"header over the limit", u64(100'000'001) + "{}",
       "the header length 100000001 exceeds the limit of 100000000 bytes"},
      {"not JSON", st_file("{nope", ""), ""},
      {"not an object", st_file("[1,2]", ""), "the header is not a JSON object"},
      {"a string", st_file("\"x\"", ""), "the header is not a JSON object"},
      {"bad UTF-8", st_file("{\"\xff\":1}", ""), "the header is not valid UTF-8"},
      {"duplicate tensor", st_file("{\"t\":{" + ok_info + "},\"t\":{" + ok_info + "}}", one + one),
       "duplicate tensor name \"t\""},
      {"duplicate member", st_file(R"({"t":{"dtype":"F64","dtype":"F64","shape":[1],"data_offsets":[0,8]}})", one), ""},
      {"duplicate metadata", st_file(R"({"__metadata__":{},"__metadata__":{}})", ""), "duplicate key \"__metadata__\""},
      {"duplicate metadata key", st_file(R"({"__metadata__":{"a":"1","a":"2"}})", ""), "duplicate metadata key \"a\""},
      {"metadata not strings", st_file(R"({"__metadata__":{"a":1}})", ""), ""},
      {"overlap",
       st_file(
           R"({"a":{"dtype":"F64","shape":[2],"data_offsets":[0,16]},"b":{"dtype":"F64","shape":[1],"data_offsets":[8,16]}})",
           one + one),
       "tensors overlap in the data section"},
      {"gap", st_file(R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[8,16]}})", one + one),
       "tensors leave a gap in the data section"},
      {"data not covered", st_file("{\"t\":{" + ok_info + "}}", one + one),
       "the tensors cover 8 bytes of a 16-byte data section"},
      {"offsets out of range", st_file(R"({"t":{"dtype":"F64","shape":[1],"data_offsets":[1000000,1000008]}})", one),
       ""},
      {"wrong byte length", st_file(R"({"t":{"dtype":"F64","shape":[2],"data_offsets":[0,8]}})", one),
       "tensor \"t\" holds 8 bytes, but its dtype and shape need 16"},
      {"reversed offsets", st_file(R"({"t":{"dtype":"F64","shape":[0],"data_offsets":[8,0]}})", one), ""},
      {"shape overflows", st_file(R"({"t":{"dtype":"F64","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", one),
       ""},
      {"bytes overflow", st_file(R"({"t":{"dtype":"F64","shape":[2305843009213693952],"data_offsets":[0,8]}})", one),
       ""},
      {"negative dim", st_file(R"({"t":{"dtype":"F64","shape":[-1],"data_offsets":[0,8]}})", one), ""},
      {"fractional dim", st_file(R"({"t":{"dtype":"F64","shape":[1.0],"data_offsets":[0,8]}})", one), ""},
      {"dim beyond 64 bits",
       st_file(R"({"t":{"dtype":"F64","shape":[18446744073709551616],"data_offsets":[0,8]}})", one), ""},
      {"three offsets", st_file(R"({"t":{"dtype":"F64","shape":[1],"data_offsets":[0,8,8]}})", one), ""},
      {"missing member", st_file(R"({"t":{"dtype":"F64","shape":[1]}})", one), ""},
      {"unknown member", st_file("{\"t\":{" + ok_info + ",\"x\":1}}", one), ""},
      {"unknown dtype", st_file(R"({"t":{"dtype":"F128","shape":[1],"data_offsets":[0,8]}})", one), ""},
      {"partial bytes", st_file(R"({"t":{"dtype":"F4","shape":[3],"data_offsets":[0,1]}})", "x"), ""},
      {"deep nesting", st_file(deep, ""), ""},
      {"tensor not an object", st_file(R"({"t":5})", ""), ""},
      {"trailing garbage", st_file("{}x", ""), ""},
      {"text after a NUL byte", st_file(std::string("{}\0x", 4), ""), "the header holds a NUL byte at byte 3"},
      {"NUL padding", st_file(std::string("{}\0\0\0\0\0\0", 8), ""), "the header holds a NUL byte at byte 3"},
      {"byte-order mark", st_file("\xEF\xBB\xBF{}", ""), "the header begins with a byte-order mark"},
      {"unknown dtype elsewhere, overlapping",
       st_file(
           R"({"o":{"dtype":"F128","shape":[1],"data_offsets":[0,16]},"t":{"dtype":"F64","shape":[1],"data_offsets":[8,16]}})",
           one + one),
       "tensors overlap in the data section"},
      {"unknown dtype elsewhere, no bytes for its elements",
       st_file(
           R"({"o":{"dtype":"F128","shape":[3],"data_offsets":[8,8]},"t":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})",
           one),
       "tensor \"o\" holds 0 bytes for 3 elements"},
  };
  for (const Case& c : cases) {
    put(file("h.st"), c.bytes);
    auto r = load_safetensors(file("h.st"), "t");
    // The message is compared after the fixed prefix "Invalid safetensors file: ", or only the
    // kind is checked when the case gives no message.
    const bool good = c.message.empty() ? fails_kind(r, kRuntimeError)
                                        : fails(r, kRuntimeError, "Invalid safetensors file: " + c.message);
    if (!good) throw Failure{std::string("load_safetensors: ") + c.what};
  }
  // Valid files that are not what this reader writes.
  put(file("h.st"), st_file("{}", ""));
  auto none = load_safetensors(file("h.st"), "t");
  CHECK(fails(none, kValueError, "No tensor named \"t\" in the file"));
  // Spaces before and after the JSON object, and a trailing newline, are accepted inside the
  // header.
  put(file("h.st"), st_file("  {\"t\":{" + ok_info + "}}    \n", one));
  auto spaced = load_safetensors(file("h.st"), "t");
  CHECK(spaced.ok() && spaced->values == std::vector<double>{1});
  // Tensors of other dtypes, known or not, can sit beside the one requested; only asking for the
  // unknown one fails. t covers bytes 0-8, o covers 8-10 and n covers 10-11, all 11 data bytes.
  put(file("h.st"),
      st_file(
          R"({"o":{"dtype":"F8_E4M3FNUZ","shape":[2],"data_offsets":[8,10]},"t":{"dtype":"F64","shape":[1],"data_offsets":[0,8]},"n":{"dtype":"NEW","shape":[3],"data_offsets":[10,11]}})",
          one + "ab" + "c"));
  auto beside_others = load_safetensors(file("h.st"), "t");
  CHECK(beside_others.ok() && beside_others->values == std::vector<double>{1});
  auto unknown = load_safetensors(file("h.st"), "n");
  CHECK(fails(unknown, kRuntimeError, "Invalid safetensors file: tensor \"n\" has the unknown dtype \"NEW\""));
  // A zero-length tensor at [8,8], the very end of the data, is accepted and loads with shape {0}.
  put(file("h.st"),
      st_file(
          R"({"z":{"dtype":"F64","shape":[0],"data_offsets":[8,8]},"t":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})",
          one));
  auto zero = load_safetensors(file("h.st"), "z");
  CHECK(zero.ok() && zero->shape == std::vector<size_t>{0} && zero->values.empty());
  auto missing = load_safetensors(file("none.st"), "t");
  CHECK(fails(missing, kOSError, "No such file or directory (os error 2)"));
}

// ---------------------------------------------------------------- writers

TEST(failed_save_keeps_the_existing_file) {
  // 100000 values are 800000 bytes, far past the 20000-byte limit set below, so every format's
  // write fails part way through.
  const std::vector<double> big(100000, 1.5);
  const std::vector<size_t> shape = {big.size()};
  const std::string p = file("keep.zorva");
  put(p, "precious");
  const auto before = listing();
  // A file-size limit makes the writes fail part way.
  struct sigaction ign {
  }, old{};
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the process. Ignoring it makes the
  // write fail with EFBIG (27) instead. The old handler and limit are restored right after the
  // four saves.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old);
  rlimit lim{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  lim = saved;
  lim.rlim_cur = 20000;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto n = save_native(p, shape, big);
  auto b = save_bin(p, big);
  auto c = save_csv(p, std::vector<size_t>{big.size()}, big, nullptr);
  auto s = save_safetensors(p, "k", shape, big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  // All four writers report the same system error and leave "precious" untouched.
  for (auto* r : {&n, &b, &c, &s}) CHECK(fails(*r, kOSError, "File too large (os error 27)"));
  CHECK(get(p) == "precious");
  CHECK(listing() == before);  // no temporary file left behind
}

TEST(save_targets) {
  const std::vector<double> v = {1, 2};
  const std::vector<size_t> shape = {2};
  // The parent directories do not exist, so the file cannot be created, and the message starts
  // with "Cannot create" and the path.
  const std::string nodir = file("no/such/dir/x.zorva");
  auto missing_dir = save_native(nodir, shape, v);
  CHECK(fails(missing_dir, kOSError, "Cannot create " + nodir + ": No such file or directory (os error 2)"));
  ::mkdir(file("adir").c_str(), 0777);
  auto onto_dir = save_bin(file("adir"), v);
  CHECK(fails(onto_dir, kOSError, "Cannot create " + file("adir") + ": Is a directory (os error 21)"));
  auto nul = save_csv(std::string("x\0y", 3), shape, v, nullptr);
  // "Cannot create " is 14 bytes and "x\0y" adds 3, so a length of 17 keeps the NUL inside the
  // expected text.
  CHECK(fails(nul, kOSError, std::string("Cannot create x\0y", 17) + ": file name contained an unexpected NUL byte"));
  // A longer existing file is replaced by exactly the new bytes, and keeps its permission bits.
  const std::string p = file("long.zorva");
  // Replacing a 1000-byte file must leave exactly 31 bytes (15 header bytes and two values) and
  // keep mode 0640.
  put(p, std::string(1000, 'x'));
  ::chmod(p.c_str(), 0640);
  CHECK(save_native(p, shape, v).ok());
  CHECK(get(p).size() == 31);
  struct stat st;
  CHECK(::stat(p.c_str(), &st) == 0 && (st.st_mode & 07777) == 0640);
  // A symbolic link is followed: the file it names is replaced, the link stays.
  CHECK(::symlink("long.zorva", file("link.zorva").c_str()) == 0);
  CHECK(save_bin(file("link.zorva"), v).ok());
  CHECK(get(p) == f64s(v));
  CHECK(::lstat(file("link.zorva").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  // A device is written in place.
  CHECK(save_native("/dev/null", shape, v).ok());
  auto full = save_native("/dev/full", shape, v);
  if (exists("/dev/full")) CHECK(fails(full, kOSError, "No space left on device (os error 28)"));
  // A read-only file is refused as it would be when opened for writing.
  if (::geteuid() != 0) {
    const std::string ro = file("ro.zorva");
    put(ro, "ro");
    ::chmod(ro.c_str(), 0444);
    auto r = save_native(ro, shape, v);
    CHECK(fails(r, kOSError, "Cannot create " + ro + ": Permission denied (os error 13)"));
    CHECK(get(ro) == "ro");
    // A writable file in a directory that takes no new names is written in place.
    const std::string rodir = file("rodir");
    ::mkdir(rodir.c_str(), 0777);
    // The directory becomes read-only after the file exists: the existing file is still
    // overwritten in place, but a new name cannot be created. Mode 0755 is restored so the
    // directory can be removed at exit.
    put(rodir + "/w.bin", "old contents, longer");
    ::chmod(rodir.c_str(), 0555);
    auto in_place = save_bin(rodir + "/w.bin", v);
    auto fresh = save_bin(rodir + "/new.bin", v);
    ::chmod(rodir.c_str(), 0755);
    CHECK(in_place.ok() && get(rodir + "/w.bin") == f64s(v));
    CHECK(fails(fresh, kOSError, "Cannot create " + rodir + "/new.bin: Permission denied (os error 13)"));
  }
  // 65536 dimensions do not fit the 16-bit count. All lengths are 1, so one value matches the
  // shape. The refusal must come before the file is created.
  auto too_many = save_native(file("d.zorva"), std::vector<size_t>(65536, 1), std::span<const double>(v).subspan(0, 1));
  CHECK(fails(too_many, kValueError, "Cannot save an array of 65536 dimensions: the file format holds at most 65535"));
  CHECK(!exists(file("d.zorva")));
  CHECK(save_native(file("d.zorva"), std::vector<size_t>(65535, 1), std::span<const double>(v).subspan(0, 1)).ok());
  auto deep = read_native_header(file("d.zorva"));
  CHECK(deep.ok() && deep->size() == 65535);
}

// ---------------------------------------------------------------- mutations

// Mutated valid files: every reader either fails with an error value or
// returns an array whose size matches its shape.
TEST(mutated_files_never_break_the_readers) {
  const std::vector<double> v = {1, -2, 3.5, 0, 1e300, -0.0};
  const std::vector<size_t> shape = {2, 3};
  CHECK(save_native(file("m.zorva"), shape, v).ok());
  CHECK(save_safetensors(file("m.st"), "k", shape, v).ok());
  CHECK(save_csv(file("m.csv"), shape, v, nullptr).ok());
  const std::string originals[] = {get(file("m.zorva")), get(file("m.st")), get(file("m.csv"))};
  // A fixed seed makes every run apply the same mutations.
  std::mt19937_64 rng(20261212);
  // An array's value count must equal the product of its shape; otherwise later code indexing by
  // the shape would run past the values.
  auto consistent = [](const ArrayData& a) {
    uint64_t n = 1;
    for (size_t d : a.shape) n *= d;
    return n == a.values.size();
  };
  for (int round = 0; round < 150; ++round) {
    for (int kind = 0; kind < 3; ++kind) {
      std::string bytes = originals[kind];
      // Each file gets 1 to 4 edits: overwrite a byte, cut the file short, insert a byte, or flip
      // one bit. A cut can empty the file, which ends the edits early, since rng() % 0 cannot be
      // taken.
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const size_t at = rng() % bytes.size();
        switch (rng() % 4) {
          case 0: bytes[at] = static_cast<char>(rng()); break;
          case 1: bytes.resize(at); break;
          case 2: bytes.insert(at, 1, static_cast<char>(rng())); break;
          case 3: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8))); break;
        }
      }
      const std::string p = file("mut");
      put(p, bytes);
      if (kind == 0) {
        auto a = load_native(p);
        // Each reader may fail, but any array it returns must be consistent with its shape.
        CHECK(!a.ok() || consistent(*a));
        auto r = read_native_rows(p, 0, 2);
        CHECK(!r.ok() || consistent(*r));
      } else if (kind == 1) {
        auto a = load_safetensors(p, "k");
        CHECK(!a.ok() || consistent(*a));
      } else {
        auto a = load_csv(p);
        CHECK(!a.ok() || consistent(*a));
        auto h = load_csv_with_header(p);
        CHECK(!h.ok() || consistent(h->data));
        auto r = read_csv_rows(p, 0, 5);
        CHECK(!r.ok() || consistent(*r));
      }
    }
  }
}

// ---------------------------------------------------------------- positioned reads

// Reads at an offset leave the read position alone, so readers sharing one
// descriptor (forked processes among them) never move each other's reads.
TEST(positioned_reads) {
  put(file("pos.bin"), f64s({1, 2, 3}));
  // The file holds the values 1, 2 and 3 at byte offsets 0, 8 and 16.
  auto f = detail::InFile::open(file("pos.bin"));
  CHECK(f.ok());
  double x = 0;
  // The positioned read at 16 gives 3 and leaves the position at 0, so the next plain read gives 1
  // and moves to 8. The read at 8 does not move it, so the next plain read gives 2 as well.
  CHECK(f->read_exact_at(16, &x, 8).ok() && x == 3);
  CHECK(f->read_exact(&x, 8).ok() && x == 1);
  CHECK(f->read_exact_at(8, &x, 8).ok() && x == 2);
  CHECK(f->read_exact(&x, 8).ok() && x == 2);
  double two[2];
  // 16 bytes from offset 16 would reach byte 32 of a 24-byte file.
  auto past = f->read_exact_at(16, two, 16);
  CHECK(fails(past, kOSError, "failed to fill whole buffer"));
  // The system refuses an offset of 2^63 with EINVAL (22) before any read.
  auto huge = f->read_exact_at(uint64_t{1} << 63, &x, 8);
  CHECK(fails(huge, kOSError, "Invalid argument (os error 22)"));
  // A zero-length read at the end of the file succeeds.
  CHECK(f->read_exact_at(24, two, 0).ok());
}

// ---------------------------------------------------------------- long runs

namespace {
// n values of every bit pattern (NaN payloads, subnormals, infinities).
std::vector<double> random_bits(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> v(n);
  // Draws every 64-bit pattern, so NaNs with payloads, subnormals and infinities all appear.
  for (double& x : v) x = std::bit_cast<double>(rng());
  return v;
}
}  // namespace

// Runs of a million values and more are read in pieces by several threads,
// straight into the returned buffer.
TEST(long_runs_read_whole) {
  // 214290 rows of 7 values make 1,500,030 values, or 12,000,240 bytes.
  const size_t rows = 214290, cols = 7;  // 1,500,030 values
  const std::vector<double> v = random_bits(rows * cols, 7);
  const std::vector<size_t> shape = {rows, cols};
  CHECK(save_native(file("long.zorva"), shape, v).ok());
  auto all = load_native(file("long.zorva"));
  CHECK(all.ok() && all->shape == shape && same_bits(all->values, v));
  // Rows 1000 to rows - 3 skip 1000 * 7 = 7000 values at the front and 3 * 7 = 21 at the back.
  auto rows_ = read_native_rows(file("long.zorva"), 1000, rows - 3);
  CHECK(rows_.ok() && rows_->shape == std::vector<size_t>({rows - 1003, cols}) &&
        same_bits(rows_->values, std::vector<double>(v.begin() + 7000, v.end() - 21)));
  CHECK(save_bin(file("long.bin"), v).ok());
  // Starting at row 3 skips 3 * 7 = 21 values.
  auto raw = read_bin_rows(file("long.bin"), shape, 3, rows);
  CHECK(raw.ok() && same_bits(raw->values, std::vector<double>(v.begin() + 21, v.end())));
  CHECK(save_safetensors(file("long.st"), "t", shape, v).ok());
  auto st = load_safetensors(file("long.st"), "t");
  CHECK(st.ok() && st->shape == shape && same_bits(st->values, v));
  // One byte short: refused before anything is read.
  put(file("cut.zorva"), get(file("long.zorva")).substr(0, 7 + 16 + 8 * v.size() - 1));
  auto cut = load_native(file("cut.zorva"));
  CHECK(fails(cut, kOSError, "Read error: failed to fill whole buffer"));
}

// Items narrower than f64 are read into the front of the result and widened
// where they lie, last item first; 8-byte items first to last.
TEST(safetensors_items_widen_in_place) {
  const size_t n = 100003;
  std::mt19937_64 rng(11);
  struct Kind {
    const char* dtype;
    size_t size;
    double (*decode)(const unsigned char*);
  };
  // Each dtype has a little-endian decoder that computes the expected values from the same bytes
  // without going through the reader.
  const Kind kinds[] = {
      {"F32", 4, [](const unsigned char* p) { return double(std::bit_cast<float>(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24))); }},
      {"I16", 2, [](const unsigned char* p) { return double(int16_t(p[0] | p[1] << 8)); }},
      {"U16", 2, [](const unsigned char* p) { return double(uint16_t(p[0] | p[1] << 8)); }},
      {"U8", 1, [](const unsigned char* p) { return double(p[0]); }},
      {"I8", 1, [](const unsigned char* p) { return double(int8_t(p[0])); }},
      {"BOOL", 1, [](const unsigned char* p) { return p[0] ? 1.0 : 0.0; }},
      {"U32", 4, [](const unsigned char* p) { return double(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24)); }},
  };
  for (const Kind& k : kinds) {
    std::string data(n * k.size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    // Byte 3 of each float holds the sign and the top exponent bits. Clearing its two top bits
    // keeps the exponent below all ones, so no NaN or infinity appears.
    if (std::string(k.dtype) == "F32")  // no NaNs: their payloads are not the point here
      for (size_t i = 0; i < n; ++i) data[4 * i + 3] &= 0x3F;
    std::vector<double> want(n);
    for (size_t i = 0; i < n; ++i) want[i] = k.decode(reinterpret_cast<const unsigned char*>(data.data()) + i * k.size);
    const std::string header =
        fmt::format(R"({{"t":{{"dtype":"{}","shape":[{}],"data_offsets":[0,{}]}}}})", k.dtype, n, data.size());
    put(file("w.st"), st_file(header, data));
    auto r = load_safetensors(file("w.st"), "t");
    if (!r.ok() || !same_bits(r->values, want)) throw Failure{std::string("widening ") + k.dtype};
  }
  // 8-byte integers in order: the first value without an exact f64 is named.
  std::string ints;
  // Index 50000 holds 2^53 + 1 and index 70000 holds 2^53 + 3, neither exact in float64; every
  // other index holds its own number. The error must name the first.
  for (size_t i = 0; i < n; ++i) ints += u64(i == 50000 ? 9007199254740993 : i == 70000 ? 9007199254740995 : i);
  put(file("w.st"), st_file(fmt::format(R"({{"t":{{"dtype":"U64","shape":[{}],"data_offsets":[0,{}]}}}})", n, 8 * n), ints));
  auto inexact = load_safetensors(file("w.st"), "t");
  CHECK(fails(inexact, kValueError,
              "Tensor \"t\" of dtype U64 holds 9007199254740993, which float64 cannot represent exactly"));
}

// A file opened once for many row ranges: the checks of the one-range readers.
TEST(row_files) {
  const std::vector<double> v = random_bits(12, 3);
  CHECK(save_native(file("rf.zorva"), std::vector<size_t>{4, 3}, v).ok());
  auto rf = RowFile::native(file("rf.zorva"));
  // The file is 4 rows of 3 values, so row_values is 3 and row_shape, the shape of one row, is
  // {3}.
  CHECK(rf.ok() && rf->regular() && rf->row_values() == 3 && rf->row_shape() == std::vector<size_t>{3});
  auto run = rf->locate(1, 3);
  // Row 1 starts after the 23-byte header and one 24-byte row, at byte 47. Rows 1 to 3 span 6
  // values.
  CHECK(run.ok() && run->offset == 7 + 16 + 24 && run->count == 6);
  auto got = rf->read(*run);
  CHECK(got.ok() && same_bits(*got, std::vector<double>(v.begin() + 3, v.begin() + 9)));
  double two[2];
  // read_at takes a byte offset: 8 bytes past the start of row 1 is v[4], followed by v[5].
  CHECK(rf->read_at(run->offset + 8, two, 2).ok() && bits(two[0]) == bits(v[4]) && bits(two[1]) == bits(v[5]));
  auto empty_far = rf->locate(100, 100);  // no values: nothing to run short of
  CHECK(empty_far.ok() && empty_far->count == 0);
  auto past = rf->locate(3, 5);
  CHECK(fails(past, kOSError, "failed to fill whole buffer"));
  auto backwards = rf->locate(3, 1);
  CHECK(fails(backwards, kValueError, "Row range start 3 is after its end 1"));
  auto far = rf->locate(UINT64_MAX - 1, UINT64_MAX);
  CHECK(fails(far, kOSError, "failed to fill whole buffer"));
  CHECK(save_native(file("rf1.zorva"), std::vector<size_t>{12}, v).ok());
  auto flat = RowFile::native(file("rf1.zorva"));
  CHECK(fails(flat, kValueError, "Reading rows needs a file of at least two dimensions; this one has 1"));
  CHECK(save_bin(file("rf.bin"), v).ok());
  // With shape {6, 2} and no header, rows are 2 values long, so row 5 starts at 5 * 2 * 8 = 80.
  auto raw = RowFile::raw(file("rf.bin"), std::vector<size_t>{6, 2});
  CHECK(raw.ok() && raw->row_values() == 2);
  auto last = raw->locate(5, 6);
  CHECK(last.ok() && last->offset == 80 && last->count == 2);
  // A shape with one entry gives no row width, so it is refused.
  auto one_entry = RowFile::raw(file("rf.bin"), std::vector<size_t>{12});
  CHECK(fails_kind(one_entry, kValueError));
  auto missing = RowFile::raw(file("none.bin"), std::vector<size_t>{6, 2});
  CHECK(fails(missing, kOSError, "No such file or directory (os error 2)"));
}

// ---------------------------------------------------------------- other kinds of files

namespace {
// Serves `bytes` once through a named pipe while `read` runs.
template <class F>
auto through_pipe(const std::string& bytes, F read) {
  // Any earlier pipe of this name is removed so mkfifo can make a fresh one.
  const std::string p = file("pipe");
  ::unlink(p.c_str());
  if (::mkfifo(p.c_str(), 0600) != 0) throw Failure{"mkfifo failed"};
  // Opening a FIFO for writing blocks until a reader opens it, so the writer runs on its own
  // thread while read opens the pipe. The thread captures bytes and p by reference, and join keeps
  // both alive until it ends.
  std::thread writer([&] {
    std::ofstream o(p, std::ios::binary);
    o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  });
  auto r = read(p);
  writer.join();
  return r;
}
}  // namespace

// A pipe or a device has no length to check against: the readers take only
// what the header declares, in bounded steps.
TEST(readers_of_pipes_and_devices) {
  const std::vector<double> v = {1, 2, 3};
  CHECK(save_safetensors(file("p.st"), "k", std::vector<size_t>{3}, v).ok());
  // st holds the bytes of a valid file. Served through a pipe, its length cannot be known in
  // advance.
  const std::string st = get(file("p.st"));
  auto load_k = [](const std::string& p) { return load_safetensors(p, "k"); };
  auto whole = through_pipe(st, load_k);
  CHECK(whole.ok() && whole->values == v);
  // With five extra bytes, the message speaks of "a longer data section", since the pipe gives no
  // total length.
  auto longer = through_pipe(st + "extra", load_k);
  CHECK(fails(longer, kRuntimeError, "Invalid safetensors file: the tensors cover 24 bytes of a longer data section"));
  // One byte short: 23 of the 24 data bytes arrive.
  auto shorter = through_pipe(st.substr(0, st.size() - 1), load_k);
  CHECK(
      fails(shorter, kRuntimeError, "Invalid safetensors file: the tensors cover 24 bytes of a 23-byte data section"));
  // 20 bytes end partway through the header.
  auto cut = through_pipe(st.substr(0, 20), load_k);
  CHECK(fails_kind(cut, kRuntimeError));

  CHECK(save_native(file("p.zorva"), std::vector<size_t>{3}, v).ok());
  auto native = through_pipe(get(file("p.zorva")), [](const std::string& p) { return load_native(p); });
  CHECK(native.ok() && native->values == v);
  // 30 of the 39 bytes: the whole 15-byte header and part of the 24 data bytes.
  auto native_cut =
      through_pipe(get(file("p.zorva")).substr(0, 30), [](const std::string& p) { return load_native(p); });
  CHECK(fails(native_cut, kOSError, "Read error: failed to fill whole buffer"));

  // /dev/zero yields endless zero bytes. The safetensors reader reads a header length of 0 and
  // refuses it as an invalid file; the native reader finds zeros where the magic should be, which
  // is a ValueError.
  if (exists("/dev/zero")) {
    auto z = load_safetensors("/dev/zero", "k");
    CHECK(fails_kind(z, kRuntimeError));
    auto n = load_native("/dev/zero");
    CHECK(fails_kind(n, kValueError));
  }
}

// ---------------------------------------------------------------- exchange with Python

// Driven by tests/test_array_files.py, which checks these files with NumPy
// and writes the files read here; without ZORVA_FILES_SAMPLES it does nothing.
// out/: one fixed array in every format. in/*.csv and in/*.st (tensor "t"):
// each loaded and written back as out/<name>.zorva.
TEST(sample_files_for_python) {
  // Without a non-empty ZORVA_FILES_SAMPLES this test returns at once, so a plain run writes only
  // into the temporary directory.
  const char* root = std::getenv("ZORVA_FILES_SAMPLES");
  if (!root || !*root) return;
  const std::string out = std::string(root) + "/out/";
  const std::string in = std::string(root) + "/in/";
  std::vector<double> v = kTricky;
  // The 10 tricky values are extended with 1/10 and 1/11 to fill a 3 x 4 array.
  v.resize(12);
  for (size_t i = kTricky.size(); i < v.size(); ++i) v[i] = 1.0 / static_cast<double>(i);
  const std::vector<size_t> shape = {3, 4};
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  CHECK(save_native(out + "a.zorva", shape, v).ok());
  CHECK(save_bin(out + "a.bin", v).ok());
  CHECK(save_csv(out + "a.csv", shape, v, &names).ok());
  CHECK(save_safetensors(out + "a.st", "w", shape, v).ok());
  // If in/ is missing, the test ends once the outputs are written.
  DIR* d = ::opendir(in.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const size_t dot = name.rfind('.');
    // "." and ".." also contain a dot; their extension is ".", so they are skipped by the branch
    // below.
    if (dot == std::string::npos) continue;
    const std::string ext = name.substr(dot);
    // The variable starts as an error so it can be declared before the extension picks a loader.
    Result<ArrayData> a = PyError{ExceptionKind::ValueError, "unknown kind"};
    if (ext == ".csv")
      a = load_csv(in + name);
    else if (ext == ".st")
      a = load_safetensors(in + name, "t");
    else
      continue;
    if (!a.ok()) throw Failure{name + ": " + a.error().message};
    // The result is saved as out/<name>.zorva; for example, in/x.csv becomes out/x.csv.zorva.
    CHECK(save_native(out + name + ".zorva", a->shape, a->values).ok());
  }
  ::closedir(d);
}
