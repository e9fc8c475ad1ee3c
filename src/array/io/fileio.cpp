#include "array/io/fileio.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "array/io/files.hpp"
#include "core/pool.hpp"

namespace zorva::array_io::detail {

static_assert(std::endian::native == std::endian::little,
              "the array files are little-endian; a big-endian build needs byte swaps here");

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, in buf or elsewhere.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", s, errnum);
}

namespace {
PyError os_error(int errnum) { return PyError{ExceptionKind::OSError, os_error_text(errnum)}; }
PyError short_read() { return PyError{ExceptionKind::OSError, kShortRead}; }
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Files of unknown length grow their buffers by at most this much before
// the bytes are there.
constexpr uint64_t kGrowStep = uint64_t{1} << 24;

// Runs of values from this many on are read in parallel, in pieces of about
// kParallelReadPiece values.
constexpr size_t kParallelReadValues = size_t{1} << 20;
constexpr size_t kParallelReadPiece = size_t{1} << 18;
}  // namespace

// ------------------------------------------------------------------ InFile

InFile::InFile(int fd) : fd_(fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) length_ = static_cast<uint64_t>(st.st_size);
}

InFile::InFile(InFile&& o) noexcept : fd_(o.fd_), length_(o.length_), pos_(o.pos_), last_errno_(o.last_errno_) {
  o.fd_ = -1;
}

InFile::~InFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InFile> InFile::open(const std::string& path, int* errnum) {
  if (errnum) *errnum = 0;
  if (has_nul(path)) {
    if (errnum) *errnum = EINVAL;
    return PyError{ExceptionKind::OSError, kNulInPath};
  }
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    if (errnum) *errnum = e;
    return os_error(e);
  }
  return InFile(fd);
}

std::optional<uint64_t> InFile::remaining() const {
  if (!length_) return std::nullopt;
  return *length_ > pos_ ? *length_ - pos_ : 0;
}

Result<size_t> InFile::read_some(void* out, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, out, std::min<size_t>(n, size_t{1} << 30));
    if (r >= 0) {
      pos_ += static_cast<uint64_t>(r);
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    last_errno_ = errno;
    return os_error(last_errno_);
  }
}

Result<Ok> InFile::read_exact(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const size_t got = ZTRY(read_some(p, n));
    if (got == 0) {
      last_errno_ = 0;
      return short_read();
    }
    p += got;
    n -= got;
  }
  return Ok{};
}

Result<Values> InFile::read_f64s(uint64_t count) {
  if (count > (UINT64_MAX / 8)) return short_read();
  const uint64_t bytes = count * 8;
  if (auto rem = remaining(); rem && *rem < bytes) {
    last_errno_ = 0;
    return short_read();
  }
  if (count > SIZE_MAX / 8) return short_read();
  if (length_) {
    // The bytes are there (unless the file shrinks meanwhile, which the
    // read reports): read them in place, no zero-fill, no second copy.
    Values out = Values::uninitialised(static_cast<size_t>(count));
    ZTRY(read_values(out.data(), static_cast<size_t>(count)));
    return out;
  }
  // Unknown length (a pipe, a device): the buffer follows the bytes read,
  // doubling up to the count so that an endless source cannot make it
  // larger than what has arrived plus one step.
  Values out = Values::uninitialised(static_cast<size_t>(std::min<uint64_t>(count, kGrowStep / 8)));
  uint64_t done = 0;
  while (done < count) {
    if (done == out.size()) {
      const uint64_t grown = std::min<uint64_t>(count, std::max<uint64_t>(2 * done, done + kGrowStep / 8));
      Values bigger = Values::uninitialised(static_cast<size_t>(grown));
      std::memcpy(bigger.data(), out.data(), static_cast<size_t>(done) * 8);
      out = std::move(bigger);
    }
    const uint64_t step = out.size() - done;
    ZTRY(read_exact(out.data() + done, static_cast<size_t>(step * 8)));
    done += step;
  }
  return out;
}

Result<Ok> InFile::read_values(double* out, size_t count) {
  if (count < kParallelReadValues) return read_exact(out, count * 8);
  // A long run is read by the pool's threads, each a range of its own at
  // its offset: the first touch of the fresh pages (which the kernel fills
  // with zeros) and the copy from the page cache are spread over the cores.
  // The first failure in file order is the one reported, as a single read
  // would meet it first.
  std::mutex m;
  std::optional<std::pair<size_t, PyError>> failed;
  const uint64_t at = pos_;
  pool::for_range(count, kParallelReadPiece, [&](size_t b, size_t e) {
    auto r = read_exact_at(at + 8 * uint64_t{b}, out + b, (e - b) * 8);
    if (r.ok()) return;
    const std::lock_guard<std::mutex> lock(m);
    if (!failed || b < failed->first) failed.emplace(b, std::move(r).error());
  });
  if (failed) return std::move(failed->second);
  return seek(at + 8 * uint64_t{count});
}

