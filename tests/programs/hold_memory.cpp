// A task program that holds memory: "hold_memory MB SECONDS" allocates MB
// mebibytes, touches every page (so they are resident), sleeps SECONDS and
// ends with status 0.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? (size_t)atol(argv[1]) : 100;
    double seconds = argc > 2 ? atof(argv[2]) : 1.0;
    char* buf = static_cast<char*>(malloc(mb << 20));
    if (!buf) return 1;
    memset(buf, 1, mb << 20);
    usleep((useconds_t)(seconds * 1e6));
    volatile char keep = buf[(mb << 20) - 1];
    (void)keep;
    free(buf);
    return 0;
}
