/*
 * floorfwd: the least a TCP forwarder can do per short connection, in two
 * models, to measure what the kernel costs below any real forwarder.
 *
 *   cc -O2 -Wall -Wextra -o floorfwd floorfwd.c -lpthread   (or: make)
 *   floorfwd [-m epoll|uring] [-t THREADS] [-c] [-D] [-1] [-F] [-s] [-L] [-B]
 *            LISTEN_HOST LISTEN_PORT BACKEND_HOST BACKEND_PORT
 *
 * Not part of the product: no logging, no limits, no deadlines, IPv4 only.
 * Each thread has a listener of its own (SO_REUSEPORT), so threads never
 * hand clients to each other; default one thread.
 *
 * epoll: edge-triggered, each socket registered once (IN|OUT|RDHUP), reads
 *   only while the socket is known to hold data (a short read or EAGAIN ends
 *   it), the peer's end of stream taken from RDHUP once a short read drained
 *   the queue, non-blocking connect whose first writability is the answer.
 * uring: completion model on io_uring through the raw system calls; every
 *   operation (accept, socket, connect, recv, send, shutdown, close) is a
 *   submission, and one io_uring_enter per loop turn submits the turn's batch
 *   and waits for at least one completion.
 *
 * Both: a direction's end of stream is passed on with shutdown(SHUT_WR); when
 * both directions have ended the two sockets are closed (the second end needs
 * no shutdown: its close sends the FIN, and both receive queues are empty,
 * so no reset).
 *
 * -c  (both) when the end of stream is known with the last block, send the
 *     block with MSG_MORE so that it leaves with the FIN in one segment.
 *     uring learns it with a non-waiting receive after each block.
 * -D  (uring) IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN.
 * -1  (uring) one accept per submission instead of a multishot accept.
 * -F  (uring) direct descriptors: accepted and created sockets live in the
 *     ring's file table only, never in the process's.
 * -s  (uring) create the backend socket with socket(2) instead of the ring.
 * -L  (uring) fewer loop turns per connection: the client is read from its
 *     accept on, the backend's first read is linked behind the connect, and
 *     each send is linked to the next read of its direction (or to the
 *     shutdown that passes its end on), so the kernel starts them without a
 *     turn of the loop in between.
 * -B  (uring) no batching: each submission is entered on its own, as each
 *     operation is a system call of its own with epoll; the same work in the
 *     kernel, so the difference to the batched ring is the system calls'.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#define BUFSZ 16384

static struct sockaddr_in listen_addr, backend_addr;
static int opt_coalesce, opt_defer, opt_single_accept, opt_direct, opt_sys_socket, opt_link, opt_unbatched;

static void die(const char *what)
{
    perror(what);
    exit(1);
}

static int make_listener(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0)
        die("socket");
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bind(fd, (struct sockaddr *)&listen_addr, sizeof listen_addr) < 0)
        die("bind");
    if (listen(fd, 4096) < 0)
        die("listen");
    return fd;
}

/* ------------------------------------------------------------------ epoll */

/* Side 0 is the client, side 1 the backend; direction d reads side d and
 * writes side 1-d. */
struct econn {
    int fd[2];
    int readable[2]; /* the socket may hold data or its end of stream */
    int rdhup[2];    /* the peer's FIN has arrived */
    int eof[2];      /* direction d has read its end of stream */
    int ended[2];    /* direction d has passed its end of stream on */
    int writable[2];
    int connected, dead;
    unsigned len[2], off[2];
    struct econn *next_dead; /* also the next in the loop's stock */
    char buf[2][BUFSZ];
};

#define ETAG(c, side) ((void *)((uintptr_t)(c) | (uintptr_t)(side) | 2u))

static void eclose(struct econn *c, struct econn **graveyard)
{
    close(c->fd[0]);
    close(c->fd[1]);
    c->dead = 1;
    c->next_dead = *graveyard;
    *graveyard = c;
}

