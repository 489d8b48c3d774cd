// A mutex and a lock that clang's thread-safety analysis knows (-Wthread-safety): the fields a
// mutex guards say so (KIV_GUARDED_BY), and the analysis checks that every access holds it.
// Other compilers see plain std::mutex and std::condition_variable.

#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KIV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KIV_THREAD_ATTRIBUTE(x)
#endif

#define KIV_CAPABILITY(x) KIV_THREAD_ATTRIBUTE(capability(x))
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ATTRIBUTE(scoped_lockable)
#define KIV_GUARDED_BY(x) KIV_THREAD_ATTRIBUTE(guarded_by(x))
#define KIV_PT_GUARDED_BY(x) KIV_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define KIV_REQUIRES(...) KIV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define KIV_ACQUIRE(...) KIV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

class KIV_CAPABILITY("mutex") Mutex {
 public:
  void lock() KIV_ACQUIRE() { mutex_.lock(); }
  void unlock() KIV_RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for its scope. wait() lets go of it while it waits on `condition`, as a
// condition variable does, and holds it again when it returns; a caller waits in a loop over
// its condition, which the analysis then sees under the lock.
class KIV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KIV_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() KIV_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  // Lets go of the mutex for a while, and holds it again.
  void unlock() KIV_RELEASE() { lock_.unlock(); }
  void lock() KIV_ACQUIRE() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};
