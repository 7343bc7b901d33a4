/* A typing program for the benchmarks: notes when its main began (CLOCK_MONOTONIC, the clock
 * of steady_clock, in nanoseconds) and the text it was given, as one line appended to LOG.
 * Usage: typing_stamp LOG TEXT */
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (argc != 3) return 2;
    FILE* log = fopen(argv[1], "a");
    if (!log) return 1;
    fprintf(log, "%lld %s\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec, argv[2]);
    return fclose(log) == 0 ? 0 : 1;
}
