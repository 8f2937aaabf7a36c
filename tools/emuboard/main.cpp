// Placeholder until the board is built: runs the command unchanged.
#include <unistd.h>
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] == '-' && argv[i][2] == 0) { execvp(argv[i + 1], argv + i + 1); return 127; }
    return 2;
}
