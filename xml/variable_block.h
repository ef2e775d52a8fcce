// Storage that keeps several attributes side by side under one reference count.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "xml/xml.h"

namespace XML3 {

// Attributes made here share one allocation. A handle to any of them is an aliasing
// shared_ptr to the block, so each handle keeps its attribute alive on its own (and, at most,
// the rest of the block).
class VariableBlock {
 public:
  explicit VariableBlock(size_t capacity) : capacity_(capacity), first_(Alloc().allocate(capacity)) {}
  ~VariableBlock() {
    std::destroy_n(first_, used_);
    Alloc().deallocate(first_, capacity_);
  }
  VariableBlock(const VariableBlock&) = delete;
  VariableBlock& operator=(const VariableBlock&) = delete;

  size_t capacity() const { return capacity_; }
  size_t room() const { return capacity_ - used_; }
  // Constructs the next attribute; room() must not be 0.
  template <typename... Args>
  XMLVariable* Make(Args&&... args) {
    XMLVariable* slot = first_ + used_;
    new (slot) XMLVariable(std::forward<Args>(args)...);
    ++used_;
    return slot;
  }

 private:
  using Alloc = std::allocator<XMLVariable>;
  const size_t capacity_;
  size_t used_ = 0;
  XMLVariable* const first_;  // array storage, as in a vector
};

}  // namespace XML3
