/* pcsc_bench: one PC/SC client for both stacks.
 *
 * Compiled once against pcsc-lite's headers. The library is loaded with
 * dlopen("libpcsclite.so.1") at a moment of our choosing (so that the memory
 * figure can see what loading it costs), found through the ordinary search
 * path: the system's pcsc-lite client library, or morvex when
 * LD_LIBRARY_PATH puts build/lib/pcsclite first. Every function is called
 * through a pointer typed from pcsc-lite's own declarations.
 *
 * Modes (every figure is printed as one JSON object per line):
 *
 *   pcsc_bench list
 *       the readers, one per line
 *   pcsc_bench ops --reader NAME [--seconds S] [--min-count N] [--watch LABEL=PID]...
 *       per-call wall time (median, p99), calls per second and CPU time per
 *       call of this process and of every watched process, for: transmit of
 *       a case-1 APDU, of a 256-byte and a 4 KiB (extended Le) response,
 *       SCardStatus, SCardGetStatusChange with time-out 0 on the reader's
 *       unchanged state, Begin+EndTransaction, Connect+Disconnect,
 *       EstablishContext+ReleaseContext beside a live context and as the
 *       only context
 *   pcsc_bench scale --reader NAME --procs K [--seconds S]
 *       K processes transmitting case-1 APDUs to one card at once
 *   pcsc_bench idle --reader NAME [--seconds S] [--watch LABEL=PID]...
 *       CPU used while waiting in SCardGetStatusChange(INFINITE) on the
 *       reader's current state, until SCardCancel after S seconds
 *   pcsc_bench mem
 *       resident memory before loading the library, after loading it and
 *       after SCardEstablishContext
 *   pcsc_bench apdus --reader NAME --count N
 *       N case-1 APDUs and nothing else (for strace -c)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <winscard.h>

/* ------------------------------------------------------------------------ */
/* The library */

static struct {
  __typeof__(SCardEstablishContext) *EstablishContext;
  __typeof__(SCardReleaseContext) *ReleaseContext;
  __typeof__(SCardListReaders) *ListReaders;
  __typeof__(SCardConnect) *Connect;
  __typeof__(SCardDisconnect) *Disconnect;
  __typeof__(SCardBeginTransaction) *BeginTransaction;
  __typeof__(SCardEndTransaction) *EndTransaction;
  __typeof__(SCardStatus) *Status;
  __typeof__(SCardGetStatusChange) *GetStatusChange;
  __typeof__(SCardTransmit) *Transmit;
  __typeof__(SCardCancel) *Cancel;
  const SCARD_IO_REQUEST *t1Pci;
} api;

static void die(const char *what, LONG rv) {
  fprintf(stderr, "pcsc_bench: %s: 0x%08lX\n", what, (unsigned long)rv);
  exit(1);
}

static void *need(void *lib, const char *name) {
  void *p = dlsym(lib, name);
  if (p == NULL) {
    fprintf(stderr, "pcsc_bench: %s not found: %s\n", name, dlerror());
    exit(1);
  }
  return p;
}

static void loadLibrary(void) {
  void *lib = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_GLOBAL);
  if (lib == NULL) {
    fprintf(stderr, "pcsc_bench: %s\n", dlerror());
    exit(1);
  }
  api.EstablishContext = need(lib, "SCardEstablishContext");
  api.ReleaseContext = need(lib, "SCardReleaseContext");
  api.ListReaders = need(lib, "SCardListReaders");
  api.Connect = need(lib, "SCardConnect");
  api.Disconnect = need(lib, "SCardDisconnect");
  api.BeginTransaction = need(lib, "SCardBeginTransaction");
  api.EndTransaction = need(lib, "SCardEndTransaction");
  api.Status = need(lib, "SCardStatus");
  api.GetStatusChange = need(lib, "SCardGetStatusChange");
  api.Transmit = need(lib, "SCardTransmit");
  api.Cancel = need(lib, "SCardCancel");
  api.t1Pci = need(lib, "g_rgSCardT1Pci");
}

/* ------------------------------------------------------------------------ */
/* Clocks */

