#include <cstdio>

int main() {
    std::fputs("talvex-devbackend: not built yet\n", stderr);
    return 1;
}
