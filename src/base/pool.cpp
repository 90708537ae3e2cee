// Workers on pthreads, started when first wanted, each taking tasks of one call at a time.
#include "base/pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

const int kMaxWorkers = 255;

// One call's tasks. Its fields are read and written under g_lock; the
// record lives on the caller's stack until its last worker has left it.
struct Job {
  PoolTask task;
  void* context;
  unsigned count;
  unsigned next;     // the next task to hand out
  int workers;       // workers still on the job
  pthread_cond_t done;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
int g_threads = -1;   // -1: the default, not resolved yet
int g_started = 0;    // workers alive
int g_idle = 0;       // of them, waiting for a job
Job* g_queue[kMaxWorkers];  // jobs handed to idle workers, one entry a worker
int g_queued = 0;
bool g_fork_handler = false;

int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Under g_lock.
int threads_locked() {
  if (g_threads < 0) {
    int n = processors();
    g_threads = n < 4 ? n : 4;
  }
  return g_threads;
}

// Takes the next task of the job, under g_lock; false when none is left.
bool take_task(Job* job, unsigned* index) {
  if (job->next >= job->count) return false;
  *index = job->next++;
  return true;
}

void run_tasks(Job* job) {
  for (;;) {
    pthread_mutex_lock(&g_lock);
    unsigned index = 0;
    bool more = take_task(job, &index);
    pthread_mutex_unlock(&g_lock);
    if (!more) return;
    job->task(job->context, index);
  }
}

extern "C" void* worker_main(void*) {
  pthread_mutex_lock(&g_lock);
  for (;;) {
    while (g_queued == 0) pthread_cond_wait(&g_wake, &g_lock);
    Job* job = g_queue[--g_queued];
    pthread_mutex_unlock(&g_lock);
    run_tasks(job);
    pthread_mutex_lock(&g_lock);
    if (--job->workers == 0) pthread_cond_signal(&job->done);
    ++g_idle;
  }
  return NULL;
}

// A forked child has none of the parent's workers.
extern "C" void forget_workers_in_child() {
  pthread_mutex_t fresh_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t fresh_wake = PTHREAD_COND_INITIALIZER;
  g_lock = fresh_lock;
  g_wake = fresh_wake;
  g_started = 0;
  g_idle = 0;
  g_queued = 0;
}

// Starts workers until `wanted` are alive, under g_lock; stops at the first
// that cannot be started.
void start_workers(int wanted) {
  if (!g_fork_handler) {
    if (pthread_atfork(NULL, NULL, forget_workers_in_child) != 0) return;
    g_fork_handler = true;
  }
  while (g_started < wanted && g_started < kMaxWorkers) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, size_t(256) << 10);
    pthread_t thread;
    int failed = pthread_create(&thread, &attr, worker_main, NULL);
    pthread_attr_destroy(&attr);
    if (failed != 0) return;
    ++g_started;
    ++g_idle;
  }
}

}  // namespace

void pool_set_threads(int threads) {
  pthread_mutex_lock(&g_lock);
  int n = threads <= 0 ? processors() : threads;
  g_threads = n > kMaxWorkers + 1 ? kMaxWorkers + 1 : n;
  pthread_mutex_unlock(&g_lock);
}

int pool_threads() {
  pthread_mutex_lock(&g_lock);
  int n = threads_locked();
  pthread_mutex_unlock(&g_lock);
  return n;
}

int pool_processors() { return processors(); }

void pool_run(unsigned count, PoolTask task, void* context) {
  Job job;
  job.task = task;
  job.context = context;
  job.count = count;
  job.next = 0;
  job.workers = 0;
  int helpers = 0;
  if (count > 1) {
    pthread_mutex_lock(&g_lock);
    int wanted = threads_locked() - 1;
    if (static_cast<unsigned>(wanted) > count - 1) wanted = static_cast<int>(count - 1);
    if (wanted > 0 && g_started < wanted) start_workers(wanted);
    helpers = wanted < g_idle ? wanted : g_idle;
    if (helpers > 0 && pthread_cond_init(&job.done, NULL) != 0) helpers = 0;
    if (helpers > 0) {
      g_idle -= helpers;
      job.workers = helpers;
      for (int i = 0; i < helpers; ++i) g_queue[g_queued++] = &job;
      pthread_cond_broadcast(&g_wake);
    }
    pthread_mutex_unlock(&g_lock);
  }
  run_tasks(&job);
  if (helpers > 0) {
    pthread_mutex_lock(&g_lock);
    while (job.workers > 0) pthread_cond_wait(&job.done, &g_lock);
    pthread_mutex_unlock(&g_lock);
    pthread_cond_destroy(&job.done);
  }
}
