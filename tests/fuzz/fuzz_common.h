// Shared pieces of the libFuzzer targets over the stateful cores.
//
// Every target reads its input as a few construction bytes (the target's
// kParamBytes) followed by a state blob. It builds a small core from the
// construction bytes, offers the blob to *_set_state twice (once as given, sized
// to the core's state size, and once with the core's own valid header written over
// its first bytes, so mutations of the payload get past the header check), and
// after each attempt drives the core through its normal operations. A refused blob
// must leave the core unchanged; an accepted one must round-trip through get_state.
//
// Each fuzz_<core>.cpp also defines kv_fuzz_seeds(), which the seed writer
// (seed_main.cpp, built beside each target) calls to write valid inputs: the
// construction bytes and a blob taken after some real operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/core/state_header.h"

namespace kvfuzz {

// Aborts with a message: the fuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Reads the input from the front; past the end every read gives zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  std::uint8_t u8() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return v;
  }
  const std::uint8_t* rest() const { return p_; }
  std::size_t left() const { return left_; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// The remaining input as a blob of exactly `size` bytes: truncated, or padded with zeros.
inline std::vector<std::uint8_t> sized_blob(const Input& in, std::size_t size) {
  std::vector<std::uint8_t> blob(size, 0);
  std::memcpy(blob.data(), in.rest(), in.left() < size ? in.left() : size);
  return blob;
}

// Deterministic test signal values in [-1, 1) from a seed.
inline float noise(std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return static_cast<float>(static_cast<std::int32_t>(seed)) * (1.0f / 2147483648.0f);
}

// Runs the protocol on one core. Ops supplies the core's own calls:
//   size(), get(buf), set(buf) -> int, exercise() (normal operation after set_state).
// Both blobs are tried: `raw` as given, then `raw` under the core's valid header.
template <class Ops>
void run_blob(Ops& ops, const std::vector<std::uint8_t>& raw) {
  const std::size_t size = ops.size();
  if (raw.size() != size) fail("blob not sized to the state");
  std::vector<std::uint8_t> before(size), after(size), again(size);
  std::vector<std::uint8_t> patched = raw;
  ops.get(before.data());
  if (size >= kv::kStateHeaderSize) std::memcpy(patched.data(), before.data(), kv::kStateHeaderSize);
  const std::vector<std::uint8_t>* blobs[] = {&raw, &patched};
  for (const std::vector<std::uint8_t>* blob : blobs) {
    ops.get(before.data());
    const int rc = ops.set(blob->data());
    ops.get(after.data());
    if (rc != 0) {
      if (after != before) fail("a refused blob changed the state");
    } else {
      // What an accepted blob turned into is itself accepted, unchanged.
      if (ops.set(after.data()) != 0) fail("the state just taken was refused");
      ops.get(again.data());
      if (again != after) fail("get_state after set_state of its own blob differs");
    }
    ops.exercise();
  }
}

// Seed writing: one file per valid input.
class SeedWriter {
 public:
  explicit SeedWriter(std::string dir) : dir_(std::move(dir)) {}
  void write(const std::vector<std::uint8_t>& params, const std::vector<std::uint8_t>& blob) {
    const std::string path = dir_ + "/seed_" + std::to_string(count_++);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      std::exit(1);
    }
    std::fwrite(params.data(), 1, params.size(), f);
    std::fwrite(blob.data(), 1, blob.size(), f);
    std::fclose(f);
  }
  int count() const { return count_; }

 private:
  std::string dir_;
  int count_ = 0;
};

// The usual target: a core made from the construction bytes by Make, the blob
// protocol run on it through Ops{core, seed}, the core destroyed by Destroy.
template <class Ops, auto Make, auto Destroy>
int test_one_input(const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
  Input in(data, size);
  auto* core = Make(in);
  if (!core) fail("create refused a valid description");
  Ops ops{core, seed};
  run_blob(ops, sized_blob(in, ops.size()));
  Destroy(core);
  return 0;
}

// The usual seed corpus: for each construction byte string and each number of
// rounds, the blob of a core exercised that many times (Ops{core, rounds}).
template <class Ops, auto Make, auto Destroy>
void write_seeds(SeedWriter& w, const std::vector<std::vector<std::uint8_t>>& params,
                 std::initializer_list<int> rounds) {
  for (const auto& p : params) {
    for (int r : rounds) {
      Input in(p.data(), p.size());
      auto* core = Make(in);
      if (!core) fail("a seed's construction bytes were refused");
      Ops ops{core, static_cast<std::uint32_t>(r)};
      for (int i = 0; i < r; ++i) ops.exercise();
      std::vector<std::uint8_t> blob(ops.size());
      ops.get(blob.data());
      if (ops.set(blob.data()) != 0) fail("a seed blob was refused");
      w.write(p, blob);
      Destroy(core);
    }
  }
}

}  // namespace kvfuzz

// Defined by each target: writes its seed corpus.
void kv_fuzz_seeds(kvfuzz::SeedWriter& w);
