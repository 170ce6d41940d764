/*
 * A minimal kernel HID device made through /dev/uhid, used to check the
 * guest kernel and Debian's hidapi before any simulated reader is involved.
 *
 *   uhid_probe [--uhid PATH] [--vendor 0x1209] [--product 0x4d01]
 *              [--name TEXT] [--release 0x0100]
 *
 * The device is vendor-defined (usage page 0xFF00, usage 1) with one 64-byte
 * input and one 64-byte output report and no report ids. After UHID_CREATE2
 * the probe prints "ready" on stdout and answers every output report:
 *
 *   output data d[0..n-1] (d[0] is the report number 0 that hidraw passes on)
 *   normal answer, one 64-byte input report a[]:
 *     a[0] = n (the size of the output event as the kernel handed it over)
 *     a[i] = d[i] + 1 for 1 <= i < min(n, 64), 0 beyond
 *   d[1] == 0xEE: one input report of d[2] bytes (1..64), each byte 0xEE
 *   d[1] == 0xEF: d[2] input reports (1..32), report k filled with the byte k
 *   d[1] == 0xED: the normal answer, then the probe closes the descriptor and
 *                 ends (the device goes away right after its answer)
 *
 * Report requests of the kernel (GET_REPORT/SET_REPORT) are refused with EIO.
 * One line per kernel event goes to stderr. SIGTERM, SIGINT or the end of
 * stdin close the uhid descriptor, which removes the device, and end the
 * probe with status 0.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kReportBytes = 64 };

static const uint8_t kDescriptor[] = {
    0x06, 0x00, 0xFF, /* Usage Page (vendor 0xFF00) */
    0x09, 0x01,       /* Usage (1) */
    0xA1, 0x01,       /* Collection (Application) */
    0x09, 0x20,       /*   Usage (0x20) */
    0x15, 0x00,       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00, /*   Logical Maximum (255) */
    0x75, 0x08,       /*   Report Size (8) */
    0x95, kReportBytes, /* Report Count (64) */
    0x81, 0x02,       /*   Input (Data, Variable, Absolute) */
    0x09, 0x21,       /*   Usage (0x21) */
    0x15, 0x00,       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00, /*   Logical Maximum (255) */
    0x75, 0x08,       /*   Report Size (8) */
    0x95, kReportBytes, /* Report Count (64) */
    0x91, 0x02,       /*   Output (Data, Variable, Absolute) */
    0xC0,             /* End Collection */
};

static volatile sig_atomic_t g_stop = 0;

static void onSignal(int sig) {
  (void)sig;
  g_stop = 1;
}

static int writeEvent(int fd, const struct uhid_event* ev) {
  for (;;) {
    const ssize_t n = write(fd, ev, sizeof *ev);
    if (n < 0 && errno == EINTR) continue;
    if (n != (ssize_t)sizeof *ev) {
      fprintf(stderr, "uhid_probe: write event %u: %s\n", ev->type, n < 0 ? strerror(errno) : "short write");
      return -1;
    }
    return 0;
  }
}

static int sendInput(int fd, const uint8_t* data, size_t len) {
  struct uhid_event ev;
  memset(&ev, 0, sizeof ev);
  ev.type = UHID_INPUT2;
  ev.u.input2.size = (uint16_t)len;
  memcpy(ev.u.input2.data, data, len);
  return writeEvent(fd, &ev);
}

static int answerOutput(int fd, const uint8_t* d, size_t n) {
  uint8_t a[kReportBytes];
  memset(a, 0, sizeof a);
  if (n >= 3 && d[1] == 0xEE) {
    size_t len = d[2];
    if (len < 1) len = 1;
    if (len > kReportBytes) len = kReportBytes;
    memset(a, 0xEE, len);
    return sendInput(fd, a, len);
  }
  if (n >= 3 && d[1] == 0xEF) {
    unsigned count = d[2];
    if (count < 1) count = 1;
    if (count > 32) count = 32;
    for (unsigned k = 1; k <= count; ++k) {
      memset(a, (int)k, sizeof a);
      if (sendInput(fd, a, sizeof a) != 0) return -1;
    }
    return 0;
  }
  a[0] = (uint8_t)(n > 255 ? 255 : n);
  for (size_t i = 1; i < n && i < kReportBytes; ++i) a[i] = (uint8_t)(d[i] + 1);
  if (n >= 2 && d[1] == 0xED) g_stop = 1;
  return sendInput(fd, a, sizeof a);
}