static double nowNs(clockid_t clock) {
  struct timespec ts;
  if (clock_gettime(clock, &ts) != 0) return 0;
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static double monoNs(void) { return nowNs(CLOCK_MONOTONIC); }

/* Processes whose CPU time is watched during a phase. */
#define MAX_WATCH 4
static int g_watchCount;
static char g_watchLabel[MAX_WATCH][32];
static clockid_t g_watchClock[MAX_WATCH];

static void addWatch(const char *item) {
  const char *eq = strchr(item, '=');
  if (eq == NULL || g_watchCount == MAX_WATCH || eq - item >= 32) {
    fprintf(stderr, "pcsc_bench: bad --watch %s\n", item);
    exit(2);
  }
  pid_t pid = (pid_t)atoi(eq + 1);
  clockid_t clock;
  int rc = clock_getcpuclockid(pid, &clock);
  if (rc != 0) {
    fprintf(stderr, "pcsc_bench: no CPU clock for pid %d: %s\n", (int)pid, strerror(rc));
    exit(1);
  }
  memcpy(g_watchLabel[g_watchCount], item, (size_t)(eq - item));
  g_watchLabel[g_watchCount][eq - item] = '\0';
  g_watchClock[g_watchCount] = clock;
  ++g_watchCount;
}

struct CpuMark {
  double self;
  double watched[MAX_WATCH];
};

static void markCpu(struct CpuMark *m) {
  m->self = nowNs(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < g_watchCount; ++i) m->watched[i] = nowNs(g_watchClock[i]);
}

/* Prints ", "cpu_LABEL_us": x" for each watched process: CPU time per call. */
static void printWatched(const struct CpuMark *a, const struct CpuMark *b, double calls) {
  for (int i = 0; i < g_watchCount; ++i) {
    printf(", \"cpu_%s_us\": %.3f", g_watchLabel[i], (b->watched[i] - a->watched[i]) / 1e3 / calls);
  }
}

/* ------------------------------------------------------------------------ */
/* Samples */

struct Samples {
  double *ns;
  size_t count, capacity;
};

static void addSample(struct Samples *s, double ns) {
  if (s->count == s->capacity) {
    s->capacity = s->capacity ? s->capacity * 2 : 4096;
    s->ns = realloc(s->ns, s->capacity * sizeof *s->ns);
    if (s->ns == NULL) {
      fprintf(stderr, "pcsc_bench: out of memory\n");
      exit(1);
    }
  }
  s->ns[s->count++] = ns;
}

static int compareDouble(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double quantile(struct Samples *s, double q) {
  size_t i = (size_t)((double)s->count * q);
  if (i >= s->count) i = s->count - 1;
  return s->ns[i];
}

/* ------------------------------------------------------------------------ */
/* Options */

static const char *g_reader;
static double g_seconds = 2.0;
static long g_minCount = 2000;
static long g_procs = 1;
static long g_count = 1000;

static void parseOptions(int argc, char **argv, int from) {
  for (int i = from; i < argc; i += 2) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (v == NULL) {
      fprintf(stderr, "pcsc_bench: %s needs a value\n", a);
      exit(2);
    }
    if (strcmp(a, "--reader") == 0) g_reader = v;
    else if (strcmp(a, "--seconds") == 0) g_seconds = atof(v);
    else if (strcmp(a, "--min-count") == 0) g_minCount = atol(v);
    else if (strcmp(a, "--procs") == 0) g_procs = atol(v);
    else if (strcmp(a, "--count") == 0) g_count = atol(v);
    else if (strcmp(a, "--watch") == 0) addWatch(v);
    else {
      fprintf(stderr, "pcsc_bench: unknown option %s\n", a);
      exit(2);
    }
  }
  if (g_seconds <= 0 || g_minCount < 1 || g_procs < 1 || g_count < 1) {
    fprintf(stderr, "pcsc_bench: bad option value\n");
    exit(2);
  }
}

static void needReader(void) {
  if (g_reader == NULL) {
    fprintf(stderr, "pcsc_bench: --reader NAME is required\n");
    exit(2);
  }
}

/* ------------------------------------------------------------------------ */
/* The calls measured */

static SCARDCONTEXT g_context;
static SCARDHANDLE g_card;

static const BYTE kCase1[] = {0x00, 0xA4, 0x04, 0x00};                       /* 90 00 */
static const BYTE kGen256[] = {0x80, 0xD0, 0x01, 0x00};                      /* 256 bytes */
static const BYTE kGen4k[] = {0x80, 0xD0, 0x00, 0x00, 0x00, 0x10, 0x00};    /* Le 4096 */
static BYTE g_response[8192];

static void connectCard(SCARDCONTEXT context, SCARDHANDLE *card) {
  DWORD protocol = 0;
  LONG rv = api.Connect(context, g_reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, card, &protocol);
  if (rv != SCARD_S_SUCCESS) die("SCardConnect", rv);
}

static void transmit(SCARDHANDLE card, const BYTE *apdu, DWORD length, DWORD expected) {
  DWORD got = sizeof g_response;
  LONG rv = api.Transmit(card, api.t1Pci, apdu, length, NULL, g_response, &got);
  if (rv != SCARD_S_SUCCESS) die("SCardTransmit", rv);
  if (got != expected || g_response[got - 2] != 0x90 || g_response[got - 1] != 0x00) {
    fprintf(stderr, "pcsc_bench: response of %lu bytes, %lu expected\n", (unsigned long)got,
            (unsigned long)expected);
    exit(1);
  }
}

static int opTransmitCase1(void) { transmit(g_card, kCase1, sizeof kCase1, 2); return 1; }
static int opTransmit256(void) { transmit(g_card, kGen256, sizeof kGen256, 258); return 1; }
static int opTransmit4k(void) { transmit(g_card, kGen4k, sizeof kGen4k, 4098); return 1; }

static int opStatus(void) {
  char name[512];
  DWORD nameLength = sizeof name, state = 0, protocol = 0, atrLength = MAX_ATR_SIZE;
  BYTE atr[MAX_ATR_SIZE];
  LONG rv = api.Status(g_card, name, &nameLength, &state, &protocol, atr, &atrLength);
  if (rv != SCARD_S_SUCCESS) die("SCardStatus", rv);
  return 1;
}

/* One look at the reader's state with time-out 0, from `current`; the
 * call must give `expected`. The event state found. */
static DWORD lookAtReader(DWORD current, LONG expected, const char *what) {
  SCARD_READERSTATE state;
  memset(&state, 0, sizeof state);
  state.szReader = g_reader;
  state.dwCurrentState = current;
  LONG rv = api.GetStatusChange(g_context, 0, &state, 1);
  if (rv != expected) die(what, rv);
  return state.dwEventState;
}

/* A look at the reader's state that finds it unchanged, as PC/SC programs
 * make before nearly every operation: time-out 0 with the state the last
 * look returned, which times out. */
static DWORD g_knownState;
static int opStatusChangeKnown(void) {
  lookAtReader(g_knownState, SCARD_E_TIMEOUT, "SCardGetStatusChange (time-out 0, unchanged)");
  return 1;
}

static void learnKnownState(void) {
  g_knownState = lookAtReader(SCARD_STATE_UNAWARE, SCARD_S_SUCCESS, "SCardGetStatusChange (current state)") &
                 ~(DWORD)SCARD_STATE_CHANGED;
}

static int opTransaction(void) {
  LONG rv = api.BeginTransaction(g_card);
  if (rv != SCARD_S_SUCCESS) die("SCardBeginTransaction", rv);
  rv = api.EndTransaction(g_card, SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS) die("SCardEndTransaction", rv);
  return 1;
}

static int opConnect(void) {
  SCARDHANDLE card;
  connectCard(g_context, &card);
  LONG rv = api.Disconnect(card, SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS) die("SCardDisconnect", rv);
  return 1;
}

static int opContext(void) {
  SCARDCONTEXT context;
  LONG rv = api.EstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
  if (rv != SCARD_S_SUCCESS) die("SCardEstablishContext", rv);
  rv = api.ReleaseContext(context);
  if (rv != SCARD_S_SUCCESS) die("SCardReleaseContext", rv);
  return 1;
}

/* Times op until both the time and the count are reached (count at least
 * minCount, time at least seconds), after a short warm-up. */
static void measure(const char *name, int (*op)(void), double seconds, long minCount, long warmup) {
  struct Samples s = {0};
  for (long i = 0; i < warmup; ++i) op();
  struct CpuMark a, b;
  markCpu(&a);
  const double start = monoNs();
  const double until = start + seconds * 1e9;
  double t = start;
  while ((long)s.count < minCount || t < until) {
    const double t0 = monoNs();
    op();
    t = monoNs();
    addSample(&s, t - t0);
  }
  const double wall = t - start;
  markCpu(&b);
  qsort(s.ns, s.count, sizeof *s.ns, compareDouble);
  const double calls = (double)s.count;
  printf("{\"mode\": \"ops\", \"op\": \"%s\", \"count\": %zu, \"median_us\": %.3f, \"p99_us\": %.3f, "
         "\"per_second\": %.1f, \"cpu_client_us\": %.3f",
         name, s.count, quantile(&s, 0.5) / 1e3, quantile(&s, 0.99) / 1e3, calls / (wall / 1e9),
         (b.self - a.self) / 1e3 / calls);
  printWatched(&a, &b, calls);
  printf("}\n");
  fflush(stdout);
  free(s.ns);
}

static void establish(void) {
  LONG rv = api.EstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &g_context);
  if (rv != SCARD_S_SUCCESS) die("SCardEstablishContext", rv);
}

