/*
 * Implements the sample ring in two forms that share one struct and one set of operations:
 * make_mapped backs it with a shared-memory object mapped twice back to back, and make_copying
 * with one aligned buffer plus a scratch frame. create picks a power-of-two capacity and retries
 * larger ones through whichever maker it is given, and ring_create tries the mapped maker before
 * the copying one. Writes and peeks branch on section, which holds the descriptor for a mapped
 * ring and -1 otherwise. Positions only grow; a slot is found by masking a position, and the
 * difference of the two positions is the waiting count.
 */
#include "spectral/core/ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "common/core/aligned.h"
#include "common/core/guard.h"

struct ring_t {
  cf32_t* base = nullptr;
  // Selects slots. For the mapped ring it is m - 1, where m can exceed capacity when one page
  // holds more than capacity samples; for the copying ring it is capacity - 1.
  std::uint64_t mask = 0;
  std::uint64_t capacity = 0;
  int section = -1;  // the shared-memory object; -1 for the copying ring
  std::size_t map_bytes = 0;
  kv::AlignedBuf<cf32_t> storage, frame;  // copying ring only
  alignas(64) std::uint64_t write_pos = 0;
  alignas(64) std::uint64_t read_pos = 0;
  alignas(64) std::atomic<std::uint64_t> dropped{0};
};

namespace {

constexpr std::uint64_t kMinCapacity = 512;
constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 28;

std::size_t granularity() {
  // Page size, with 4096 used when sysconf reports failure; each view must start on a page
  // boundary.
  long g = sysconf(_SC_PAGESIZE);
  return g > 0 ? static_cast<std::size_t>(g) : 4096;
}

// The storage of `bytes` mapped twice: a reservation of 2 bytes of address space
// is made first and both views are mapped over it with fixed placement, so no
// other thread can take the range in between. Null on any failure.
cf32_t* map_twice(int fd, std::size_t bytes) {
  void* start = mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (start == MAP_FAILED) return nullptr;
  auto* p = static_cast<unsigned char*>(start);
  if (mmap(p, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED ||
      mmap(p + bytes, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
    munmap(start, 2 * bytes);
    return nullptr;
  }
  return static_cast<cf32_t*>(start);
}

ring_t* make_mapped(std::uint64_t k) {
  std::uint64_t m = k;
  const std::size_t g = granularity();
  while (m * sizeof(cf32_t) < g) m *= 2;
  const std::size_t bytes = m * sizeof(cf32_t);
  int fd = memfd_create("korvana-ring", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return nullptr;
  }
  cf32_t* base = map_twice(fd, bytes);
  if (!base) {
    close(fd);
    return nullptr;
  }
  // Uses nothrow so a failed allocation returns null, and the mapping and descriptor are undone in
  // reverse order.
  ring_t* r = new (std::nothrow) ring_t;
  if (!r) {
    munmap(base, 2 * bytes);
    close(fd);
    return nullptr;
  }
  r->base = base;
  r->mask = m - 1;
  r->capacity = k;
  r->section = fd;
  r->map_bytes = bytes;
  return r;
}

ring_t* make_copying(std::uint64_t k) {
  return kv::guard<ring_t*>(nullptr, [&]() -> ring_t* {
    auto* r = new ring_t;
    // A failed buffer allocation deletes the half-built ring before rethrowing into kv::guard,
    // whose first argument is nullptr.
    try {
      r->storage = kv::AlignedBuf<cf32_t>(k);
      r->frame = kv::AlignedBuf<cf32_t>(k);
    } catch (...) {
      delete r;
      throw;
    }
    r->base = r->storage.data();
    r->mask = k - 1;
    r->capacity = k;
    return r;
  });
}

template <class Make>
ring_t* create(std::uint64_t min_capacity, Make make) {
  std::uint64_t k = kMinCapacity;
  while (k < min_capacity && k <= kMaxCapacity) k *= 2;
  for (; k <= kMaxCapacity; k *= 2)
    if (ring_t* r = make(k)) return r;
  return nullptr;
}

}  // namespace

// Where no capacity can be mapped twice (no shared-memory objects, no address space
// for the views), the copying ring serves instead.
ring_t* ring_create(std::uint64_t min_capacity) {
  if (ring_t* r = create(min_capacity, make_mapped)) return r;
  return create(min_capacity, make_copying);
}

ring_t* ring_create_copying(std::uint64_t min_capacity) {
  return create(min_capacity, make_copying);
}

void ring_destroy(ring_t* r) {
  if (!r) return;
  // Only a mapped ring owns a mapping and a descriptor, and both views go in one munmap. The
  // buffers of a copying ring are freed by delete.
  if (r->section >= 0) {
    munmap(r->base, 2 * r->map_bytes);
    close(r->section);
  }
  delete r;
}

std::uint64_t ring_capacity(const ring_t* r) { return r->capacity; }
bool ring_double_mapped(const ring_t* r) { return r->section >= 0; }

std::uint64_t ring_write(ring_t* r, const cf32_t* src, std::uint64_t count) {
  const std::uint64_t waiting = r->write_pos - r->read_pos;
  // Because waiting never exceeds capacity, capacity - waiting cannot wrap. A refused write adds
  // the whole count to dropped, not just the part that would not fit.
  if (count > r->capacity || count > r->capacity - waiting) {
    r->dropped.fetch_add(count, std::memory_order_relaxed);
    return 0;
  }
  // A zero count passes the space test and leaves positions and storage untouched.
  if (count == 0) return 0;
  const std::uint64_t at = r->write_pos & r->mask;
  if (r->section >= 0) {
    // Bytes that run past the end of the first view land in the second, which is the start of the
    // same storage, so one copy suffices.
    std::memcpy(r->base + at, src, count * sizeof(cf32_t));
  } else {
    // Splits the copy at the end of storage. With capacity 512, at 500 and count 20, 12 samples go
    // to the end and 8 to the start; when nothing wraps, the second copy moves zero bytes.
    const std::uint64_t first = count < r->capacity - at ? count : r->capacity - at;
    std::memcpy(r->base + at, src, first * sizeof(cf32_t));
    std::memcpy(r->base, src + first, (count - first) * sizeof(cf32_t));
  }
  r->write_pos += count;
  return count;
}

std::uint64_t ring_readable(const ring_t* r) { return r->write_pos - r->read_pos; }

const cf32_t* ring_peek(ring_t* r, std::uint64_t count) {
  const std::uint64_t at = r->read_pos & r->mask;
  const std::uint64_t waiting = r->write_pos - r->read_pos;
  // Clamps to the waiting count, so a peek never reads past what was written.
  if (count > waiting) count = waiting;
  // The mapped ring is always contiguous here; the copying ring is contiguous only when the run
  // ends by the storage end.
  if (r->section >= 0 || at + count <= r->capacity) return r->base + at;
  const std::uint64_t first = r->capacity - at;
  // Uses the same split as ring_write, but into frame, which holds capacity samples and so fits
  // any clamped count.
  std::memcpy(r->frame.data(), r->base + at, first * sizeof(cf32_t));
  std::memcpy(r->frame.data() + first, r->base, (count - first) * sizeof(cf32_t));
  return r->frame.data();
}

void ring_consume(ring_t* r, std::uint64_t count) {
  if (count <= r->write_pos - r->read_pos) r->read_pos += count;
}

void ring_reset(ring_t* r) {
  r->write_pos = 0;
  r->read_pos = 0;
}

std::uint64_t ring_dropped(const ring_t* r) { return r->dropped.load(std::memory_order_relaxed); }
