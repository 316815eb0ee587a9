/* Runs inside a workload container: prints, one per line, what the kernel
   answered to the calls the workload hardening is about ("name errno"), and
   the process's own hardening state from /proc. Static, so it runs in any
   image. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void ioctl_probe(int fd, const char* label, uint64_t request) {
    char buf[64] = {0};
    long rc = syscall(SYS_ioctl, fd, (unsigned long)request, buf);
    printf("ioctl-%s %d\n", label, rc == 0 ? 0 : errno);
}

int main(int argc, char** argv) {
    int fd = open("/dev/null", O_RDONLY);
    for (int i = 1; i < argc; ++i) {
        unsigned long long r = 0;
        sscanf(argv[i], "%llx", &r);
        ioctl_probe(fd, argv[i], r);
    }
    /* file_setattr (x86_64 number 469): a bad pointer gives EFAULT where the
       call is allowed. */
    long rc = syscall(469, AT_FDCWD, "/", (void*)0, (size_t)0, 0);
    printf("file_setattr %d\n", rc == 0 ? 0 : errno);
    /* io_uring_setup (x86_64 number 425) with one entry: a ring where the
       call is allowed. */
    char params[120] = {0};
    rc = syscall(425, 1u, params);
    printf("io_uring_setup %d\n", rc >= 0 ? 0 : errno);
    if (rc >= 0) close((int)rc);
    rc = mkdir("/tmp/probe-dir", 0700);
    printf("mkdir %d\n", rc == 0 ? 0 : errno);
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (!strncmp(line, "NoNewPrivs:", 11) || !strncmp(line, "Seccomp:", 8) || !strncmp(line, "CapEff:", 7))
            fputs(line, stdout);
    if (f) fclose(f);
    f = fopen("/proc/sys/net/ipv4/ip_forward", "r");
    if (f && fgets(line, sizeof line, f)) printf("ip_forward %s", line);
    if (f) fclose(f);
    printf("lent-device %d\n", access("/dev/lent-zero", R_OK) == 0 ? 0 : errno);
    return 0;
}
