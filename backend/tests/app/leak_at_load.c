/* Preloaded into the program by its leak check's test: a block that nothing
   points to once the thread that made it has ended. */
#include <pthread.h>
#include <stdlib.h>

static void* leak(void* unused) {
    void* volatile block = malloc(4096); /* volatile: made though never used */
    (void)block;
    (void)unused;
    return NULL;
}

__attribute__((constructor)) static void leak_at_load(void) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, leak, NULL) == 0) pthread_join(thread, NULL);
}