static int replyRequest(int fd, const struct uhid_event* in) {
  struct uhid_event ev;
  memset(&ev, 0, sizeof ev);
  if (in->type == UHID_GET_REPORT) {
    ev.type = UHID_GET_REPORT_REPLY;
    ev.u.get_report_reply.id = in->u.get_report.id;
    ev.u.get_report_reply.err = EIO;
  } else {
    ev.type = UHID_SET_REPORT_REPLY;
    ev.u.set_report_reply.id = in->u.set_report.id;
    ev.u.set_report_reply.err = EIO;
  }
  return writeEvent(fd, &ev);
}

static unsigned long number(const char* s, const char* what) {
  char* end = NULL;
  errno = 0;
  const unsigned long v = strtoul(s, &end, 0);
  if (errno != 0 || end == s || *end != 0 || v > 0xFFFFFFFFul) {
    fprintf(stderr, "uhid_probe: bad %s '%s'\n", what, s);
    exit(2);
  }
  return v;
}

int main(int argc, char** argv) {
  const char* path = "/dev/uhid";
  const char* name = "Morvex Probe";
  unsigned long vendor = 0x1209, product = 0x4d01, release = 0x0100;
  for (int i = 1; i < argc; ++i) {
    const int hasValue = i + 1 < argc;
    if (strcmp(argv[i], "--uhid") == 0 && hasValue) {
      path = argv[++i];
    } else if (strcmp(argv[i], "--vendor") == 0 && hasValue) {
      vendor = number(argv[++i], "vendor");
    } else if (strcmp(argv[i], "--product") == 0 && hasValue) {
      product = number(argv[++i], "product");
    } else if (strcmp(argv[i], "--release") == 0 && hasValue) {
      release = number(argv[++i], "release");
    } else if (strcmp(argv[i], "--name") == 0 && hasValue) {
      name = argv[++i];
    } else {
      fprintf(stderr, "usage: uhid_probe [--uhid PATH] [--vendor N] [--product N] [--release N] [--name TEXT]\n");
      return 2;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);

  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "uhid_probe: cannot open %s: %s\n", path, strerror(errno));
    return 1;
  }

  struct uhid_event ev;
  memset(&ev, 0, sizeof ev);
  ev.type = UHID_CREATE2;
  snprintf((char*)ev.u.create2.name, sizeof ev.u.create2.name, "%s", name);
  snprintf((char*)ev.u.create2.phys, sizeof ev.u.create2.phys, "uhid-probe");
  snprintf((char*)ev.u.create2.uniq, sizeof ev.u.create2.uniq, "PROBE-0001");
  ev.u.create2.rd_size = sizeof kDescriptor;
  ev.u.create2.bus = 0x03; /* BUS_USB */
  ev.u.create2.vendor = (uint32_t)vendor;
  ev.u.create2.product = (uint32_t)product;
  ev.u.create2.version = (uint32_t)release;
  memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
  if (writeEvent(fd, &ev) != 0) {
    close(fd);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);

  int status = 0;
  while (!g_stop) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[64];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      status = 1;
      break;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    memset(&ev, 0, sizeof ev);
    const ssize_t n = read(fd, &ev, sizeof ev);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      status = 1;
      break;
    }
    switch (ev.type) {
      case UHID_START: fprintf(stderr, "uhid_probe: start\n"); break;
      case UHID_STOP: fprintf(stderr, "uhid_probe: stop\n"); break;
      case UHID_OPEN: fprintf(stderr, "uhid_probe: open\n"); break;
      case UHID_CLOSE: fprintf(stderr, "uhid_probe: close\n"); break;
      case UHID_OUTPUT:
        fprintf(stderr, "uhid_probe: output %u bytes, type %u\n", ev.u.output.size, ev.u.output.rtype);
        if (ev.u.output.rtype == UHID_OUTPUT_REPORT && answerOutput(fd, ev.u.output.data, ev.u.output.size) != 0)
          status = 1;
        break;
      case UHID_GET_REPORT:
      case UHID_SET_REPORT:
        fprintf(stderr, "uhid_probe: report request %u refused\n", ev.type);
        if (replyRequest(fd, &ev) != 0) status = 1;
        break;
      default: fprintf(stderr, "uhid_probe: event %u\n", ev.type); break;
    }
  }
  close(fd); /* removes the device */
  fprintf(stderr, "uhid_probe: closed\n");
  return status;
}
