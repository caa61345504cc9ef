/* The least a native-messaging host can do: read one frame (a 32-bit
 * little-endian length and that many bytes) from standard input and answer
 * with one fixed frame. The benchmark compares the real host against it. */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

static const char reply[] = "{\"result\":false}";

static int read_all(unsigned char *into, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t count = read(STDIN_FILENO, into + done, size - done);
        if (count <= 0) {
            return -1;
        }
        done += (size_t)count;
    }
    return 0;
}

static int skip_body(uint32_t length) {
    unsigned char chunk[65536];
    while (length > 0) {
        size_t part = length < sizeof chunk ? length : sizeof chunk;
        if (read_all(chunk, part) != 0) {
            return -1;
        }
        length -= (uint32_t)part;
    }
    return 0;
}

static void write_reply(void) {
    const uint32_t length = sizeof reply - 1;
    unsigned char frame[4 + sizeof reply - 1];
    for (int index = 0; index < 4; ++index) {
        frame[index] = (unsigned char)(length >> (8 * index));
    }
    for (uint32_t index = 0; index < length; ++index) {
        frame[4 + index] = (unsigned char)reply[index];
    }
    if (write(STDOUT_FILENO, frame, sizeof frame) != (ssize_t)sizeof frame) {
        perror("write");
    }
}

int main(void) {
    unsigned char field[4];
    if (read_all(field, sizeof field) == 0) {
        const uint32_t length = (uint32_t)field[0] | (uint32_t)field[1] << 8 |
                                (uint32_t)field[2] << 16 | (uint32_t)field[3] << 24;
        (void)skip_body(length);
    }
    write_reply();
    return 0;
}
