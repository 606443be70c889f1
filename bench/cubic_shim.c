/* Preloaded (LD_PRELOAD) into a program to make it run as on an operator PC
 * whose default congestion control is cubic and which allows no other to
 * ordinary users: every TCP socket the program opens gets cubic, whatever
 * this machine's default, and the program's own requests for another
 * (setsockopt TCP_CONGESTION) are refused with EPERM, as such a kernel
 * refuses them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

static const char kCubic[] = "cubic";

typedef int (*setsockopt_fn)(int, int, int, const void *, socklen_t);

static setsockopt_fn real_setsockopt(void) {
    static setsockopt_fn real;
    if (!real) {
        real = (setsockopt_fn)dlsym(RTLD_NEXT, "setsockopt");
    }
    return real;
}

int socket(int domain, int type, int protocol) {
    static int (*real_socket)(int, int, int);
    if (!real_socket) {
        real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    }
    const int fd = real_socket(domain, type, protocol);
    if (fd >= 0 && (domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_STREAM) {
        real_setsockopt()(fd, IPPROTO_TCP, TCP_CONGESTION, kCubic, strlen(kCubic));
    }
    return fd;
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t length) {
    if (level == IPPROTO_TCP && name == TCP_CONGESTION &&
        !(length >= strlen(kCubic) && memcmp(value, kCubic, strlen(kCubic)) == 0 &&
          (length == strlen(kCubic) || ((const char *)value)[strlen(kCubic)] == '\0'))) {
        errno = EPERM;
        return -1;
    }
    return real_setsockopt()(fd, level, name, value, length);
}
