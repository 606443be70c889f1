/* linkemu: a point-to-point link with a rate, a one-way delay and random loss,
 * emulated in user space between two network interfaces (the inner ends of
 * two veth pairs), for kernels without the netem queueing discipline.
 *
 *     linkemu IFACE_A IFACE_B RATE_BIT_PER_S DELAY_MS LOSS_PERCENT QUEUE_BYTES
 *
 * Every frame that arrives on one interface leaves on the other. Each
 * direction has its own FIFO: a frame waits until the frames before it have
 * been sent at RATE (its whole Ethernet frame counted), then travels DELAY_MS,
 * then is delivered. A frame that would find more than QUEUE_BYTES waiting
 * before it is dropped (a drop-tail buffer); an IPv4 frame is lost at random
 * with LOSS_PERCENT, other frames (ARP) never. It prints "linkemu ready" once
 * both interfaces are open and runs until killed.
 *
 * The interfaces' peers must have their offloads off (ethtool -K ... tso off
 * gso off gro off tx off), so that every frame is one whole packet with its
 * checksums filled in. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_FRAME 2048
#define SLOTS 8192 /* frames in flight per direction, at most */

struct frame {
    int64_t due_ns; /* when it leaves the far end of the link */
    uint16_t length;
    unsigned char data[MAX_FRAME];
};

struct direction {
    int in, out;          /* packet sockets */
    int64_t line_free_ns; /* when the sender is done with what it holds */
    struct frame *ring;
    unsigned head, count;
};

static double rate_bps, loss;
static int64_t delay_ns, queue_bytes;

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int open_interface(const char *name) {
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (fd < 0) {
        perror("linkemu: socket");
        exit(1);
    }
    struct sockaddr_ll address;
    memset(&address, 0, sizeof address);
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = (int)if_nametoindex(name);
    if (address.sll_ifindex == 0 || bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        fprintf(stderr, "linkemu: %s: %s\n", name, strerror(errno));
        exit(1);
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        perror("linkemu: SO_TIMESTAMPNS");
        exit(1);
    }
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

/* When a frame arrived, on the monotonic clock: the kernel stamps each frame
 * as it arrives (SO_TIMESTAMPNS, on the real-time clock). The link's schedule
 * is kept from those stamps, not from when this process got round to reading
 * the frame, so a moment in which this process did not run (a busy or
 * virtualised machine stalls it for milliseconds at times) does not stretch
 * the schedule: the frames that arrived meanwhile leave as the wire would
 * have sent them, only late to the far end. */
static int64_t arrival_ns(struct msghdr *message) {
    const int64_t now = now_ns();
    for (struct cmsghdr *c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec stamp, real;
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            clock_gettime(CLOCK_REALTIME, &real);
            const int64_t age =
                ((int64_t)real.tv_sec - stamp.tv_sec) * 1000000000 + (real.tv_nsec - stamp.tv_nsec);
            /* A clock step must not move a frame into the future. */
            return age > 0 ? now - age : now;
        }
    }
    return now;
}

/* Takes in every frame waiting on the direction's input. */
static void receive(struct direction *d) {
    for (;;) {
        struct frame *f = &d->ring[(d->head + d->count) % SLOTS];
        struct sockaddr_ll from;
        struct iovec data = {f->data, MAX_FRAME};
        union {
            struct cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(struct timespec))];
        } control;
        struct msghdr message = {&from, sizeof from, &data, 1, control.bytes, sizeof control.bytes, 0};
        ssize_t n = recvmsg(d->in, &message, MSG_TRUNC);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                perror("linkemu: recvmsg");
                exit(1);
            }
            return;
        }
        if (from.sll_pkttype == PACKET_OUTGOING || n > MAX_FRAME || n < 14) {
            continue; /* what we sent ourselves, or what cannot be carried */
        }
        const int ipv4 = f->data[12] == 0x08 && f->data[13] == 0x00;
        if (ipv4 && loss > 0 && drand48() * 100 < loss) {
            continue;
        }
        const int64_t arrived = arrival_ns(&message);
        const int64_t start = d->line_free_ns > arrived ? d->line_free_ns : arrived;
        const int64_t waiting_bytes = (int64_t)((start - arrived) * rate_bps / 8e9);
        if (d->count == SLOTS || waiting_bytes > queue_bytes) {
            continue; /* the buffer is full */
        }
        d->line_free_ns = start + (int64_t)(n * 8e9 / rate_bps);
        f->due_ns = d->line_free_ns + delay_ns;
        f->length = (uint16_t)n;
        d->count++;
    }
}

/* Sends what is due; returns the time until the next frame is, or -1. */
static int64_t deliver(struct direction *d) {
    const int64_t now = now_ns();
    while (d->count) {
        struct frame *f = &d->ring[d->head];
        if (f->due_ns > now) {
            return f->due_ns - now;
        }
        if (send(d->out, f->data, f->length, 0) < 0 && errno != EAGAIN && errno != ENOBUFS) {
            perror("linkemu: send");
            exit(1);
        }
        d->head = (d->head + 1) % SLOTS;
        d->count--;
    }
    return -1;
}

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: linkemu IFACE_A IFACE_B RATE_BIT_PER_S DELAY_MS LOSS_PERCENT QUEUE_BYTES\n");
        return 2;
    }
    rate_bps = atof(argv[3]);
    delay_ns = (int64_t)(atof(argv[4]) * 1e6);
    loss = atof(argv[5]);
    queue_bytes = atoll(argv[6]);
    srand48((long)now_ns());
    const int a = open_interface(argv[1]), b = open_interface(argv[2]);
    struct direction directions[2] = {{a, b, 0, NULL, 0, 0}, {b, a, 0, NULL, 0, 0}};
    for (int i = 0; i < 2; ++i) {
        directions[i].ring = calloc(SLOTS, sizeof(struct frame));
        if (!directions[i].ring) {
            perror("linkemu");
            return 1;
        }
    }
    printf("linkemu ready\n");
    fflush(stdout);
    for (;;) {
        int on_link = 0;
        for (int i = 0; i < 2; ++i) {
            on_link |= deliver(&directions[i]) >= 0;
        }
        /* While frames are on the link, look again at once rather than
         * sleep until the next one is due: at 100 Mbit/s a frame leaves
         * every 121 us, and a sleeping virtual CPU is at times woken
         * milliseconds late, which stops the link for that long. With the
         * link empty, sleep until a frame comes. */
        static const struct timespec at_once = {0, 0};
        struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (ppoll(fds, 2, on_link ? &at_once : NULL, NULL) < 0 && errno != EINTR) {
            perror("linkemu: ppoll");
            return 1;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & POLLIN) {
                receive(&directions[i]);
            }
        }
    }
}
