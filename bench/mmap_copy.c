/* The bound for whole-process figures: maps a file and writes it to standard output in one
 * call, as a converter that had nothing to convert would. Usage: mmap_copy FILE */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
        const ssize_t n = write(1, p, left);
        if (n <= 0) {
            perror("write");
            return 1;
        }
        p += n;
        left -= (size_t)n;
    }
    return 0;
}