Result<Ok> InFile::seek(uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    last_errno_ = EINVAL;
    return os_error(EINVAL);
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    last_errno_ = errno;
    return os_error(last_errno_);
  }
  pos_ = offset;
  return Ok{};
}

Result<Ok> InFile::read_exact_at(uint64_t offset, void* out, size_t n) const {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return os_error(EINVAL);
    const ssize_t r = ::pread(fd_, p, std::min<size_t>(n, size_t{1} << 30), static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) return short_read();
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return Ok{};
}

// ------------------------------------------------------------------ OutFile

namespace {

int open_write(const char* path, int extra_flags, mode_t mode) {
  int fd;
  do fd = ::open(path, O_WRONLY | O_CLOEXEC | extra_flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// A name for the temporary file: the target's directory, a dot, (a prefix
// of) the target's name and a unique suffix, short enough for any file
// system that holds the target.
std::string temp_name(const std::string& target, uint64_t salt) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > 180) base.resize(180);
  return fmt::format("{}.{}.{:016x}.tmp", dir, base, salt);
}

uint64_t next_salt() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t x = t ^ (static_cast<uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // splitmix64 finaliser, so consecutive names differ in every digit
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

}  // namespace

namespace {

// ---- freeing replaced files off the saving thread
//
// Renaming a new file over an old one drops the old file's last name; when
// nothing else holds it, the rename itself then frees the old file's pages
// and blocks, first waiting for any of its write-back still in flight. For a
// large file that costs about as much as writing the new one. So a save
// holds a large old file open across the rename and hands the descriptor to
// a thread of its own, whose close frees the file. The new file is in place
// (the rename has succeeded) before that happens, as it was before.
//
// A save that runs out of space first waits for the files still being freed
// and tries again, so deferring the release never makes a save fail that
// would have succeeded. In a child forked meanwhile, the copies of the
// descriptors still queued are closed, so the child never keeps a replaced
// file's storage alive.

// Replaced files smaller than this are freed by the rename itself.
constexpr off_t kReleaseLaterBytes = off_t{4} << 20;
// At most this many replaced files wait to be freed; a save that would add
// one more frees its own.
constexpr size_t kMaxWaiting = 8;

// A replaced file held open: the descriptor and what it names.
struct Held {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

class Releaser {
 public:
  static Releaser& get() {
    static Releaser* r = [] {
      current = new Releaser();  // lives as long as the process
      ::pthread_atfork(prepare, parent, child);
      return current;
    }();
    (void)r;
    return *current;
  }

  // Takes the file to close it later; false when the caller must close it
  // itself (too many waiting, or no thread to be had).
  bool take(const Held& h) {
    const std::lock_guard<std::mutex> lock(m_);
    if (waiting_.size() >= kMaxWaiting) return false;
    if (!started_) {
      // The thread starts with every signal blocked, so that signals meant
      // for the process reach the interpreter's threads.
      sigset_t all, before;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &before);
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
      }
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      if (!started_) return false;
    }
    waiting_.push_back(h);
    wake_.notify_one();
    return true;
  }

  // Waits until every file handed over so far has been freed; whether there
  // were any.
  bool drain() {
    std::unique_lock<std::mutex> lock(m_);
    if (waiting_.empty() && !closing_) return false;
    idle_.wait(lock, [this] { return waiting_.empty() && !closing_; });
    return true;
  }

 private:
  Releaser() = default;

  [[noreturn]] void run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      wake_.wait(lock, [this] { return !waiting_.empty(); });
      closing_ = waiting_.front();
      waiting_.pop_front();
      const int fd = closing_->fd;
      lock.unlock();
      ::close(fd);
      lock.lock();
      closing_.reset();
      if (waiting_.empty()) idle_.notify_all();
    }
  }

  // A fork happens with the queue held still. The child has no releasing
  // thread: it closes its copies of the waiting descriptors, and of the one
  // being closed if the fork came before its close (the same number naming
  // the same file), then starts afresh (the parent's lock and conditions
  // stay behind, unused, in its copy).
  static void prepare() { current->m_.lock(); }
  static void parent() { current->m_.unlock(); }
  static void child() {
    Releaser* old = current;
    for (const Held& h : old->waiting_) ::close(h.fd);
    if (old->closing_) {
      struct stat st;
      if (::fstat(old->closing_->fd, &st) == 0 && st.st_dev == old->closing_->dev && st.st_ino == old->closing_->ino)
        ::close(old->closing_->fd);
    }
    current = new Releaser();
  }

  static inline Releaser* current = nullptr;
  std::mutex m_;
  std::condition_variable wake_, idle_;
  std::deque<Held> waiting_;
  std::optional<Held> closing_;
  bool started_ = false;
};

// The file a rename over `path` would replace, held open when freeing it is
// worth taking off the saving thread (a large regular file that the rename
// would free: no other name); fd -1 otherwise.
Held hold_replaced(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < kReleaseLaterBytes) {
    ::close(fd);
    return {};
  }
  return Held{fd, st.st_dev, st.st_ino};
}

