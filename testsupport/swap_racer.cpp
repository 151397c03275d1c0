// A racing user for the root end-to-end tests: exchanges each pair of names
// (a directory and a link, say) as fast as it can, with renameat2's
// RENAME_EXCHANGE so that both names exist at every moment, until the stop
// file appears. Creates the ready file once every pair has been swapped,
// and prints the number of rounds at the end.
//
//   nimbrel-swap-racer STOP READY NAME OTHER [NAME OTHER]...
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 3) % 2 != 0) {
        std::fprintf(stderr, "usage: nimbrel-swap-racer STOP READY NAME OTHER [NAME OTHER]...\n");
        return 2;
    }
    const char* stop = argv[1];
    const char* ready = argv[2];
    unsigned long long rounds = 0;
    for (;;) {
        for (int i = 3; i + 1 < argc; i += 2) {
            if (::syscall(SYS_renameat2, AT_FDCWD, argv[i], AT_FDCWD, argv[i + 1], RENAME_EXCHANGE) != 0) {
                std::perror("renameat2");
                return 1;
            }
        }
        ++rounds;
        if (rounds == 1) {
            const int fd = ::open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror("ready file");
                return 1;
            }
            ::close(fd);
        }
        if ((rounds & 63) == 0 && ::access(stop, F_OK) == 0) break;
    }
    std::printf("%llu\n", rounds);
    return 0;
}
