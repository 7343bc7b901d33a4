/* The floor of a client command: the least any program can do to send one command over the
 * control socket and print the answer. Usage: min_client SOCKET COMMAND */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
    char request[256];
    int length = snprintf(request, sizeof request, "%s\n", argv[2]);
    if (length < 0 || length >= (int)sizeof request) return 2;
    if (send(fd, request, (size_t)length, MSG_NOSIGNAL) != length) return 1;
    static char answer[65536];
    ssize_t got = recv(fd, answer, sizeof answer, 0);
    if (got <= 0) return 1;
    fwrite(answer, 1, (size_t)got, stdout);
    close(fd);
    return 0;
}