bool out_of_space(int e) { return e == ENOSPC || e == EDQUOT; }

// Writes every byte of the buffers, retrying interrupted and partial writes;
// out of space, it waits for replaced files still being freed and tries
// again once they are.
Result<Ok> write_all(int fd, iovec* iov, int count) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    const ssize_t w = ::writev(fd, iov, count);
    if (w < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (out_of_space(e) && Releaser::get().drain()) continue;
      return os_error(e);
    }
    if (w == 0) return os_error(EIO);
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      const size_t take = std::min(left, iov->iov_len);
      iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + take;
      iov->iov_len -= take;
      left -= take;
      if (iov->iov_len == 0) {
        ++iov;
        --count;
      }
    }
  }
  return Ok{};
}

Result<Ok> write_all(int fd, const void* p, size_t n) {
  iovec one{const_cast<void*>(p), n};
  return write_all(fd, &one, 1);
}

}  // namespace

Result<OutFile> OutFile::create(const std::string& path) {
  auto fail = [&](int e) {
    return PyError{ExceptionKind::OSError, fmt::format("Cannot create {}: {}", path, os_error_text(e))};
  };
  if (has_nul(path)) return PyError{ExceptionKind::OSError, fmt::format("Cannot create {}: {}", path, kNulInPath)};
  if (path.empty()) return fail(ENOENT);
  if (path.back() == '/') return fail(EISDIR);

  // A symbolic link is followed, so the file it names is replaced, not the link.
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    exists = true;
  } else if (errno != ENOENT) {
    return fail(errno);
  }

  OutFile f;
  f.buf_.reserve(IO_BUFFER_BYTES);
  if (exists && S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe cannot be replaced by renaming; write it in place.
    f.fd_ = open_write(target.c_str(), O_CREAT | O_TRUNC, 0666);
    if (f.fd_ < 0) return fail(errno);
    return f;
  }
  // The target must be writable, as it would be when truncated in place.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);

  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_name(target, next_salt());
    f.fd_ = open_write(temp.c_str(), O_CREAT | O_EXCL, 0666);
    if (f.fd_ >= 0) {
      f.temp_ = std::move(temp);
      break;
    }
    if (errno == EEXIST && attempt < 100) continue;
    const int e = errno;
    if (out_of_space(e) && Releaser::get().drain()) continue;
    // A writable file in a directory we may not add names to: write it in
    // place, as it always could be (without the protection of the rename).
    if (exists && (e == EACCES || e == EPERM)) {
      f.fd_ = open_write(target.c_str(), O_TRUNC, 0666);
      if (f.fd_ < 0) return fail(errno);
      return f;
    }
    return fail(e);
  }
  f.target_ = std::move(target);
  // A replaced file keeps its permission bits.
  if (exists) (void)::fchmod(f.fd_, st.st_mode & 07777);
  f.replaces_large_ = exists && st.st_nlink == 1 && st.st_size >= kReleaseLaterBytes;
  return f;
}

OutFile::OutFile(OutFile&& o) noexcept
    : fd_(o.fd_),
      target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      buf_(std::move(o.buf_)),
      replaces_large_(o.replaces_large_),
      committed_(o.committed_) {
  o.fd_ = -1;
  o.temp_.clear();
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Result<Ok> OutFile::flush() {
  if (buf_.empty()) return Ok{};
  auto r = write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  return r;
}

Result<Ok> OutFile::write(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (buf_.size() + n <= IO_BUFFER_BYTES) {
    buf_.insert(buf_.end(), p, p + n);
    return Ok{};
  }
  if (n >= IO_BUFFER_BYTES) {
    // A large block skips the buffer: written from where it lies, after
    // what the buffer holds, in the same call.
    iovec iov[2] = {{buf_.data(), buf_.size()}, {const_cast<unsigned char*>(p), n}};
    auto r = write_all(fd_, iov, 2);
    buf_.clear();
    return r;
  }
  ZTRY(flush());
  buf_.insert(buf_.end(), p, p + n);
  return Ok{};
}

Result<Ok> OutFile::write_f64s(std::span<const double> values) {
  // Little-endian host (checked above): the values' bytes are the file's bytes.
  return write(values.data(), values.size_bytes());
}

Result<Ok> OutFile::commit() {
  ZTRY(flush());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  if (!target_.empty()) {
    const Held replaced = replaces_large_ ? hold_replaced(target_) : Held{};
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int e = errno;
      if (replaced.fd >= 0) ::close(replaced.fd);
      return os_error(e);
    }
    if (replaced.fd >= 0 && !Releaser::get().take(replaced)) ::close(replaced.fd);
  }
  committed_ = true;
  return Ok{};
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ------------------------------------------------------------------ UTF-8

bool valid_utf8(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* end = p + n;
  while (p < end) {
    // ASCII runs eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += len;
  }
  return true;
}

}  // namespace zorva::array_io::detail
