/* The bound for whole-process figures: maps a file and writes it to standard output through a
 * buffer of 256 KiB, as a converter that had nothing to convert would: every input page is
 * read and every output byte stored, even where the output is /dev/null (a write of the
 * mapping itself to /dev/null would touch no page at all). Usage: mmap_copy FILE */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[256 * 1024];

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: mmap_copy FILE\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    if (st.st_size == 0)
        return 0;
    const char *p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        perror(argv[1]);
        return 1;
    }
    size_t left = (size_t)st.st_size;
    while (left > 0) {
        const size_t take = left < sizeof buffer ? left : sizeof buffer;
        memcpy(buffer, p, take);
        for (size_t done = 0; done < take;) {
            const ssize_t n = write(1, buffer + done, take - done);
            if (n <= 0) {
                perror("write");
                return 1;
            }
            done += (size_t)n;
        }
        p += take;
        left -= take;
    }
    return 0;
}
