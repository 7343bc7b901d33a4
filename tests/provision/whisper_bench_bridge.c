/* The bridge of the local engine's benchmark: speaks the line protocol and stamps, with
 * CLOCK_MONOTONIC (the clock of steady_clock), the moment each AUDIO line has been read whole.
 * At STOP it answers two TEXT pieces, "a<stamp>,<stamp>,..." with the audio stamps of the
 * dictation and " e<stamp>" with the moment just before it writes them and END in one write. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void write_all(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(1, data, size);
        if (n <= 0) exit(1);
        data += n;
        size -= (size_t)n;
    }
}

static size_t base64(const char* in, size_t size, char* out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    for (size_t i = 0; i < size; i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < size) v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < size) v |= (unsigned char)in[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < size ? alphabet[v & 63] : '=';
    }
    return o;
}

/* "a" and the audio stamps of the dictation so far, comma-separated. */
static char stamps[1 << 16] = "a";
static size_t stamps_size = 1;

static void answer_stop(void) {
    static char reply[1 << 18];
    char end_text[64];
    size_t r = 0;
    memcpy(reply + r, "SORELL TEXT ", 12);
    r += 12;
    r += base64(stamps, stamps_size, reply + r);
    reply[r++] = '\n';
    const int n = snprintf(end_text, sizeof end_text, " e%lld", now_ns());
    memcpy(reply + r, "SORELL TEXT ", 12);
    r += 12;
    r += base64(end_text, (size_t)n, reply + r);
    reply[r++] = '\n';
    memcpy(reply + r, "SORELL END\n", 11);
    r += 11;
    write_all(reply, r);
    stamps_size = 1;
}

static void handle(const char* line, size_t size, long long stamp) {
    if (size >= 6 && memcmp(line, "AUDIO ", 6) == 0) {
        int n = snprintf(stamps + stamps_size, sizeof stamps - stamps_size, "%s%lld", stamps_size > 1 ? "," : "", stamp);
        if (n > 0 && (size_t)n < sizeof stamps - stamps_size) stamps_size += (size_t)n;
    } else if (size >= 6 && memcmp(line, "START ", 6) == 0) {
        stamps_size = 1;
        write_all("SORELL STARTED\n", 15);
    } else if (size == 4 && memcmp(line, "STOP", 4) == 0) {
        answer_stop();
    } else if (size == 4 && memcmp(line, "QUIT", 4) == 0) {
        exit(0);
    }
}

int main(void) {
    static char buffer[1 << 20];
    size_t used = 0;
    write_all("SORELL READY bench\n", 19);
    for (;;) {
        ssize_t n = read(0, buffer + used, sizeof buffer - used);
        if (n <= 0) return 0;
        long long stamp = now_ns();
        used += (size_t)n;
        size_t start = 0;
        for (size_t i = 0; i < used; ++i) {
            if (buffer[i] == '\n') {
                handle(buffer + start, i - start, stamp);
                start = i + 1;
            }
        }
        memmove(buffer, buffer + start, used - start);
        used -= start;
        if (used == sizeof buffer) used = 0; /* a line longer than the buffer: dropped */
    }
}
