// Running the wrapper under the client simulator, and reading what the
// simulator recorded of the session.
#ifndef ZELTA_TESTS_SUPPORT_SIM_SUPPORT_H
#define ZELTA_TESTS_SUPPORT_SIM_SUPPORT_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/app_ipc.h"
#include "slot.h"

namespace zt {

// One entry of the simulator's --status-log: a status message, or a control
// request it sent ("sent" holds e.g. "<suspend/>").
struct SimLogEntry {
    double t = 0;  // seconds since the simulator started
    std::string sent;
    std::string text;
};

inline std::vector<SimLogEntry> read_sim_log(const std::string& path) {
    std::vector<SimLogEntry> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("# t=", 0) == 0) {
            SimLogEntry e;
            e.t = atof(line.c_str() + 4);
            size_t sent = line.find(" sent ");
            if (sent != std::string::npos) e.sent = line.substr(sent + 6);
            out.push_back(e);
        } else if (!out.empty()) {
            out.back().text += line + "\n";
        }
    }
    return out;
}

// The value of <tag>...</tag> in a status message, or -1.
inline double status_value(const std::string& text, const std::string& tag) {
    size_t p = text.find("<" + tag + ">");
    return p == std::string::npos ? -1 : atof(text.c_str() + p + tag.size() + 2);
}

// Starts zelta_sim on a prepared slot with the given extra arguments.
inline pid_t spawn_sim(const Slot& slot, std::vector<std::string> args,
                       const std::string& log_name = "sim.log") {
    std::vector<std::string> argv{sim_path(),     "--slot",  slot.dir,       "--wrapper",
                                  wrapper_path(), "--quiet", "--status-log", slot.path(log_name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, slot.dir, slot.path("sim.out"));
}

// The client's side of a slot's control channel, for tests that send each
// request when the state they wait for has come (rather than at a set time).
struct SlotControl {
    SHM_BLOCK* shm = nullptr;
    SlotControl() = default;
    SlotControl(const SlotControl&) = delete;
    SlotControl& operator=(const SlotControl&) = delete;
    ~SlotControl() {
        if (shm) munmap(shm, sizeof(SHM_BLOCK));
    }
    // Puts msg (e.g. "<quit/>") into control_request once the channel is
    // free; false when the slot has no shared memory or it stays full.
    bool send(const Slot& slot, const char* msg) {
        if (!shm) {
            int fd = open(slot.path(MMAPPED_FILE_NAME).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return false;
            void* p = mmap(nullptr, sizeof(SHM_BLOCK), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            if (p == MAP_FAILED) return false;
            shm = static_cast<SHM_BLOCK*>(p);
        }
        return wait_for([&] { return shm->control_request.send_msg(msg); }, 10);
    }
};

// The pid a task script wrote into a file of the slot, or 0.
inline int read_pid_file(const Slot& slot, const std::string& name) {
    return atoi(slot.read(name).c_str());
}

}  // namespace zt

#endif