/* Moves what direction d can move now. Returns -1 on a broken connection. */
static int erelay(struct econn *c, int d)
{
    int from = c->fd[d], to = c->fd[1 - d];
    for (;;) {
        if (c->len[d]) {
            if (!c->writable[1 - d])
                return 0;
            int flags = MSG_NOSIGNAL | (opt_coalesce && c->eof[d] && c->ended[1 - d] == 0 ? MSG_MORE : 0);
            ssize_t n = send(to, c->buf[d] + c->off[d], c->len[d], flags);
            if (n < 0) {
                if (errno == EAGAIN) {
                    c->writable[1 - d] = 0;
                    return 0;
                }
                return -1;
            }
            c->off[d] += n;
            c->len[d] -= n;
            continue;
        }
        if (c->eof[d]) {
            if (!c->ended[d]) {
                c->ended[d] = 1;
                /* The other way already over: the closes end both. */
                if (!c->ended[1 - d] && shutdown(to, SHUT_WR) < 0)
                    return -1;
            }
            return 0;
        }
        if (!c->readable[d])
            return 0;
        ssize_t n = recv(from, c->buf[d], BUFSZ, 0);
        if (n > 0) {
            c->len[d] = n;
            c->off[d] = 0;
            if ((size_t)n < BUFSZ) {
                /* A short read drained the queue; what arrives later brings
                 * a new edge. A FIN seen before this read is the end. */
                c->readable[d] = 0;
                if (c->rdhup[d])
                    c->eof[d] = 1;
            }
        } else if (n == 0) {
            c->eof[d] = 1;
        } else if (errno == EAGAIN) {
            c->readable[d] = 0;
        } else {
            return -1;
        }
    }
}

static void *epoll_loop(void *arg)
{
    (void)arg;
    int lfd = make_listener();
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.ptr = NULL};
    struct epoll_event evs[256];
    struct econn *graveyard = NULL, *stock = NULL;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev) < 0)
        die("epoll");
    for (;;) {
        int n = epoll_wait(ep, evs, 256, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n; i++) {
            if (evs[i].data.ptr == NULL) {
                for (;;) {
                    int cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (cfd < 0)
                        break;
                    int bfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    if (bfd < 0) {
                        close(cfd);
                        continue;
                    }
                    if (connect(bfd, (struct sockaddr *)&backend_addr, sizeof backend_addr) < 0 &&
                        errno != EINPROGRESS) {
                        close(cfd);
                        close(bfd);
                        continue;
                    }
                    /* Ended connections are kept, as any forwarder keeps its
                     * buffers: the heap would give 32 KiB back and fault it
                     * in again every few connections. */
                    struct econn *c = stock;
                    if (c)
                        stock = c->next_dead;
                    else
                        c = malloc(sizeof *c);
                    memset(c, 0, offsetof(struct econn, buf));
                    c->fd[0] = cfd;
                    c->fd[1] = bfd;
                    c->writable[0] = 1;
                    struct epoll_event e = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET};
                    e.data.ptr = ETAG(c, 0);
                    epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &e);
                    e.data.ptr = ETAG(c, 1);
                    epoll_ctl(ep, EPOLL_CTL_ADD, bfd, &e);
                }
                continue;
            }
            uintptr_t tag = (uintptr_t)evs[i].data.ptr;
            struct econn *c = (struct econn *)(tag & ~(uintptr_t)3);
            int side = tag & 1;
            uint32_t e = evs[i].events;
            if (c->dead)
                continue;
            if (side == 1 && !c->connected) {
                if (e & (EPOLLERR | EPOLLHUP)) {
                    eclose(c, &graveyard);
                    continue;
                }
                if (!(e & EPOLLOUT))
                    continue;
                c->connected = 1;
            }
            if (e & EPOLLIN)
                c->readable[side] = 1;
            if (e & EPOLLRDHUP)
                c->rdhup[side] = c->readable[side] = 1;
            if (e & EPOLLOUT)
                c->writable[side] = 1;
            if (e & EPOLLERR) {
                eclose(c, &graveyard);
                continue;
            }
            if (!c->connected)
                continue;
            if (erelay(c, 0) < 0 || erelay(c, 1) < 0 || (c->ended[0] && c->ended[1]))
                eclose(c, &graveyard);
        }
        while (graveyard) {
            struct econn *c = graveyard;
            graveyard = c->next_dead;
            c->next_dead = stock;
            stock = c;
        }
    }
    return NULL;
}

