// A task program that burns CPU time: "burn SECONDS" computes until the
// process has used SECONDS of CPU time, then ends with status 0.
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    volatile unsigned long x = 0;
    struct timespec ts;
    do {
        for (int i = 0; i < 100000; i++) x = x + 1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    } while (ts.tv_sec + ts.tv_nsec / 1e9 < seconds);
    return 0;
}
