// One simulated device in the daemon: its model, the transport faults, the
// record of received output reports and the overlap watch. A transport
// (Unix-socket clients or /dev/uhid) feeds output reports in from the
// device's own worker thread and carries the model's input reports out.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/hid_model.h"

namespace mvxsim {

class Device;

class DeviceTransport {
 public:
  virtual ~DeviceTransport() = default;
  // Starts the worker thread; false with a reason when the transport cannot
  // serve the device.
  virtual bool start(Device& device, std::string& error) = 0;
  // Hands one input report to every reader of the device. Called from the
  // worker thread (inside the model) or from any other thread.
  virtual void deliver(const std::uint8_t* report, std::size_t len) = 0;
  // The device is gone: readers learn it at once, even while the worker is
  // inside a model call; the worker ends after that call and what it still
  // emits is dropped. Safe from any thread, including the worker.
  virtual void shutdown() = 0;
  // Waits for the worker to end (not from the worker).
  virtual void join() = 0;
  // True once the worker has ended (after shutdown), so that join() does
  // not wait. A transport that cannot tell says true.
  virtual bool finished() const { return true; }
  // Takes over a client connection that asked to open the device; `greeting`
  // (whole messages) goes out on it before any input report.
  virtual bool addClient(int fd, const Bytes& greeting, std::string& error) {
    (void)fd;
    (void)greeting;
    error = "device is not served on the socket";
    return false;
  }
  virtual bool tracksClients() const { return false; }
  // Returns once the worker has handled every report that clients had
  // written before the call (or after `timeoutMs`, when the model is busy).
  virtual void sync(int timeoutMs) { (void)timeoutMs; }
};

class Device {
 public:
  Device(std::uint32_t id, std::string name, std::string kind, std::unique_ptr<HidModel> model,
         std::unique_ptr<DeviceTransport> transport);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool start(std::string& error);
  // Unplug: readers see the device vanish; waits for the worker.
  void unplug();
  // Unplug without waiting: readers see the device vanish at once, the
  // worker ends after the model call it is in (finished() tells when).
  void detach();
  bool finished() const { return m_transport->finished(); }

  std::uint32_t id() const { return m_id; }
  const std::string& name() const { return m_name; }
  const std::string& kind() const { return m_kind; }
  // The device node: "<node folder>/hidraw<id>", a file that stands in for
  // the kernel's /dev/hidrawN (the library takes the device's locks on it,
  // and the hidapi substitute opens it to check the caller's access, so a
  // test decides with chmod/chown who may use the device). Without a node
  // folder (a daemon that is not serving a socket) "sim-<daemon pid>:<id>".
  std::string path() const { return devicePath(m_id); }
  static std::string devicePath(std::uint32_t id);
  // The id of a path of this daemon, or false.
  static bool idOfPath(const std::string& path, std::uint32_t& id);
  // The folder of the device nodes (an absolute path), set once before any
  // device is plugged.
  static void setNodeDirectory(const std::string& dir);
  // Makes the node (mode 0666) and, where the devices' record folder
  // (/run/morvex/dev) is there and ours to write, the device's record with
  // the node's owner, group, mode and access ACL (as the package's udev
  // set-up, morvex-devrecord, does for a hidraw node); or removes both (the
  // device leaves). A test that changes the node's access calls
  // makeRecord(false) again ("ctl record-setup DEV"), as a udev "change"
  // does: the record keeps its contents. Returns "" or why the record
  // could not be made ("no record folder" when there is none to use).
  bool makeNode(std::string& error);
  void removeNode() const;
  std::string makeRecord(bool plugged) const;
  static std::string recordFolder();
  const DeviceInfo& info() const { return m_model->info(); }
  bool gone() const { return m_gone.load(); }
  DeviceTransport& transport() { return *m_transport; }

  // Called when the device unplugs itself (an unplug fault); set before
  // start().
  void setSelfUnplugHandler(std::function<void(Device&)> handler) { m_onSelfUnplug = std::move(handler); }

  // From the worker thread: one output report as the client wrote it.
  // `client` tells connections apart (0: unknown), `stampNs` is when the
  // client wrote it (CLOCK_MONOTONIC).
  void handleOutput(std::uint64_t client, std::uint64_t stampNs, const std::uint8_t* data, std::size_t len);

  // ctl commands on the device. Each returns "ok...", or "error: ...".
  std::string fault(const std::vector<std::string>& args);  // args after "fault DEV"
  std::string modelControl(const std::vector<std::string>& args);
  std::string record();
  std::string recordClear();
  std::string overlap();
  std::string overlapClear();

  static constexpr std::size_t kRecordLimit = 10000;

 private:
  void onEmit(const std::uint8_t* report, std::size_t len);
  void selfUnplug();

  const std::uint32_t m_id;
  const std::string m_name;
  const std::string m_kind;
  std::unique_ptr<HidModel> m_model;
  std::unique_ptr<DeviceTransport> m_transport;
  std::function<void(Device&)> m_onSelfUnplug;
  std::string m_recordFile;  // the device's record file, "" when it has none
  std::atomic<bool> m_gone{false};
  std::atomic<bool> m_selfUnplugged{false};

  // Faults, the record and the overlap flag; taken briefly, never across a
  // model call.
  std::mutex m_lock;
  bool m_stall = false;
  bool m_dropFollowupArmed = false;
  bool m_twiceNext = false;  // the next input report goes out twice
  bool m_droppingAnswer = false;
  int m_shortNext = -1;  // length of the next input report, -1: off
  int m_garbleNext = -1;  // XOR mask of the next input report, -1: off
  long m_unplugAfter = -1;  // input reports until the device unplugs, -1: off
  unsigned m_answerIndex = 0;  // input reports of the current answer so far
  std::deque<Bytes> m_record;
  bool m_overlap = false;

  // Exchange tracking (worker thread only).
  std::uint64_t m_openClient = 0;  // client whose command frame is incomplete
  std::size_t m_openReportsLeft = 0;
  std::uint64_t m_lastClient = 0;  // client of the last complete exchange
  std::uint64_t m_lastEndNs = 0;
  std::atomic<bool> m_emittedInExchange{false};
  // When the model last emitted a report (before it went out): the end of
  // an answer, since the transport sends each report as it comes.
  std::atomic<std::uint64_t> m_lastEmitNs{0};
};

}  // namespace mvxsim
