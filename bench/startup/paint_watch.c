/* Start-up as the user sees it, measured from outside the program: starts the command in a
 * session of its own, grabs the centred 560 x 340 area of the screen every 10 ms for 3 s, and
 * reports the first grab from which the area already looked as it does once the program is idle
 * (5 s after the start), that is when the splash page was on screen for good.
 * Usage: bench_paint_watch [--watch S --idle S] COMMAND [ARGS...]
 * --watch and --idle (whole seconds, 3 and 5 by default) set how long it grabs and when it takes
 * the idle look: the main window's reveal needs longer than the splash.
 * Prints "start <CLOCK_REALTIME ns>" and "pid <pid>" at once, and "painted <CLOCK_REALTIME ns>"
 * (or "painted 0" when the area never settled) after the idle time; the command is left running for
 * the caller to measure and end. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { width = 560, height = 340, step = 4, frames_max = 1000 };
enum { samples = (width / step) * (height / step) };

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void grab(Display* d, Window root, int x, int y, uint32_t* out) {
    XImage* image = XGetImage(d, root, x, y, width, height, AllPlanes, ZPixmap);
    int n = 0;
    for (int j = 0; j < height / step; ++j)
        for (int i = 0; i < width / step; ++i)
            out[n++] = image ? (uint32_t)XGetPixel(image, i * step, j * step) & 0xffffff : 0;
    if (image)
        XDestroyImage(image);
}

/* The share of sampled pixels that are the same in both grabs, in per cent. */
static int alike(const uint32_t* a, const uint32_t* b) {
    int same = 0;
    for (int i = 0; i < samples; ++i)
        same += a[i] == b[i];
    return (int)(100LL * same / samples);
}

static void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

int main(int argc, char** argv) {
    long long watch_ns = 3000000000LL, idle_ns = 5000000000LL;
    while (argc > 3 && strncmp(argv[1], "--", 2) == 0) {
        long long value = atoll(argv[2]) * 1000000000LL;
        if (strcmp(argv[1], "--watch") == 0)
            watch_ns = value;
        else if (strcmp(argv[1], "--idle") == 0)
            idle_ns = value;
        else
            return 2;
        argc -= 2;
        argv += 2;
    }
    if (argc < 2 || watch_ns > idle_ns)
        return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d)
        return 3;
    /* The program under test must not inherit the watcher's X connection. */
    fcntl(ConnectionNumber(d), F_SETFD, FD_CLOEXEC);
    Window root = DefaultRootWindow(d);
    int x = (DisplayWidth(d, DefaultScreen(d)) - width) / 2;
    int y = (DisplayHeight(d, DefaultScreen(d)) - height) / 2;
    uint32_t* frames = malloc(sizeof(uint32_t) * samples * (frames_max + 1));
    long long* times = malloc(sizeof(long long) * frames_max);

    long long start = now_ns();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    printf("start %lld\npid %d\n", start, (int)pid);
    fflush(stdout);
    int n = 0;
    while (n < frames_max && now_ns() - start < watch_ns) {
        times[n] = now_ns();
        grab(d, root, x, y, frames + (size_t)n * samples);
        ++n;
        sleep_ms(10);
    }
    while (now_ns() - start < idle_ns)
        sleep_ms(50);
    uint32_t* idle = frames + (size_t)frames_max * samples;
    grab(d, root, x, y, idle);
    /* The splash draws a small animated line: 97 % of the samples alike counts as the same. */
    int first = n;
    while (first > 0 && alike(frames + (size_t)(first - 1) * samples, idle) >= 97)
        --first;
    printf("painted %lld\n", first < n ? times[first] : 0LL);
    fflush(stdout);
    XCloseDisplay(d);
    return 0;
}
