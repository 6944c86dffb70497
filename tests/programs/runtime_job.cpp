// A job that uses the runtime the way the wrapper does: driver options, then
// it runs for the given number of seconds and ends through zelta_finish.
//   runtime_job [seconds [finish_status]]
#include <cstdlib>

#include "lib/util.h"
#include "runtime/zelta_api.h"

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 0;
    int status = argc > 2 ? atoi(argv[2]) : 0;
    ZELTA_OPTIONS options = {};
    options.is_main_program = 1;
    options.watch_heartbeat = 1;
    options.take_control_msgs = 1;
    zelta_init_options(&options);
    zelta_sleep(seconds);
    zelta_finish(status);
}
