// A record owned by another core record (an engine inside an estimator, a plan
// inside an engine): a unique_ptr whose deleter is the owned family's destroy
// function, so no record writes its own deleter struct.
#pragma once

#include <memory>

namespace kv {

template <auto Destroy>
struct destroy_with {
  template <class T>
  void operator()(T* p) const noexcept {
    Destroy(p);
  }
};

template <class T, auto Destroy>
using owned = std::unique_ptr<T, destroy_with<Destroy>>;

}  // namespace kv
