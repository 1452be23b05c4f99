// A preload library that moves this process's wall clock (and only the wall clock) by the number
// of seconds written in the file named by WALL_CLOCK_SHIFT_FILE, read afresh every 50 ms: a PC
// clock set ahead and then put right, while the steady and boot clocks run on. The kernel's
// receive stamps of datagrams (SCM_TIMESTAMPNS, SCM_TIMESTAMP) move with it, as they do with the
// PC's clock. libfaketime does
// the same but hangs at start in a program built with the address sanitizer (it needs the clock
// before it is set up); this one uses raw system calls only, so it works from the first call.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

long long shift_s = 0;
long long read_at_ns = -1'000'000'000;

long long monotonic_ns() {
    timespec t{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

long long shift() {
    const long long now = monotonic_ns();
    if (now - __atomic_load_n(&read_at_ns, __ATOMIC_RELAXED) < 50'000'000)
        return __atomic_load_n(&shift_s, __ATOMIC_RELAXED);
    __atomic_store_n(&read_at_ns, now, __ATOMIC_RELAXED);
    const char* path = std::getenv("WALL_CLOCK_SHIFT_FILE");
    if (!path) return 0;
    const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return __atomic_load_n(&shift_s, __ATOMIC_RELAXED);
    char buf[32] = {};
    const long n = ::syscall(SYS_read, fd, buf, sizeof buf - 1);
    ::syscall(SYS_close, fd);
    if (n > 0) {
        long long v = 0;
        bool neg = false;
        for (long i = 0; i < n; ++i) {
            if (buf[i] == '-' && i == 0)
                neg = true;
            else if (buf[i] >= '0' && buf[i] <= '9')
                v = v * 10 + (buf[i] - '0');
            else
                break;
        }
        __atomic_store_n(&shift_s, neg ? -v : v, __ATOMIC_RELAXED);
    }
    return __atomic_load_n(&shift_s, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* ts) {
    const long r = ::syscall(SYS_clock_gettime, id, ts);
    if (r == 0 &&
        (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI))
        ts->tv_sec += shift();
    return static_cast<int>(r);
}

int gettimeofday(timeval* tv, void*) {
    timespec ts{};
    const int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return r;
}

ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    const long r = ::syscall(SYS_recvmsg, fd, msg, flags);
    if (r < 0 || msg->msg_controllen < sizeof(cmsghdr)) return r;
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            t.tv_sec += shift();
            std::memcpy(CMSG_DATA(c), &t, sizeof t);
        } else if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            timeval t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            t.tv_sec += shift();
            std::memcpy(CMSG_DATA(c), &t, sizeof t);
        }
    }
    return r;
}

time_t time(time_t* out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}

}  // extern "C"
