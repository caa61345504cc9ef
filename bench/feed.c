/* feed FRAME [PROGRAM ARGS...]: runs PROGRAM with FRAME as its standard
 * input, by exec, so no shell and no extra process stands between hyperfine
 * and the program measured. Without PROGRAM it only opens FRAME and exits,
 * which measures its own share of every run. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("usage: feed FRAME [PROGRAM ARGS...]\n", stderr);
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
        perror(argv[1]);
        return 2;
    }
    if (argc == 2) {
        return 0;
    }
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
