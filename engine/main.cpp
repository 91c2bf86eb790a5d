#include <cstdio>

int main() {
    std::fputs("talvexlabfw: not built yet\n", stderr);
    return 1;
}
