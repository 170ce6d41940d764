// morvex-stress: many client processes on the simulated devices at once,
// with faults injected into the devices and clients killed with SIGKILL,
// and the checks that nothing went wrong meanwhile.
//
//   morvex-stress [--seconds S] [--procs P] [--threads T] [--seed N]
//                 [--out DIR] [--no-faults] [--no-chaos] [--quiet-ms MS]
//                 [--uids UID,UID...] [--sandboxes]
//
// Devices: two tokens with the native test card ("ta", "tb") and a
// contactless reader with a type A card ("nfc"). P clients (stress_client)
// of T threads each run for S seconds. A fault thread removes and inserts
// cards, unplugs and plugs devices, delays, stalls and garbles answers; a
// chaos thread kills clients now and then and starts them again, a third of
// the time while the card works on a long command of theirs (the native
// card's WORK, on any of the three devices). Neither
// acts during the last quiet period, after which every client still alive
// must show successful APDUs.
//
// Failures: mismatched responses, overlapping exchanges on a device,
// doubled transactions (a foreign APDU or a reset inside a transaction),
// calls that ran past the stuck bound, result codes the interface does not
// document, clients that died on their own or did not end when told.
// With --uids the clients run as those users in turn (root only, in the
// run's private mount namespace, where it makes the devices' record folder
// /run/morvex/dev as the package does), so the devices are shared across
// users as they are on a machine with a root service beside a desktop user.
// With --sandboxes (also with --uids) every second client runs in a sandbox
// of its own: a mount namespace with its own /run (so without the devices'
// record folder), /dev/shm and runtime folder, the simulator's socket and
// device nodes still visible, as a container with the devices bound in or a
// Flatpak app with device access sees them.
// Exit status 0 when all of them are zero, 1 otherwise, 2 on bad usage.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stress_common.h"
#include "testing/sim_harness.h"

extern char** environ;

using stress::nowMs;

