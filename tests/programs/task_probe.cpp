// A task program that reports what it was given, one item per line on
// standard output: "arg:" each argument, "env:" each environment entry,
// "cwd:" its working directory, "nice:" its scheduling priority and
// "stdin:" each line of its standard input when its first argument is
// "--stdin".
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) printf("arg:%s\n", argv[i]);
    for (char** e = environ; *e; e++) printf("env:%s\n", *e);
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) printf("cwd:%s\n", cwd);
    errno = 0;
    int prio = getpriority(PRIO_PROCESS, 0);
    printf("nice:%d\n", prio);
    if (argc > 1 && !strcmp(argv[1], "--stdin")) {
        char line[4096];
        while (fgets(line, sizeof(line), stdin)) {
            line[strcspn(line, "\n")] = 0;
            printf("stdin:%s\n", line);
        }
    }
    fprintf(stderr, "probe done\n");
    return 0;
}
