// The wrapper's entry point. The order of a job's life lives here.
#include <cstdio>

int main() {
    fprintf(stderr, "wrapper: starting\n");
    return 0;
}