namespace {

struct Options {
  int seconds = 60;
  int procs = 8;
  int threads = 4;
  unsigned long seed = 0;
  std::string out;
  bool faults = true;
  bool chaos = true;
  int quietMs = -1;
  // Clients run as these uids in turn (through setpriv, each uid with a
  // runtime folder of its own); empty: as the supervisor's own.
  std::vector<unsigned> uids;
  // Every second client in a sandbox of its own.
  bool sandboxes = false;
};

const char* const kDevices[] = {stress::kTokenA, stress::kTokenB, stress::kNfc};

// The delay of the token's late-answer fault.
constexpr int kLateAnswerMs = 2500;

std::string plugLine(const std::string& dev) {
  if (dev == stress::kTokenA) return "token name=ta vid=1209 pid=4d01 card=native";
  if (dev == stress::kTokenB) return "token name=tb vid=1209 pid=4d02 card=native";
  return "nfc name=nfc vid=1209 pid=4e01 field=typeA";
}

// The device a client's reader name stands for.
std::string deviceOfReader(const std::string& reader) {
  if (reader.find("NFC") != std::string::npos) return stress::kNfc;
  if (reader.find("Mini") != std::string::npos) return stress::kTokenB;
  return stress::kTokenA;
}

std::mutex g_outLock;
FILE* g_events = nullptr;  // <ms> <what>: every fault, kill and overlap

void event(const std::string& what) {
  std::lock_guard<std::mutex> g(g_outLock);
  if (g_events == nullptr) return;
  std::fprintf(g_events, "%lld %s\n", static_cast<long long>(nowMs()), what.c_str());
  std::fflush(g_events);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard<std::mutex> g(g_outLock);
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

// ---- the simulator, shared by the threads -----------------------------

class Sim {
 public:
  explicit Sim(const std::string& scenario) : m_daemon(scenario) {}
  const std::string& socketPath() const { return m_daemon.socketPath(); }
  std::string ctl(const std::vector<std::string>& args) {
    const std::string reply = m_daemon.ctlArgs(args);
    if (reply.rfind("error", 0) == 0) {
      std::string line;
      for (const auto& a : args) line += a + " ";
      say("sim: %s-> %s", line.c_str(), reply.c_str());
    }
    return reply;
  }
  // True when the device saw two exchanges overlap since the last look.
  bool overlapSeen(const std::string& dev) {
    std::lock_guard<std::mutex> g(m_overlapLock);
    const std::string r = m_daemon.ctlArgs({"overlap", dev});
    if (r == "ok yes") {
      m_daemon.ctlArgs({"overlap-clear", dev});
      ++m_overlaps[dev];
      m_overlapTimes.emplace_back(dev, nowMs());
      say("overlap: two exchanges overlapped on %s", dev.c_str());
      event("overlap " + dev);
      return true;
    }
    return false;
  }
  std::map<std::string, int> overlaps() {
    std::lock_guard<std::mutex> g(m_overlapLock);
    return m_overlaps;
  }
  // Every overlap seen: device, time.
  std::vector<std::pair<std::string, std::int64_t>> overlapTimes() {
    std::lock_guard<std::mutex> g(m_overlapLock);
    return m_overlapTimes;
  }
  // Fetches and clears the device's record of output reports and counts
  // its command frames.
  void takeRecord(const std::string& dev) {
    std::lock_guard<std::mutex> g(m_recordLock);
    const std::string reply = m_daemon.ctlArgs({"record", dev});
    m_daemon.ctlArgs({"record-clear", dev});
    if (reply.rfind("ok", 0) != 0) return;
    std::istringstream in(reply);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      if (line.size() < 10) {
        ++m_badFrames[dev];
        continue;
      }
      const int kind = std::stoi(line.substr(2, 2), nullptr, 16);
      const int code = std::stoi(line.substr(4, 2), nullptr, 16);
      if (kind != 0x01) {
        ++m_badFrames[dev];
        continue;
      }
      ++m_frames[dev][code];
    }
  }
  std::map<std::string, std::map<int, long>> frames() {
    std::lock_guard<std::mutex> g(m_recordLock);
    return m_frames;
  }
  std::map<std::string, long> badFrames() {
    std::lock_guard<std::mutex> g(m_recordLock);
    return m_badFrames;
  }
  // One lock for every change of the device set, so an unplug and the
  // record taken before it do not cross.
  std::mutex plugLock;

 private:
  mvxsim::SimDaemon m_daemon;
  std::mutex m_overlapLock;
  std::map<std::string, int> m_overlaps;
  std::vector<std::pair<std::string, std::int64_t>> m_overlapTimes;
  std::mutex m_recordLock;
  std::map<std::string, std::map<int, long>> m_frames;
  std::map<std::string, long> m_badFrames;
};

// ---- clients --------------------------------------------------------------

struct Client {
  int slot = 0;
  int incarnation = 0;
  pid_t pid = -1;
  int input = -1;  // write end of its standard input
  std::string log;
  std::int64_t started = 0;
};

struct Run {
  Options opt;
  std::string clientBin;
  std::mutex lock;  // clients, kills, died
  std::vector<Client> clients;
  std::vector<std::string> logs;
  int kills = 0;
  int died = 0;
  std::atomic<bool> stopFaults{false};
  std::atomic<std::int64_t> lastFaultEnd{0};
  std::mutex faultLock;
  std::map<std::string, int> faultCounts;
  std::vector<std::pair<std::string, std::int64_t>> garbles;  // device, start
  // Token late answers: device, start, end.
  struct Window {
    std::string dev;
    std::int64_t start, end;
  };
  std::vector<Window> lateAnswers;
  std::vector<std::int64_t> killTimes;  // guarded by lock
  // Kills during a long command: device, kill, end of the command.
  std::vector<Window> longKills;  // guarded by lock

