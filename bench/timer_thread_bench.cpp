// CPU cost of the runtime's timer thread while the job only waits: the
// runtime runs with the wrapper's options on a memory-mapped block, a client
// thread posts a heartbeat every second, and the worker thread sleeps. Beside
// it, the floor: a bare thread that only sleeps 0.1 s in a loop. Then the time
// from posting a suspend (or resume) request to zelta_get_status showing it,
// over 20 requests each.
//   timer_thread_bench [seconds]   (default 60)
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/util.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"
#include "runtime/zelta_api.h"

static double thread_cpu(pthread_t t) {
    clockid_t cid;
    struct timespec ts;
    if (pthread_getcpuclockid(t, &cid) || clock_gettime(cid, &ts)) return -1;
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void block_sigalrm() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 60;
    char dir[] = "/tmp/zelta-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    FILE* f = fopen("init_data.xml", "w");
    fprintf(f, "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n");
    fclose(f);
    f = fopen("zelta_mmap_file", "w");
    if (ftruncate(fileno(f), 8192) != 0) return 1;
    fclose(f);

    ZELTA_OPTIONS o = {};
    o.is_main_program = 1;
    o.watch_heartbeat = 1;
    o.take_control_msgs = 1;
    zelta_init_options(&o);
    if (zelta_is_standalone()) return 1;

    std::atomic<bool> stop{false};
    std::thread client([&] {
        block_sigalrm();
        while (!stop) {
            zelta_runtime::state.app_client_shm->shm->heartbeat.send_msg("<heartbeat/>");
            zelta_sleep(1.0);
        }
    });
    pthread_t floor_handle;
    std::thread floor([&] {
        block_sigalrm();
        while (!stop) zelta_sleep(0.1);
    });
    floor_handle = floor.native_handle();

    double t0 = dtime();
    double timer0 = zelta_runtime::timer_thread_cpu_time();
    double floor0 = thread_cpu(floor_handle);
    zelta_sleep(seconds);
    double wall = dtime() - t0;
    double timer = zelta_runtime::timer_thread_cpu_time() - timer0;
    double bare = thread_cpu(floor_handle) - floor0;
    double process = zelta_runtime::process_cpu_time();

    // Request latency, measured on the worker thread as the driver sees it.
    std::vector<double> lat[2];
    for (int i = 0; i < 40; i++) {
        bool suspend = i % 2 == 0;
        zelta_sleep(0.01 * (i % 7));  // land at different points of the tick
        double t = dtime();
        while (!zelta_runtime::state.app_client_shm->shm->control_request.send_msg(
            suspend ? "<suspend/>" : "<resume/>")) {
            usleep(100);
        }
        ZELTA_STATUS st;
        do {
            usleep(100);
            zelta_get_status(&st);
        } while (st.suspended != (suspend ? 1 : 0));
        lat[suspend ? 0 : 1].push_back(dtime() - t);
    }
    stop = true;
    client.join();
    floor.join();

    double per_hour = 3600 / wall;
    printf("idle for %.1f s; CPU seconds per hour:\n", wall);
    printf("  %-36s %10.4f\n", "timer thread (ticks every 0.1 s)", timer * per_hour);
    printf("  %-36s %10.4f\n", "bare thread sleeping 0.1 s in a loop", bare * per_hour);
    printf("  %-36s %10.4f\n", "whole process since its start", process * per_hour);
    for (int k = 0; k < 2; k++) {
        std::sort(lat[k].begin(), lat[k].end());
        printf("%s request to status, 20 requests: median %.1f ms, max %.1f ms\n",
               k == 0 ? "suspend" : "resume ", lat[k][lat[k].size() / 2] * 1e3,
               lat[k].back() * 1e3);
    }
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str()) != 0) return 1;
    zelta_exit(0);
}
