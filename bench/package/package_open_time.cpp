// Opens, deciphers and verifies one package in a fresh process and prints the seconds it took,
// for the comparison with the openssl command (compare_openssl.sh).
#include "quiet_stdout.h"
#include "uce.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: package_open_time PACKAGE\n");
        return 2;
    }
    int kind;
    const auto start = std::chrono::steady_clock::now();
    {
        QuietStdout quiet;
        kind = UCE_OpenPackage(argv[1]);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    UCE_ClosePackage();
    if (kind <= 0) {
        std::fprintf(stderr, "package_open_time: open gave %d\n", kind);
        return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
}