/* ------------------------------------------------------------------ uring */

struct ring {
    int fd;
    unsigned *sq_head, *sq_tail, sq_mask, sq_entries, *sq_array;
    unsigned *cq_head, *cq_tail, cq_mask;
    struct io_uring_sqe *sqes;
    struct io_uring_cqe *cqes;
    unsigned tail, queued;
};

static int ring_enter(struct ring *r, unsigned wait)
{
    __atomic_store_n(r->sq_tail, r->tail, __ATOMIC_RELEASE);
    unsigned n = r->queued;
    r->queued = 0;
    for (;;) {
        int rc = syscall(__NR_io_uring_enter, r->fd, n, wait, wait ? IORING_ENTER_GETEVENTS : 0, NULL, 0);
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

static struct io_uring_sqe *ring_sqe(struct ring *r)
{
    /* A link chain has to be submitted whole. */
    if (opt_unbatched && r->queued && !(r->sqes[(r->tail - 1) & r->sq_mask].flags & IOSQE_IO_LINK))
        ring_enter(r, 0);
    while (r->tail - __atomic_load_n(r->sq_head, __ATOMIC_ACQUIRE) >= r->sq_entries)
        ring_enter(r, 0);
    unsigned i = r->tail & r->sq_mask;
    struct io_uring_sqe *s = &r->sqes[i];
    memset(s, 0, sizeof *s);
    r->sq_array[i] = i;
    r->tail++;
    r->queued++;
    return s;
}

static void ring_init(struct ring *r)
{
    struct io_uring_params p;
    memset(&p, 0, sizeof p);
    p.flags = IORING_SETUP_CQSIZE;
    p.cq_entries = 16384;
    if (opt_defer)
        p.flags |= IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    r->fd = syscall(__NR_io_uring_setup, 1024, &p);
    if (r->fd < 0)
        die("io_uring_setup");
    size_t sqsz = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    size_t cqsz = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
    if (!(p.features & IORING_FEAT_SINGLE_MMAP))
        die("no single mmap");
    if (cqsz > sqsz)
        sqsz = cqsz;
    char *sq = mmap(0, sqsz, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED)
        die("mmap rings");
    r->sqes = mmap(0, p.sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQES);
    if (r->sqes == MAP_FAILED)
        die("mmap sqes");
    r->sq_head = (unsigned *)(sq + p.sq_off.head);
    r->sq_tail = (unsigned *)(sq + p.sq_off.tail);
    r->sq_mask = *(unsigned *)(sq + p.sq_off.ring_mask);
    r->sq_entries = p.sq_entries;
    r->sq_array = (unsigned *)(sq + p.sq_off.array);
    r->cq_head = (unsigned *)(sq + p.cq_off.head);
    r->cq_tail = (unsigned *)(sq + p.cq_off.tail);
    r->cq_mask = *(unsigned *)(sq + p.cq_off.ring_mask);
    r->cqes = (struct io_uring_cqe *)(sq + p.cq_off.cqes);
    r->tail = *r->sq_tail;
    r->queued = 0;
    if (opt_direct) {
        struct io_uring_rsrc_register reg;
        memset(&reg, 0, sizeof reg);
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl); /* the table counts against it */
        reg.nr = rl.rlim_cur > 65536 ? 65536 : rl.rlim_cur;
        reg.flags = IORING_RSRC_REGISTER_SPARSE;
        if (syscall(__NR_io_uring_register, r->fd, IORING_REGISTER_FILES2, &reg, sizeof reg) < 0)
            die("register files");
    }
}

enum { OP_ACCEPT, OP_SOCKET, OP_CONNECT, OP_RECV0, OP_RECV1, OP_SEND0, OP_SEND1, OP_PEEK0, OP_PEEK1,
       OP_SHUT, OP_CLOSE, OP_KILL };

struct uconn {
    int fd[2];
    int inflight;
    int eof[2], ended[2], broken;
    int connected, waiting; /* waiting: the client's first block came before the connect */
    int chained[2];         /* the send of direction d has its follow-up linked */
    unsigned len[2], off[2];
    struct uconn *next; /* in the loop's stock of ended connections */
    char buf[2][BUFSZ];
} __attribute__((aligned(16)));

static __thread struct ring R;
static __thread struct uconn *ustock;

static void useq(int op, struct uconn *c, int fd, struct io_uring_sqe **out)
{
    struct io_uring_sqe *s = ring_sqe(&R);
    s->opcode = op;
    s->fd = fd;
    if (opt_direct && fd >= 0)
        s->flags |= IOSQE_FIXED_FILE;
    *out = s;
    if (c)
        c->inflight++;
}

static void tag(struct io_uring_sqe *s, struct uconn *c, int op)
{
    s->user_data = (uint64_t)(uintptr_t)c | (uint64_t)op;
}

static void post_accept(int lfd)
{
    struct io_uring_sqe *s;
    useq(IORING_OP_ACCEPT, NULL, lfd, &s);
    s->flags &= ~IOSQE_FIXED_FILE; /* the listener is a normal descriptor */
    s->accept_flags = opt_direct ? 0 : SOCK_CLOEXEC;
    if (!opt_single_accept)
        s->ioprio = IORING_ACCEPT_MULTISHOT;
    if (opt_direct)
        s->file_index = IORING_FILE_INDEX_ALLOC;
    tag(s, NULL, OP_ACCEPT);
}

static void post_recv(struct uconn *c, int d, int nowait)
{
    struct io_uring_sqe *s;
    useq(IORING_OP_RECV, c, c->fd[d], &s);
    s->addr = (uintptr_t)c->buf[d];
    s->len = BUFSZ;
    s->msg_flags = nowait ? MSG_DONTWAIT : 0;
    tag(s, c, nowait ? OP_PEEK0 + d : OP_RECV0 + d);
}

static void post_send(struct uconn *c, int d, int link)
{
    struct io_uring_sqe *s;
    useq(IORING_OP_SEND, c, c->fd[1 - d], &s);
    s->addr = (uintptr_t)(c->buf[d] + c->off[d]);
    s->len = c->len[d];
    s->msg_flags = MSG_NOSIGNAL | (opt_coalesce && c->eof[d] && !c->ended[1 - d] ? MSG_MORE : 0);
    if (link) {
        /* All of it or a failure, so that what is linked behind it never
         * runs on a block still being sent. */
        s->msg_flags |= MSG_WAITALL;
        s->flags |= IOSQE_IO_LINK;
    }
    c->chained[d] = link;
    tag(s, c, OP_SEND0 + d);
}

static void post_connect(struct uconn *c)
{
    struct io_uring_sqe *s;
    useq(IORING_OP_CONNECT, c, c->fd[1], &s);
    s->addr = (uintptr_t)&backend_addr;
    s->off = sizeof backend_addr;
    tag(s, c, OP_CONNECT);
    if (opt_link) {
        s->flags |= IOSQE_IO_LINK;
        post_recv(c, 1, 0);
    }
}

static void post_close(struct uconn *c, int side)
{
    struct io_uring_sqe *s;
    useq(IORING_OP_CLOSE, c, opt_direct ? 0 : c->fd[side], &s);
    s->flags &= ~IOSQE_FIXED_FILE;
    if (opt_direct) {
        s->fd = 0;
        s->file_index = c->fd[side] + 1;
    }
    tag(s, c, OP_CLOSE);
}

static void post_shutdown(struct uconn *c, int side, int how, int op)
{
    struct io_uring_sqe *s;
    useq(IORING_OP_SHUTDOWN, c, c->fd[side], &s);
    s->len = how;
    tag(s, c, op);
}

/* Broken: wake whatever is pending with a full shutdown; the connection is
 * closed once nothing is in flight. */
static void ubreak(struct uconn *c)
{
    if (c->broken)
        return;
    c->broken = 1;
    if (c->fd[0] >= 0)
        post_shutdown(c, 0, SHUT_RDWR, OP_KILL);
    if (c->fd[1] >= 0)
        post_shutdown(c, 1, SHUT_RDWR, OP_KILL);
}

static void udone(struct uconn *c)
{
    if (c->inflight)
        return;
    if (c->fd[0] >= 0 || c->fd[1] >= 0) {
        for (int side = 0; side < 2; side++)
            if (c->fd[side] >= 0) {
                post_close(c, side);
                c->fd[side] = -1;
            }
        return;
    }
    c->next = ustock;
    ustock = c;
}

/* Direction d has its block (or its end) in hand: pass it on. */
static void uforward(struct uconn *c, int d)
{
    if ((c->len[d] || c->eof[d]) && !c->connected) {
        c->waiting = 1;
        return;
    }
    if (c->len[d]) {
        if (!opt_link) {
            post_send(c, d, 0);
        } else if (!c->eof[d]) {
            post_send(c, d, 1);
            post_recv(c, d, 0);
        } else if (!c->ended[1 - d]) {
            post_send(c, d, 1);
            c->ended[d] = 1;
            post_shutdown(c, 1 - d, SHUT_WR, OP_SHUT);
        } else {
            post_send(c, d, 0);
        }
        return;
    }
    if (c->eof[d]) {
        c->ended[d] = 1;
        if (!c->ended[1 - d])
            post_shutdown(c, 1 - d, SHUT_WR, OP_SHUT);
        /* both ended: udone closes once the last completion is in */
        return;
    }
    post_recv(c, d, 0);
}

static void ucomplete(struct io_uring_cqe *e, int lfd)
{
    int op = e->user_data & 15;
    struct uconn *c = (struct uconn *)(uintptr_t)(e->user_data & ~(uint64_t)15);
    int res = e->res;
    if (op == OP_ACCEPT) {
        if (!(e->flags & IORING_CQE_F_MORE))
            post_accept(lfd);
        if (res < 0)
            return;
        c = ustock;
        if (c)
            ustock = c->next;
        else
            c = aligned_alloc(16, sizeof *c);
        memset(c, 0, offsetof(struct uconn, buf));
        c->fd[0] = res;
        c->fd[1] = -1;
        if (opt_link)
            post_recv(c, 0, 0);
        if (opt_sys_socket && !opt_direct) {
            c->fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            post_connect(c);
        } else {
            struct io_uring_sqe *s;
            useq(IORING_OP_SOCKET, c, AF_INET, &s);
            s->flags &= ~IOSQE_FIXED_FILE;
            /* A ring-only descriptor cannot be inherited anyway. */
            s->off = SOCK_STREAM | (opt_direct ? 0 : SOCK_CLOEXEC);
            if (opt_direct)
                s->file_index = IORING_FILE_INDEX_ALLOC;
            tag(s, c, OP_SOCKET);
        }
        return;
    }
    c->inflight--;
    switch (op) {
    case OP_SOCKET:
        if (res < 0) {
            ubreak(c);
            break;
        }
        c->fd[1] = res;
        if (c->broken)
            break;
        post_connect(c);
        break;
    case OP_CONNECT:
        if (res < 0) {
            ubreak(c);
            break;
        }
        if (c->broken)
            break;
        c->connected = 1;
        if (!opt_link) {
            post_recv(c, 0, 0);
            post_recv(c, 1, 0);
        } else if (c->waiting) {
            uforward(c, 0);
        }
        break;
    case OP_RECV0:
    case OP_RECV1:
    case OP_PEEK0:
    case OP_PEEK1: {
        int d = (op == OP_RECV1 || op == OP_PEEK1);
        int peek = op >= OP_PEEK0;
        if (c->broken)
            break;
        if (peek) {
            /* A non-waiting look behind a block already in hand. */
            if (res == 0)
                c->eof[d] = 1;
            else if (res > 0)
                c->len[d] += res; /* it read right after the block */
            else if (res != -EAGAIN) {
                ubreak(c);
                break;
            }
            uforward(c, d);
            break;
        }
        if (res < 0) {
            ubreak(c);
            break;
        }
        if (res == 0) {
            c->eof[d] = 1;
            uforward(c, d);
            break;
        }
        c->off[d] = 0;
        c->len[d] = res;
        if (opt_coalesce && !(e->flags & IORING_CQE_F_SOCK_NONEMPTY) && res < BUFSZ / 2) {
            /* Is the end of stream right behind it? Read after the block. */
            struct io_uring_sqe *p;
            useq(IORING_OP_RECV, c, c->fd[d], &p);
            p->addr = (uintptr_t)(c->buf[d] + res);
            p->len = BUFSZ - res;
            p->msg_flags = MSG_DONTWAIT;
            tag(p, c, OP_PEEK0 + d);
            break;
        }
        uforward(c, d);
        break;
    }
    case OP_SEND0:
    case OP_SEND1: {
        int d = op - OP_SEND0;
        if (c->broken)
            break;
        if (res < 0) {
            ubreak(c);
            break;
        }
        c->off[d] += res;
        c->len[d] -= res;
        if (c->chained[d]) {
            /* Its follow-up is already under way. */
            if (c->len[d])
                ubreak(c);
            break;
        }
        uforward(c, d);
        break;
    }
    case OP_SHUT:
        if (res < 0 && !c->broken)
            ubreak(c);
        break;
    case OP_KILL:
    case OP_CLOSE:
        break;
    }
    if (c->broken || (c->ended[0] && c->ended[1]))
        udone(c);
}

static void *uring_loop(void *arg)
{
    (void)arg;
    int lfd = make_listener();
    ring_init(&R);
    post_accept(lfd);
    for (;;) {
        /* One call per turn submits the turn's batch and waits for a
         * completion (at once if one is already in). */
        if (ring_enter(&R, 1) < 0 && errno != EINTR && errno != EBUSY)
            die("io_uring_enter");
        unsigned head = *R.cq_head, tail = __atomic_load_n(R.cq_tail, __ATOMIC_ACQUIRE);
        for (; head != tail; head++)
            ucomplete(&R.cqes[head & R.cq_mask], lfd);
        __atomic_store_n(R.cq_head, head, __ATOMIC_RELEASE);
    }
    return NULL;
}

/* ------------------------------------------------------------------ main */

static void addr(struct sockaddr_in *a, const char *host, const char *port)
{
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(atoi(port));
    if (inet_pton(AF_INET, host, &a->sin_addr) != 1) {
        fprintf(stderr, "floorfwd: %s is not an IPv4 address\n", host);
        exit(2);
    }
}

int main(int argc, char **argv)
{
    const char *mode = "epoll";
    int threads = 1, o;
    while ((o = getopt(argc, argv, "m:t:cD1FsLB")) != -1) {
        switch (o) {
        case 'm': mode = optarg; break;
        case 't': threads = atoi(optarg); break;
        case 'c': opt_coalesce = 1; break;
        case 'D': opt_defer = 1; break;
        case '1': opt_single_accept = 1; break;
        case 'F': opt_direct = 1; break;
        case 's': opt_sys_socket = 1; break;
        case 'L': opt_link = 1; break;
        case 'B': opt_unbatched = 1; break;
        default: return 2;
        }
    }
    if (argc - optind != 4) {
        fprintf(stderr, "usage: floorfwd [-m epoll|uring] [-t N] [-c] [-D] [-1] [-F] [-s] [-L] [-B] "
                        "LHOST LPORT BHOST BPORT\n");
        return 2;
    }
    addr(&listen_addr, argv[optind], argv[optind + 1]);
    addr(&backend_addr, argv[optind + 2], argv[optind + 3]);
    signal(SIGPIPE, SIG_IGN);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    void *(*loop)(void *) = strcmp(mode, "uring") == 0 ? uring_loop : epoll_loop;
    pthread_t t;
    for (int i = 1; i < threads; i++)
        pthread_create(&t, NULL, loop, NULL);
    loop(NULL);
    return 0;
}
