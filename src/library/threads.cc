// Thread groups. Threads start with the signals blocked: a new thread takes the mask of the one
// that creates it, so the mask is set for the creation and put back after.

#include "threads.h"

#include <new>

sigset_t blocked_in_threads() {
  sigset_t set;
  sigfillset(&set);
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, sig);
  return set;
}

ThreadGroup::~ThreadGroup() {
  stop();
  join();
  delete[] threads_;
}

void* ThreadGroup::run_thread(void* argument) {
  const Thread* thread = static_cast<const Thread*>(argument);
  thread->group->body_(thread->group->context_, thread->index);
  return nullptr;
}

int ThreadGroup::start(int count, Body body, void* context) {
  if (count <= 0 || threads_ != nullptr) return count_;
  threads_ = new (std::nothrow) Thread[static_cast<std::size_t>(count)];
  if (threads_ == nullptr) return 0;
  body_ = body;
  context_ = context;
  const sigset_t set = blocked_in_threads();
  sigset_t before;
  (void)pthread_sigmask(SIG_BLOCK, &set, &before);
  while (count_ < count) {
    Thread& thread = threads_[count_];
    thread.group = this;
    thread.index = count_;
    if (pthread_create(&thread.handle, nullptr, run_thread, &thread) != 0) break;
    ++count_;
  }
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return count_;
}

void ThreadGroup::stop() {
  if (stop_.exchange(true, std::memory_order_acq_rel)) return;
  if (wake_ != nullptr) wake_(wake_context_);
}

void ThreadGroup::join() {
  if (joined_) return;
  joined_ = true;
  for (int i = 0; i < count_; ++i) (void)pthread_join(threads_[i].handle, nullptr);
}
