#pragma once

// Locks the thread-safety analysis knows: Mutex and SharedMutex, and the
// scoped holders MutexLock, SharedLock and UniqueLock. They cost what the
// standard ones cost; the annotations let clang check, at compile time, that
// data marked FN_GUARDED_BY is touched only with its lock held.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "fnrt/base/thread_annotations.h"

namespace fnrt::base {

class FN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() FN_ACQUIRE() { mu_.lock(); }
  void unlock() FN_RELEASE() { mu_.unlock(); }
  bool try_lock() FN_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this lock where it cannot see
  // it taken (a callback run under it).
  void AssertHeld() const FN_ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

class FN_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() FN_ACQUIRE() { mu_.lock(); }
  void unlock() FN_RELEASE() { mu_.unlock(); }
  void lock_shared() FN_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() FN_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class FN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) FN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() FN_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex for its scope, exclusively or shared.
class FN_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) FN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() FN_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class FN_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) FN_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() FN_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a Mutex for its scope, and can let it go and take it again, and
// wait on a condition variable with it.
class FN_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) FN_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() FN_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() FN_ACQUIRE() { lock_.lock(); }
  void unlock() FN_RELEASE() { lock_.unlock(); }

  // Waits on `cv` until `done()` holds; the lock is held whenever done runs.
  template <class Done>
  void Wait(std::condition_variable& cv, Done done) {
    cv.wait(lock_, done);
  }
  template <class Deadline, class Done>
  bool WaitUntil(std::condition_variable& cv, Deadline deadline, Done done) {
    return cv.wait_until(lock_, deadline, done);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace fnrt::base
