/* A thread opens the device over and over, so that the trace is mostly in
 * the middle of a line, while the main thread forks children that each open
 * it once: every child must finish, whatever the trace was doing when it was
 * made. Exits 0 when all did, 1 naming the first that hung.
 * Usage: trace_forks DEVICE */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *device;
static volatile int stop;

static void *openAgain(void *unused)
{
    (void)unused;
    while (!stop) {
        const int fd = open(device, O_RDWR);
        if (fd >= 0)
            close(fd);
    }
    return NULL;
}

/* The child's status, or -1 when it has not ended within five seconds. */
static int waitFor(pid_t child)
{
    const struct timespec tick = {0, 1000000};
    for (int ms = 0; ms < 5000; ++ms) {
        int status;
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        nanosleep(&tick, NULL);
    }
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return -1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    device = argv[1];
    pthread_t thread;
    if (pthread_create(&thread, NULL, openAgain, NULL) != 0)
        return 2;
    int hung = 0;
    for (int i = 0; i < 100 && !hung; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(device, O_RDWR);
            _exit(fd >= 0 ? close(fd) != 0 : 0);
        }
        if (child < 0 || waitFor(child) != 0) {
            printf("child %d of 100 hung or failed\n", i + 1);
            hung = 1;
        }
    }
    stop = 1;
    pthread_join(thread, NULL);
    return hung;
}
