// velmora-bayholder BAYFILE: holds the device bay's lock the way a writer busy
// with the bay does, until its standard input closes. Prints "held" once it
// holds the lock, so that a test knows when to try the bay.
#include "bay/bay.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora-bayholder BAYFILE\n");
        return 2;
    }
    velmora::bay::Lock lock(argv[1]);
    if (!lock.held()) {
        std::fprintf(stderr, "velmora-bayholder: %s\n", lock.error().c_str());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    char c = 0;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
