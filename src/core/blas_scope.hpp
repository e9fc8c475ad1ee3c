// Every call into OpenBLAS (its BLAS through CBLAS, its LAPACK through
// LAPACKE) runs inside a LibraryCall scope. Plain C++: no Python and no BLAS
// header here.
//
// The library's thread count is one setting for the whole process. A scope
// says which it wants: the worker pool's count (LAPACK's larger
// decompositions, whose routines split their work themselves, see
// decomposition_threads below) or one thread (smaller ones, and matrix
// products, which this library splits over the worker pool itself, see gemm
// below). Scopes that want different counts never overlap: one that needs
// the other count waits until the scopes using the current count have
// ended, then changes it, and scopes of the current count that arrive
// meanwhile wait behind it. A scope opened inside another on the same
// thread never waits and keeps the count in force. So a thread inside a
// scope must not wait for work of the worker pool that opens scopes of its
// own.
//
// The scopes also count the calls in flight, so that the process can end, or
// fork, while other threads are inside the library:
//
// - At exit, OpenBLAS's own exit handler (a destructor of the shared library)
//   joins its worker threads and releases its buffers. A call still running
//   on another thread then (a daemon Python thread, which the interpreter's
//   exit does not wait for) keeps a worker from ever finishing, or reads a
//   buffer that was released: the exit hangs or crashes. A handler of ours,
//   which the C library runs before any shared library's destructors, stops
//   new calls from starting (their threads wait for the process to end) and
//   waits for the calls in flight to finish. Calls made later by the thread
//   that runs the exit handlers still go through.
// - Around fork(), OpenBLAS's fork handler joins its workers in the same way,
//   so calls are held back until the fork is done and those in flight are
//   waited for before it. A child starts with no call in flight.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zorva::blas {

class LibraryCall {
 public:
  // The library's thread count inside the scope.
  enum class Threads : uint8_t { Pool, One };
  explicit LibraryCall(Threads threads = Threads::Pool) noexcept;
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
  // The thread count the library runs with inside this scope.
  int threads() const noexcept { return threads_; }

 private:
  int threads_;
};

// The library's thread count in a scope that wants the pool's: the worker
// pool's, at least 1 (1 in a child forked from a process that used the
// threads of an OpenMP build of the library).
int library_threads() noexcept;

// The number of calls in flight (for the tests).
unsigned long library_calls_in_flight() noexcept;

// The thread count for a decomposition (LU, Cholesky, QR, the symmetric
// eigensolver, the SVD) of an m x n matrix: the pool's from m · n · min(m, n)
// of kThreadedDecomposition on (a square matrix of order 640), one below.
// A decomposition is a sequence of panel steps, each waiting for the one
// before; below that size the library's threads spend longer handing the
// steps over than computing them, several times the single-thread time on
// eight threads, and a thread held up by another thread pool of the process
// (NumPy's OpenBLAS keeps its workers spinning for a while after each call)
// holds up every step.
inline constexpr double kThreadedDecomposition = 640.0 * 640.0 * 640.0;
LibraryCall::Threads decomposition_threads(uint64_t m, uint64_t n) noexcept;
// The thread count for the library's products and triangular solves within
// the decompositions (C of m x n with inner length k, or n x n triangular
// factors applied to k columns): the pool's from kThreadedSolve
// multiply-adds on, which share without steps to wait for.
inline constexpr double kThreadedSolve = double(uint64_t{1} << 22);
LibraryCall::Threads solve_threads(uint64_t m, uint64_t n, uint64_t k) noexcept;

// Products of at most this many multiply-adds are one call of the library
// on the calling thread (gemm below): splitting them gains less than it
// costs.
inline constexpr uint64_t kOneCallProduct = uint64_t{1} << 20;
// Products of at most this many multiply-adds are cut into tiles that run
// on the worker pool; larger ones run on the library's own threads.
inline constexpr uint64_t kTiledProduct = uint64_t{1} << 27;

// C = op(A) op(B) for an m x k op(A) and a k x n op(B), written to row-major
// C (row stride n). A is read row-major with row stride lda, or, when
// a_trans, op(A) is the transpose of the row-major k x m matrix there (row
// stride lda); B likewise with ldb. Every size and stride must fit the
// library's int, and m, n, k be at least 1.
//
// Up to kTiledProduct multiply-adds, the product is cut into tiles of C
// that depend on m, n and k alone, each computed by one call of the library
// on one thread; the tiles run on the worker pool when there are several.
// Those products' bits therefore never depend on the thread count, as they
// would on the library's own threads, which cut a product by their count.
// Larger products are one call on the library's threads, which share the
// packed operands. Called inside a scope, the tiles run on the calling
// thread with the library's count in force.
void gemm(bool a_trans, bool b_trans, size_t m, size_t n, size_t k, const double* a, size_t lda, const double* b,
          size_t ldb, double* c);

}  // namespace zorva::blas