static int modeOps(void) {
  needReader();
  loadLibrary();
  /* As the only context first: for morvex the first context of a process
   * runs a discovery pass, so this is the cost of a program that opens and
   * closes its one context. */
  measure("context_only", opContext, g_seconds / 4, g_minCount / 20 + 1, 3);
  establish();
  connectCard(g_context, &g_card);
  const long warm = 200;
  measure("transmit_case1", opTransmitCase1, g_seconds, g_minCount, warm);
  measure("transmit_256", opTransmit256, g_seconds, g_minCount, warm);
  measure("transmit_4k", opTransmit4k, g_seconds, g_minCount / 4 + 1, warm / 4);
  measure("status", opStatus, g_seconds, g_minCount, warm);
  learnKnownState();
  measure("status_change_known", opStatusChangeKnown, g_seconds, g_minCount / 4 + 1, warm / 4);
  measure("transaction", opTransaction, g_seconds, g_minCount, warm);
  measure("connect", opConnect, g_seconds, g_minCount / 4 + 1, warm / 4);
  measure("context", opContext, g_seconds, g_minCount / 4 + 1, warm / 4);
  api.Disconnect(g_card, SCARD_LEAVE_CARD);
  api.ReleaseContext(g_context);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Scaling: K processes on one card */

static int modeScale(void) {
  needReader();
  loadLibrary();
  int ready[2], start[2], results[2];
  if (pipe(ready) != 0 || pipe(start) != 0 || pipe(results) != 0) {
    perror("pipe");
    return 1;
  }
  for (long k = 0; k < g_procs; ++k) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid == 0) {
      close(ready[0]);
      close(start[1]);
      close(results[0]);
      SCARDCONTEXT context;
      SCARDHANDLE card;
      LONG rv = api.EstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
      if (rv != SCARD_S_SUCCESS) die("SCardEstablishContext", rv);
      connectCard(context, &card);
      transmit(card, kCase1, sizeof kCase1, 2);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      char c;
      while (read(start[0], &c, 1) < 0 && errno == EINTR) {
      }
      long done = 0;
      const double t0 = monoNs();
      const double until = t0 + g_seconds * 1e9;
      double t = t0;
      while (t < until) {
        transmit(card, kCase1, sizeof kCase1, 2);
        ++done;
        t = monoNs();
      }
      double line[2] = {(double)done, (t - t0) / 1e9};
      if (write(results[1], line, sizeof line) != (ssize_t)sizeof line) _exit(1);
      api.Disconnect(card, SCARD_LEAVE_CARD);
      api.ReleaseContext(context);
      _exit(0);
    }
  }
  close(ready[1]);
  close(start[0]);
  close(results[1]);
  for (long k = 0; k < g_procs; ++k) {
    char c;
    if (read(ready[0], &c, 1) != 1) {
      fprintf(stderr, "pcsc_bench: a client did not get ready\n");
      return 1;
    }
  }
  close(start[1]); /* every child's read ends now */
  double total = 0, longest = 0;
  long got = 0;
  for (long k = 0; k < g_procs; ++k) {
    double line[2];
    if (read(results[0], line, sizeof line) != (ssize_t)sizeof line) break;
    total += line[0];
    if (line[1] > longest) longest = line[1];
    ++got;
  }
  int failed = 0;
  for (long k = 0; k < g_procs; ++k) {
    int status = 0;
    if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  if (failed || got != g_procs) {
    fprintf(stderr, "pcsc_bench: a client failed\n");
    return 1;
  }
  printf("{\"mode\": \"scale\", \"procs\": %ld, \"apdus\": %.0f, \"per_second\": %.1f}\n", g_procs, total,
         total / longest);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Idle: a wait with INFINITE */

static void *cancelLater(void *arg) {
  (void)arg;
  struct timespec ts;
  ts.tv_sec = (time_t)g_seconds;
  ts.tv_nsec = (long)((g_seconds - (double)ts.tv_sec) * 1e9);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  LONG rv = api.Cancel(g_context);
  if (rv != SCARD_S_SUCCESS) die("SCardCancel", rv);
  return NULL;
}

static int modeIdle(void) {
  needReader();
  loadLibrary();
  establish();
  SCARD_READERSTATE state;
  memset(&state, 0, sizeof state);
  state.szReader = g_reader;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  LONG rv = api.GetStatusChange(g_context, 0, &state, 1);
  if (rv != SCARD_S_SUCCESS) die("SCardGetStatusChange (current state)", rv);
  /* Settle: the first state of a reader may still change (a card being
   * powered); wait for a quiet second. */
  for (int i = 0; i < 10; ++i) {
    state.dwCurrentState = state.dwEventState & ~(DWORD)SCARD_STATE_CHANGED;
    rv = api.GetStatusChange(g_context, 1000, &state, 1);
    if (rv == SCARD_E_TIMEOUT) break;
    if (rv != SCARD_S_SUCCESS) die("SCardGetStatusChange (settle)", rv);
  }
  const DWORD waitedOn = state.dwCurrentState;
  pthread_t canceller;
  struct CpuMark a, b;
  markCpu(&a);
  const double t0 = monoNs();
  if (pthread_create(&canceller, NULL, cancelLater, NULL) != 0) {
    fprintf(stderr, "pcsc_bench: no thread\n");
    return 1;
  }
  rv = api.GetStatusChange(g_context, INFINITE, &state, 1);
  const double t1 = monoNs();
  markCpu(&b);
  pthread_join(canceller, NULL);
  if (rv != SCARD_E_CANCELLED) {
    fprintf(stderr, "pcsc_bench: the wait ended with 0x%08lX, state 0x%lX -> 0x%lX\n", (unsigned long)rv,
            (unsigned long)waitedOn, (unsigned long)state.dwEventState);
    return 1;
  }
  const double wallNs = t1 - t0;
  printf("{\"mode\": \"idle\", \"reader\": \"%s\", \"state\": \"0x%lX\", \"seconds\": %.3f, "
         "\"cpu_client_ms\": %.3f, \"cpu_client_pct\": %.4f",
         g_reader, (unsigned long)(waitedOn & 0xFFFF), wallNs / 1e9, (b.self - a.self) / 1e6,
         100.0 * (b.self - a.self) / wallNs);
  for (int i = 0; i < g_watchCount; ++i) {
    const double used = b.watched[i] - a.watched[i];
    printf(", \"cpu_%s_ms\": %.3f, \"cpu_%s_pct\": %.4f", g_watchLabel[i], used / 1e6, g_watchLabel[i],
           100.0 * used / wallNs);
  }
  printf("}\n");
  api.ReleaseContext(g_context);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Memory */

static long residentKiB(void) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmRSS:", 6) == 0) {
      kib = atol(line + 6);
      break;
    }
  }
  fclose(f);
  return kib;
}

