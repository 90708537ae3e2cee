// The module's worker threads: work split into tasks, run on the calling thread and on idle workers.
#ifndef BRIMSEL_POOL_H
#define BRIMSEL_POOL_H

// Sets how many threads one call may use, the caller's own included: 0 for
// one per processor the process may run on, 1 for the caller alone. The
// default is the smaller of 4 and that count.
void pool_set_threads(int threads);
// The number set (0 resolved to the processor count).
int pool_threads();
// The processors the process may run on (at least 1).
int pool_processors();

typedef void (*PoolTask)(void* context, unsigned index);

// Runs task(context, i) once for every i in [0, count), on the calling
// thread and on as many workers as are idle right now, up to pool_threads()
// in all, and returns when every task has run. Workers busy with other calls
// are not waited for, so calls on many threads at once never use more
// workers than there are; a worker that cannot be started only means fewer.
// Tasks must not call pool_run.
void pool_run(unsigned count, PoolTask task, void* context);

#endif
