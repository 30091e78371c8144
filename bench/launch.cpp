// Runs one program and reports its wall time and peak resident memory:
//
//   dovrik_launch PROGRAM [ARGUMENT...]
//
// prints "WALL_NS MAXRSS_KB HWM_KB EXIT_STATUS CPU_NS" on standard output;
// the program's standard input and output are /dev/null.  CPU_NS is the
// program's user and system time from getrusage: on a machine whose CPUs
// are shared, a run is often made to wait, which its wall time counts and
// its CPU time does not.
//
// MAXRSS_KB is getrusage's ru_maxrss.  Two things blur it on Linux: it also
// counts the process the program was started from (the larger of the two is
// kept at exec), hence this small static starter instead of the Python
// runner; and recent kernels keep the resident count in per-CPU counters that
// ru_maxrss reads without adding up, so it varies by tens of pages between
// identical runs.  HWM_KB is VmHWM from /proc, which adds them up, read just
// as the program exits (it is traced for that one stop only); -1 when the
// host forbids tracing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long peak_resident_kb(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kb;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dovrik_launch PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        int in = open("/dev/null", O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
        close(in);
        close(out);
        execv(argv[1], argv + 1);
        _exit(127);
    }

    long hwm = -1;
    int status = 0;
    rusage usage {};
    for (;;) {
        if (wait4(pid, &status, 0, &usage) != pid) {
            std::perror("wait4");
            return 2;
        }
        if (!WIFSTOPPED(status)) break;
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            hwm = peak_resident_kb(pid);
        } else if (WSTOPSIG(status) == SIGTRAP && hwm < 0) {
            // The stop after exec: from here on only the exit stops it.
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, deliver);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    long long wall = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
    std::printf("%lld %ld %ld %d %lld\n", wall, usage.ru_maxrss, hwm, code, cpu);
    return 0;
}