static int modeMem(void) {
  const long before = residentKiB();
  loadLibrary();
  const long loaded = residentKiB();
  establish();
  const long established = residentKiB();
  api.ReleaseContext(g_context);
  printf("{\"mode\": \"mem\", \"rss_start_kib\": %ld, \"rss_loaded_kib\": %ld, \"rss_context_kib\": %ld, "
         "\"load_kib\": %ld, \"context_kib\": %ld, \"total_kib\": %ld}\n",
         before, loaded, established, loaded - before, established - loaded, established - before);
  return 0;
}

/* ------------------------------------------------------------------------ */

static int modeList(void) {
  loadLibrary();
  establish();
  char *names = NULL;
  DWORD length = SCARD_AUTOALLOCATE;
  LONG rv = api.ListReaders(g_context, NULL, (LPSTR)&names, &length);
  if (rv != SCARD_S_SUCCESS) die("SCardListReaders", rv);
  for (const char *p = names; *p != '\0'; p += strlen(p) + 1) printf("%s\n", p);
  api.ReleaseContext(g_context);
  return 0;
}

static int modeApdus(void) {
  needReader();
  loadLibrary();
  establish();
  connectCard(g_context, &g_card);
  for (long i = 0; i < g_count; ++i) transmit(g_card, kCase1, sizeof kCase1, 2);
  api.Disconnect(g_card, SCARD_LEAVE_CARD);
  api.ReleaseContext(g_context);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: pcsc_bench list|ops|scale|idle|mem|apdus [options]\n");
    return 2;
  }
  parseOptions(argc, argv, 2);
  const char *mode = argv[1];
  if (strcmp(mode, "list") == 0) return modeList();
  if (strcmp(mode, "ops") == 0) return modeOps();
  if (strcmp(mode, "scale") == 0) return modeScale();
  if (strcmp(mode, "idle") == 0) return modeIdle();
  if (strcmp(mode, "mem") == 0) return modeMem();
  if (strcmp(mode, "apdus") == 0) return modeApdus();
  fprintf(stderr, "pcsc_bench: unknown mode %s\n", mode);
  return 2;
}
