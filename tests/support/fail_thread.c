/* Preloaded into vesk by tests: the program's pthread_create call number
 * VESK_TEST_FAIL_THREAD (counted from 1 in the whole process) fails with EAGAIN; every
 * other call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

/* ThreadSanitizer starts a thread of its own within the program's first pthread_create,
 * through this function: that first call is the runtime's, not the program's. */
static int runtime_calls(void)
{
    return dlsym(RTLD_DEFAULT, "__tsan_init") ? 1 : 0;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg)
{
    static atomic_int calls;
    const char *fail = getenv("VESK_TEST_FAIL_THREAD");
    int n = atomic_fetch_add(&calls, 1) + 1 - runtime_calls();
    if (fail && atoi(fail) == n)
        return EAGAIN;
    create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    return real ? real(thread, attr, start, arg) : EAGAIN;
}
