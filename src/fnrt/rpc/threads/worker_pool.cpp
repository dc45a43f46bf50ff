/*
 * Runs jobs on detached threads that are reused while work keeps coming. Submit gives a job to an
 * idle worker or starts a thread for it; in RunWorker that thread then takes backlog jobs first
 * and otherwise waits on its own condition variable for a job, retirement or shutdown. One mutex
 * guards the idle list, the backlog and the counts. Detached threads cannot be joined, so the
 * destructor waits for live_ to reach zero instead.
 */
#include "fnrt/rpc/threads/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace fnrt::rpc {

struct WorkerPool::Worker {
  WorkerPool* pool;
  std::shared_ptr<PoolJob> job;  // handed over under the pool's lock
  std::condition_variable wake;
};

WorkerPool::WorkerPool(ThreadStart thread_start, std::chrono::milliseconds idle_retirement,
                       std::size_t stack_bytes)
    : thread_start_(thread_start), idle_retirement_(idle_retirement), stack_bytes_(stack_bytes) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) w->wake.notify_one();
  all_exited_.wait(lock, [&] { return live_ == 0; });
}

void WorkerPool::Submit(std::shared_ptr<PoolJob> job) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The worker leaves the idle list under the same lock that sets its job, so no second Submit
      // can pick it, and a worker whose wait times out just now still finds the job.
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->wake.notify_one();
      return;
    }
    // Counted before the thread exists, so that live_ already covers a worker that is still
    // starting.
    ++live_;
    ++started_;
  }
  // StartWorker copies the pointer into the worker, so after a failure the job is still here to be
  // queued.
  if (StartWorker(job)) return;
  std::lock_guard lock(mu_);
  --live_;
  backlog_.push_back(std::move(job));
  if (live_ == 0) all_exited_.notify_all();
}

bool WorkerPool::StartWorker(const std::shared_ptr<PoolJob>& job) {
  auto* worker = new Worker{this, job, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete worker;
    return false;
  }
  pthread_attr_setstacksize(&attr, stack_bytes_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &WorkerPool::WorkerMain, worker);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete worker;
    return false;
  }
  return true;
}

void* WorkerPool::WorkerMain(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  if (worker->pool->thread_start_) worker->pool->thread_start_();
  worker->pool->RunWorker(*worker);
  delete worker;
  return nullptr;
}

// noexcept: an exception escaping a job is a fault that ends the process.
void WorkerPool::RunWorker(Worker& worker) {
  std::shared_ptr<PoolJob> job = std::move(worker.job);
  std::unique_lock lock(mu_, std::defer_lock);
  [&]() noexcept {
    for (;;) {
      job->Run();
      // Let go before locking: if this was the last holder, the job's destructor runs without mu_
      // held.
      job.reset();
      lock.lock();
      if (!backlog_.empty()) {
        job = std::move(backlog_.front());
        backlog_.pop_front();
        lock.unlock();
        continue;
      }
      // Tested after the backlog, so queued jobs still run during shutdown.
      if (stopping_) break;
      idle_.push_back(&worker);
      worker.wake.wait_for(lock, idle_retirement_, [&] { return worker.job != nullptr || stopping_; });
      if (worker.job) {  // Submit has already taken us off the idle list
        job = std::move(worker.job);
        lock.unlock();
        continue;
      }
      // Without a job the worker is still listed, and WorkerMain deletes it soon after; leaving
      // the entry would give a later Submit a dangling pointer.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &worker));
      break;
    }
  }();
  // Still holding the lock. After it is released the pool may be destroyed,
  // so nothing of it is touched again.
  if (--live_ == 0) all_exited_.notify_all();
  lock.unlock();
}

std::size_t WorkerPool::threads_started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::size_t WorkerPool::live_threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::size_t WorkerPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace fnrt::rpc
