// The threads of a run beside the calling one (threads.cc). Every such thread belongs to a
// ThreadGroup, held by the object whose work the threads do: the group stops and joins them
// in its destructor, so no thread outlives what it reads, and groups end in the reverse order
// of their start as the objects that hold them do. Nothing here knows about a run's files.

#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>

// The signals a group's threads run with blocked: every one that can be, but for those a
// fault in the thread itself raises. A signal meant for the process then reaches the thread
// that started the run, never a thread of the library's.
sigset_t blocked_in_threads();

// Threads started together for one job. Each runs `body(context, index)` with the signals of
// blocked_in_threads() blocked. stop() asks them to stop: stop_requested() turns true, and the wake
// function, when the group has one, is called to end their waits; each thread looks at its
// stop condition as often as its work allows. The destructor stops and joins them; join()
// alone waits for threads that end by themselves.
//
// A group is the last member of the object that holds it, or stopped and joined before that
// object lets go of anything its threads use: members go in the reverse order of their
// declaration, after the destructor's body.
class ThreadGroup {
 public:
  using Body = void (*)(void* context, int index);
  using Wake = void (*)(void* context);

  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Sets what stop() calls after setting the stop flag: it wakes the threads where they wait
  // (it takes their lock and notifies their condition, say). Call before start().
  void set_wake(Wake wake, void* context) {
    wake_ = wake;
    wake_context_ = context;
  }

  // Starts up to `count` threads of `body`, numbered from 0; stops at the first that cannot
  // be started (or when memory for them runs out). Returns how many run. Call once.
  int start(int count, Body body, void* context);

  // Asks the threads to stop; returns at once. Calling it again does nothing more.
  void stop();
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
  // The stop flag itself, for work that takes a cancellation flag.
  const std::atomic<bool>* stop_flag() const { return &stop_; }

  // Waits for every thread of the group to end. Calling it again does nothing.
  void join();

  int size() const { return count_; }

 private:
  struct Thread {
    ThreadGroup* group;
    int index;
    pthread_t handle;
  };
  static void* run_thread(void* argument);

  Thread* threads_ = nullptr;
  int count_ = 0;
  bool joined_ = false;
  Body body_ = nullptr;
  void* context_ = nullptr;
  Wake wake_ = nullptr;
  void* wake_context_ = nullptr;
  std::atomic<bool> stop_{false};
};