  // A client killed while its command waits for its answer (a late answer,
  // a long command) leaves that answer on its way. The library's next
  // exchange on the device waits for it and drops it; one whose handle was
  // opened after the command cannot see whether it already passed, and asks
  // the device with two probes, which the device takes while it still works
  // for the dead client: the simulator's watch sees a write before that
  // answer was out, an overlap that is no exchange's answer given to
  // another. True when an overlap seen on dev at t may be that: a kill
  // inside a late-answer window or a long command on dev, t after the kill
  // and at most a second (the overlap flag is looked at every second) after
  // the answer was due (an APDU sent at the end of a late-answer window is
  // answered 2.5 s after it).
  bool afterKillWithAnswerInFlight(const std::string& dev, std::int64_t t) {
    std::lock_guard<std::mutex> g(lock);
    std::lock_guard<std::mutex> f(faultLock);
    for (const Window& w : longKills) {
      if (w.dev == dev && t >= w.start && t <= w.end + 1000) return true;
    }
    for (const Window& w : lateAnswers) {
      if (w.dev != dev || t < w.start || t > w.end + kLateAnswerMs + 1000) continue;
      for (std::int64_t k : killTimes)
        if (k >= w.start && k <= w.end && k <= t) return true;
    }
    return false;
  }
};

bool spawnClient(Run& run, Client& c) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  c.log = run.opt.out + "/c" + std::to_string(c.slot) + "-" + std::to_string(c.incarnation) + ".log";
  const std::string slot = std::to_string(c.slot);
  const std::string threads = std::to_string(run.opt.threads);
  const std::string seed = std::to_string(run.opt.seed * 1000003UL + static_cast<unsigned long>(c.slot) * 7919UL +
                                          static_cast<unsigned long>(c.incarnation));
  std::vector<std::string> args = {run.clientBin, slot, threads, c.log, seed};
  std::string program = run.clientBin;
  if (!run.opt.uids.empty()) {
    // Another user: its log made for it, its own runtime folder.
    const unsigned uid = run.opt.uids[static_cast<std::size_t>(c.slot) % run.opt.uids.size()];
    const int logFd = open(c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd >= 0) {
      if (fchown(logFd, uid, uid) != 0) say("cannot give %s to uid %u", c.log.c_str(), uid);
      close(logFd);
    }
    const std::string runtime = run.opt.out + "/run-" + std::to_string(uid);
    mkdir(runtime.c_str(), 0700);
    if (chown(runtime.c_str(), uid, uid) != 0) say("cannot give %s to uid %u", runtime.c_str(), uid);
    program = "/usr/bin/setpriv";
    args.insert(args.begin(), {program, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                               "--clear-groups", "/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime});
  }
  if (run.opt.sandboxes && c.slot % 2 == 1) {
    // Its own /run, /dev/shm and runtime folder (a tmpfs over the folder the
    // client is given), in a mount namespace of its own.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string owner = "0";
    if (!run.opt.uids.empty()) {
      owner = std::to_string(run.opt.uids[static_cast<std::size_t>(c.slot) % run.opt.uids.size()]);
      runtime = nullptr;
    }
    const std::string folder = runtime != nullptr ? std::string(runtime) : run.opt.out + "/run-" + owner;
    const std::string script = "mount -t tmpfs -o mode=755 tmpfs /run && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && "
                               "mount -t tmpfs -o mode=700,uid=" + owner + ",gid=" + owner + " tmpfs '" + folder +
                               "' && exec \"$@\"";
    program = "/usr/bin/unshare";
    args.insert(args.begin(), {program, "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh"});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    say("cannot start %s: %s", run.clientBin.c_str(), std::strerror(rc));
    return false;
  }
  c.pid = pid;
  c.input = fds[1];
  c.started = nowMs();
  run.logs.push_back(c.log);
  return true;
}

void sleepMs(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- faults ---------------------------------------------------------------

void faultThread(Run& run, Sim& sim, std::int64_t until) {
  std::mt19937 rng(static_cast<std::mt19937::result_type>(run.opt.seed * 31 + 1));
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  sleepMs(2000);
  while (!run.stopFaults && nowMs() < until) {
    const std::string dev = kDevices[pick(0, 2)];
    const bool token = dev != stress::kNfc;
    const int kind = pick(0, 9);
    event("fault " + std::to_string(kind) + " " + dev + " begins");
    std::string name;
    switch (kind) {
      case 0:  // card out and back in
        name = "card-out";
        if (token) {
          sim.ctl({"remove", dev});
          sleepMs(pick(300, 1500));
          sim.ctl({"insert", dev});
        } else {
          sim.ctl({"remove", dev, "typeA"});
          sleepMs(pick(300, 1500));
          sim.ctl({"insert", dev, "typeA"});
        }
        break;
      case 1:
      case 2: {  // device unplugged and plugged back
        name = "unplug";
        std::lock_guard<std::mutex> g(sim.plugLock);
        sim.overlapSeen(dev);
        sim.takeRecord(dev);
        sim.ctl({"unplug", dev});
        sleepMs(pick(500, 2000));
        sim.ctl({"plug", plugLine(dev)});
        break;
      }
      case 3: {  // a late answer
        name = "late-answer";
        const std::int64_t from = nowMs();
        if (token) {
          sim.ctl({"fault", dev, "delay", std::to_string(kLateAnswerMs)});
        } else {
          sim.ctl({"fault", dev, "status", "01"});
          name = "tag-error";
        }
        sleepMs(3500);
        sim.ctl({"fault", dev, "clear"});
        if (token) {
          std::lock_guard<std::mutex> g(run.faultLock);
          run.lateAnswers.push_back({dev, from, nowMs()});
        }
        break;
      }
      case 4: {  // a device that stops answering, then goes
        name = "stall-unplug";
        std::lock_guard<std::mutex> g(sim.plugLock);
        sim.ctl({"fault", dev, "stall"});
        sleepMs(pick(500, 1500));
        sim.overlapSeen(dev);
        sim.takeRecord(dev);
        sim.ctl({"unplug", dev});
        sleepMs(pick(300, 1000));
        sim.ctl({"plug", plugLine(dev)});
        break;
      }
      case 5:
      case 6: {  // a garbled report
        name = "garble";
        {
          std::lock_guard<std::mutex> g(run.faultLock);
          run.garbles.emplace_back(dev, nowMs());
        }
        char mask[8];
        std::snprintf(mask, sizeof mask, "%u", stress::kGarbleMask);
        sim.ctl({"fault", dev, "garble", mask});
        sleepMs(2500);
        sim.ctl({"fault", dev, "clear"});
        break;
      }
      case 7:
        name = "short-report";
        // At least one byte: a report cut to nothing is lost, which is a
        // stall of the device (the next exchange waits out its whole
        // time-out), not a short report.
        sim.ctl({"fault", dev, "short", std::to_string(pick(1, 40))});
        sleepMs(2500);
        sim.ctl({"fault", dev, "clear"});
        break;
      case 8:
        name = "lost-followup";
        sim.ctl({"fault", dev, "drop-followup"});
        sleepMs(2500);
        sim.ctl({"fault", dev, "clear"});
        break;
      default:
        name = token ? "error-status" : "tag-error";
        sim.ctl({"fault", dev, "status", token ? "6A" : "01"});
        sleepMs(2500);
        sim.ctl({"fault", dev, "clear"});
        break;
    }
    run.lastFaultEnd = nowMs();
    event("fault " + name + " " + dev + " ended");
    {
      std::lock_guard<std::mutex> g(run.faultLock);
      ++run.faultCounts[name];
    }
    sleepMs(pick(300, 2500));
  }
}

void chaosThread(Run& run, std::int64_t until) {
  std::mt19937 rng(static_cast<std::mt19937::result_type>(run.opt.seed * 17 + 3));
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  sleepMs(1500);
  while (!run.stopFaults && nowMs() < until) {
    sleepMs(pick(800, 4000));
    if (nowMs() >= until) break;
    std::unique_lock<std::mutex> g(run.lock);
    Client& c = run.clients[static_cast<std::size_t>(pick(0, static_cast<int>(run.clients.size()) - 1))];
    if (c.pid <= 0) continue;
    if (pick(0, 2) == 0) {
      // A long command of this client, killed while the card works on it:
      // its connect and transaction may wait for others, the WORK lasts
      // longer than that.
      const int devIndex = pick(0, 2);
      const char code = "ABN"[devIndex];
      const int workMs = pick(1200, 2000);
      const std::string ask = std::string("L") + code + " " + std::to_string(workMs) + "\n";
      if (write(c.input, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) continue;
      const int killAfter = pick(500, 1100);
      g.unlock();
      sleepMs(killAfter);
      g.lock();
      if (c.pid <= 0) continue;
      const std::int64_t at = nowMs();
      // A late-answer fault on the device may delay the WORK's answer by
      // its 2.5 s more.
      run.longKills.push_back({kDevices[devIndex], at, at + workMs + kLateAnswerMs});
      event(std::string("long command on ") + kDevices[devIndex] + " of " + c.log + ", killed");
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    close(c.input);
    ++run.kills;
    run.killTimes.push_back(nowMs());
    event("killed " + c.log);
    run.lastFaultEnd = nowMs();
    ++c.incarnation;
    if (!spawnClient(run, c)) c.pid = -1;
  }
}

// ---- the logs -------------------------------------------------------------

struct Totals {
  long apdus = 0, tx = 0, txok = 0, conn = 0, waits = 0, cancels = 0, ctx = 0;
  long longs = 0;  // long commands that went out
  long mism = 0, dbl = 0, rst = 0, rstnfc = 0, bad = 0, stuck = 0, garbled = 0, mark = 0, unexplained = 0;
  std::map<std::string, long> codes;
  std::map<std::string, long> maxCall;
  std::vector<std::string> details;
};

long field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return 0;
  return std::strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

std::string quoted(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=\"");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 3;
  return line.substr(from, line.find('"', from) - from);
}

// Adds one client log; its last stat line counts. Returns the time of its
// last successful APDU and whether it ended cleanly.
std::int64_t readLog(const std::string& path, Run& run, Totals& t, bool* clean) {
  std::ifstream in(path);
  std::string line, lastStat;
  *clean = false;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::int64_t when = std::strtoll(line.c_str(), nullptr, 10);
    const std::string rest = line.substr(sp + 1);
    const std::string word = rest.substr(0, rest.find(' '));
    if (word == "stat") {
      lastStat = rest;
    } else if (word == "final") {
      *clean = true;
    } else if (word == "code") {
      std::istringstream f(rest);
      std::string w, call, code;
      long n = 0;
      f >> w >> call >> code >> n;
      t.codes[call + " " + code] += n;
    } else if (word == "maxcall") {
      std::istringstream f(rest);
      std::string w, call;
      long ms = 0;
      f >> w >> call >> ms;
      t.maxCall[call] = std::max(t.maxCall[call], ms);
    } else if (word == "garbled") {
      // Explained only inside a garble window on the reader's device.
      const std::string dev = deviceOfReader(quoted(rest, "reader"));
      bool explained = false;
      std::lock_guard<std::mutex> g(run.faultLock);
      for (const auto& [gdev, start] : run.garbles)
        if (gdev == dev && when >= start && when <= start + 4000) explained = true;
      if (!explained) {
        ++t.unexplained;
        if (t.details.size() < 80) t.details.push_back(path + ": " + line + " (outside any garble window)");
      }
    } else if (word == "long") {
      ++t.longs;
    } else if (word == "mism" || word == "dbl" || word == "rst" || word == "bad" || word == "stuck" ||
               word == "mark" || word == "fail") {
      if (t.details.size() < 80) t.details.push_back(path.substr(path.rfind('/') + 1) + ": " + line);
    }
  }
  t.apdus += field(lastStat, "apdus");
  t.tx += field(lastStat, "tx");
  t.txok += field(lastStat, "txok");
  t.conn += field(lastStat, "conn");
  t.waits += field(lastStat, "waits");
  t.cancels += field(lastStat, "cancels");
  t.ctx += field(lastStat, "ctx");
  t.mism += field(lastStat, "mism");
  t.dbl += field(lastStat, "dbl");
  t.rst += field(lastStat, "rst");
  t.rstnfc += field(lastStat, "rstnfc");
  t.bad += field(lastStat, "bad");
  t.stuck += field(lastStat, "stuck");
  t.garbled += field(lastStat, "garbled");
  t.mark += field(lastStat, "mark");
  return field(lastStat, "lastok");
}

// The library's cross-process locks live in /run/morvex or /dev/shm/morvex
// (machine-wide) and $XDG_RUNTIME_DIR/morvex (per user), named from the
// device paths, which every simulator numbers alike. Other morvex programs
// on the machine would share them with this run. When it may, the run gets
// a /dev/shm and a /run of its own (a private mount namespace; without
// /run/morvex the library uses /dev/shm/morvex); the per-user folder is
// always its own.
bool isolateLocks() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
         mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") == 0;
}

bool parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--uids" && i + 1 < argc) {
      // A comma-separated list of numeric uids.
      std::string list = argv[++i];
      std::size_t pos = 0;
      while (pos <= list.size()) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        const std::string one = list.substr(pos, comma - pos);
        char* end = nullptr;
        const unsigned long uid = std::strtoul(one.c_str(), &end, 10);
        if (one.empty() || *end != '\0' || uid > 0x7FFFFFFFUL) return false;
        o->uids.push_back(static_cast<unsigned>(uid));
        pos = comma + 1;
      }
    } else if (a == "--sandboxes") {
      o->sandboxes = true;
    } else if (a == "--no-faults") {
      o->faults = false;
    } else if (a == "--no-chaos") {
      o->chaos = false;
    } else if ((a == "--seconds" || a == "--procs" || a == "--threads" || a == "--seed" || a == "--out" ||
                a == "--quiet-ms") &&
               (v = value()) != nullptr) {
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      const bool number = *end == '\0' && n >= 0 && n <= 100000000;
      if (a == "--out") o->out = v;
      else if (!number) return false;
      else if (a == "--seconds") o->seconds = static_cast<int>(n);
      else if (a == "--procs") o->procs = static_cast<int>(n);
      else if (a == "--threads") o->threads = static_cast<int>(n);
      else if (a == "--seed") o->seed = static_cast<unsigned long>(n);
      else o->quietMs = static_cast<int>(n);
    } else {
      return false;
    }
  }
  return o->seconds >= 5 && o->procs >= 1 && o->procs <= 64 && o->threads >= 1 && o->threads <= 64;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (!parseArgs(argc, argv, &run.opt)) {
    std::fprintf(stderr,
                 "usage: morvex-stress [--seconds S>=5] [--procs 1..64] [--threads 1..64] [--seed N] [--out DIR]\n"
                 "                     [--no-faults] [--no-chaos] [--quiet-ms MS] [--uids UID,UID...]\n"
                 "                     [--sandboxes]\n");
    return 2;
  }
  Options& opt = run.opt;
  if (opt.seed == 0) opt.seed = static_cast<unsigned long>(time(nullptr));
  if (opt.quietMs < 0) opt.quietMs = std::max(8000, std::min(20000, opt.seconds * 1000 / 4));
  // A folder of its own goes again after a run that passed; --out DIR and
  // the folder of a failed run stay for a look.
  const bool ownFolder = opt.out.empty();
  if (opt.out.empty()) {
    char tmpl[] = "/tmp/morvex-stress-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    opt.out = tmpl;
  } else {
    mkdir(opt.out.c_str(), 0700);
  }
  g_events = std::fopen((opt.out + "/events.log").c_str(), "w");
  const bool isolated = std::getenv("MORVEX_STRESS_SHARED_LOCKS") == nullptr && isolateLocks();
  const std::string runtime = opt.out + "/run";
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // No library log: SystemDrive points at a folder without "sc-log".
  const std::string home = opt.out + "/home";
  mkdir(home.c_str(), 0700);
  setenv("SystemDrive", home.c_str(), 1);
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  std::string path = MVX_HIDSIM_DIR;
  if (ld != nullptr && *ld != '\0') path += std::string(":") + ld;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  if (std::getenv("MORVEX_SIM_BIN") == nullptr) setenv("MORVEX_SIM_BIN", MVX_SIM_BIN, 1);
  run.clientBin = STRESS_CLIENT;
  signal(SIGPIPE, SIG_IGN);

  say("morvex-stress: %d s, %d processes x %d threads, seed %lu, logs in %s", opt.seconds, opt.procs, opt.threads,
      opt.seed, opt.out.c_str());
  if (!isolated)
    say("note: the machine-wide lock is shared with every other morvex program on this machine");
  if (!opt.uids.empty() || opt.sandboxes) {
    // Other users or sandboxes: the devices' record folder as the package
    // makes it (in this run's own /run), and the run's folders open to them.
    if (!isolated || geteuid() != 0) {
      say("--uids and --sandboxes need root and a private mount namespace");
      return 2;
    }
    mkdir("/run/morvex", 0755);
    mkdir("/run/morvex/dev", 0755);
    chmod(opt.out.c_str(), 0755);
    chmod(home.c_str(), 0755);
    std::string list;
    for (unsigned uid : opt.uids) list += (list.empty() ? "" : ",") + std::to_string(uid);
    if (!list.empty()) say("clients run as uids %s in turn", list.c_str());
    if (opt.sandboxes) say("every second client runs in a sandbox of its own (no device record)");
  }
  std::string scenario;
  for (const char* d : kDevices) scenario += plugLine(d) + "\n";
  Sim sim(scenario);
  if (!opt.uids.empty() || opt.sandboxes) {
    const std::string socket = sim.socketPath();
    chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755);
    chmod(socket.c_str(), 0666);
  }

  const std::int64_t start = nowMs();
  const std::int64_t end = start + static_cast<std::int64_t>(opt.seconds) * 1000;
  const std::int64_t faultsUntil = end - opt.quietMs;
  {
    std::lock_guard<std::mutex> g(run.lock);
    run.clients.resize(static_cast<std::size_t>(opt.procs));
    for (int i = 0; i < opt.procs; ++i) {
      run.clients[static_cast<std::size_t>(i)].slot = i;
      if (!spawnClient(run, run.clients[static_cast<std::size_t>(i)])) return 1;
    }
  }
  std::thread faults, chaos;
  if (opt.faults) faults = std::thread(faultThread, std::ref(run), std::ref(sim), faultsUntil);
  if (opt.chaos) chaos = std::thread(chaosThread, std::ref(run), faultsUntil);

  // Meanwhile: clients that die on their own, the devices' records and
  // their overlap flags.
  std::int64_t lastLook = 0, lastReport = start;
  while (nowMs() < end) {
    sleepMs(200);
    {
      std::lock_guard<std::mutex> g(run.lock);
      for (auto& c : run.clients) {
        int status = 0;
        if (c.pid > 0 && waitpid(c.pid, &status, WNOHANG) == c.pid) {
          ++run.died;
          say("client %d (%s) died on its own: %s %d", c.slot, c.log.c_str(),
              WIFSIGNALED(status) ? "signal" : "exit", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
          close(c.input);
          ++c.incarnation;
          if (!spawnClient(run, c)) c.pid = -1;
        }
      }
    }
    if (nowMs() - lastLook >= 1000) {
      lastLook = nowMs();
      std::lock_guard<std::mutex> g(sim.plugLock);
      for (const char* d : kDevices) {
        sim.overlapSeen(d);
        sim.takeRecord(d);
      }
    }
    if (nowMs() - lastReport >= 60000) {
      lastReport = nowMs();
      std::lock_guard<std::mutex> g(run.lock);
      say("... %lld s, %d kills", static_cast<long long>((lastReport - start) / 1000), run.kills);
    }
  }
  run.stopFaults = true;
  if (faults.joinable()) faults.join();
  if (chaos.joinable()) chaos.join();

  // Tell every client to end, and give it time to.
  int stuckAtExit = 0;
  std::vector<std::string> lastLogs;
  {
    std::lock_guard<std::mutex> g(run.lock);
    for (auto& c : run.clients) {
      if (c.input >= 0) close(c.input);
    }
    const std::int64_t deadline = nowMs() + 20000;
    for (auto& c : run.clients) {
      if (c.pid <= 0) continue;
      int status = 0;
      pid_t got = 0;
      while ((got = waitpid(c.pid, &status, WNOHANG)) == 0 && nowMs() < deadline) sleepMs(20);
      if (got == 0) {
        ++stuckAtExit;
        say("client %d (%s, pid %d) did not end within 20 s of being told", c.slot, c.log.c_str(),
            static_cast<int>(c.pid));
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++run.died;
        say("client %d (%s) ended with status %d", c.slot, c.log.c_str(), status);
      }
      lastLogs.push_back(c.log);
    }
  }
  for (const char* d : kDevices) {
    sim.overlapSeen(d);
    sim.takeRecord(d);
  }

  Totals t;
  int lagging = 0;
  const std::int64_t lastFault = std::max(run.lastFaultEnd.load(), start);
  for (const auto& log : run.logs) {
    bool clean = false;
    const std::int64_t lastOk = readLog(log, run, t, &clean);
    const bool survivor = std::find(lastLogs.begin(), lastLogs.end(), log) != lastLogs.end();
    if (survivor && lastOk <= lastFault) {
      ++lagging;
      say("client log %s: no successful APDU after the last fault (last %lld ms after the start, fault %lld)",
          log.c_str(), static_cast<long long>(lastOk - start), static_cast<long long>(lastFault - start));
    }
    if (survivor && !clean) say("client log %s: no final line", log.c_str());
  }

  int overlaps = 0, overlapsAfterKill = 0;
  for (const auto& [dev, when] : sim.overlapTimes()) {
    if (run.afterKillWithAnswerInFlight(dev, when)) ++overlapsAfterKill;
    else ++overlaps;
  }
  int faultTotal = 0;
  std::string faultText;
  for (const auto& [name, n] : run.faultCounts) {
    faultTotal += n;
    faultText += " " + name + "=" + std::to_string(n);
  }

  say("---- results ----");
  say("apdus %ld, transactions %ld (%ld complete), connects %ld, status waits %ld, cancels %ld, contexts %ld", t.apdus,
      t.tx, t.txok, t.conn, t.waits, t.cancels, t.ctx);
  say("faults injected %d:%s", faultTotal, faultText.c_str());
  {
    std::lock_guard<std::mutex> g(run.lock);
    say("processes killed %d, %zu of them during a long command (%ld long commands went out)", run.kills,
        run.longKills.size(), t.longs);
  }
  for (const auto& [dev, codes] : sim.frames()) {
    std::string text;
    long total = 0;
    for (const auto& [code, n] : codes) {
      char b[32];
      std::snprintf(b, sizeof b, " %02X=%ld", code, n);
      text += b;
      total += n;
    }
    say("device %s: %ld command frames (by code:%s), %ld reports not a frame start", dev.c_str(), total,
        text.c_str(), sim.badFrames()[dev]);
  }
  for (const auto& [code, n] : t.codes) say("result %s x%ld", code.c_str(), n);
  std::string slowest;
  for (const auto& [call, ms] : t.maxCall) slowest += " " + call + "=" + std::to_string(ms);
  say("slowest calls (ms):%s", slowest.c_str());
  for (const auto& d : t.details) say("  %s", d.c_str());
  // Only mismatches whose own line was logged can be explained.
  const long mismatched = t.mism + t.unexplained;
  say("garbled by the fault (explained) %ld", t.garbled - t.unexplained);
  say("mismatched responses %ld", mismatched);
  say("mark failures without a foreign APDU %ld", t.mark);
  say("overlapping exchanges %d", overlaps);
  say("overlaps after a client was killed with its answer in flight (a probe behind the dead command; explained) %d",
      overlapsAfterKill);
  say("doubled transactions %ld (foreign APDU %ld, card reset: token %ld, contactless %ld)",
      t.dbl + t.rst + t.rstnfc, t.dbl, t.rst, t.rstnfc);
  say("stuck calls %ld, clients stuck at exit %d", t.stuck, stuckAtExit);
  say("undocumented results %ld", t.bad);
  say("clients that died on their own %d, survivors without APDUs after the last fault %d", run.died, lagging);
  const bool ok = mismatched == 0 && t.mark == 0 && overlaps == 0 && t.dbl == 0 && t.rst == 0 && t.rstnfc == 0 && t.stuck == 0 &&
                  stuckAtExit == 0 && t.bad == 0 && run.died == 0 && lagging == 0 && t.apdus > 0;
  say("%s", ok ? "PASS" : "FAIL");
  if (ok && ownFolder) {
    if (g_events != nullptr) std::fclose(g_events);
    g_events = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(opt.out, ec);
  } else {
    say("logs kept in %s", opt.out.c_str());
  }
  return ok ? 0 : 1;
}
