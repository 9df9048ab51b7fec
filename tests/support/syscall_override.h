// Replacing one entry of the system-call table for the length of a scope.
//
//   testsupport::SyscallOverride fail(g_sys.pwrite, FaultyPwrite);
//
// puts FaultyPwrite into the entry and gives the entry back the value it
// held before when the object goes out of scope, so overrides nest and a
// test never leaves a replaced entry behind for the next one.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/syscall.h"

namespace testsupport {

template <typename Fn>
class SyscallOverride {
 public:
  // The replacement may be a lambda without captures.
  SyscallOverride(Fn*& entry, std::type_identity_t<Fn>* replacement) : entry_(entry), saved_(std::exchange(entry, replacement)) {}
  ~SyscallOverride() { entry_ = saved_; }
  SyscallOverride(const SyscallOverride&) = delete;
  SyscallOverride& operator=(const SyscallOverride&) = delete;

  // The value the entry held before: the call a wrapper passes through to.
  Fn* saved() const { return saved_; }

 private:
  Fn*& entry_;
  Fn* saved_;
};

}  // namespace testsupport
