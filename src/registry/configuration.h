// The verified configuration: a small key=value file beside the library
// file, accepted only when its last line carries the MAC of the lines before
// it, the one-time library initialisation, and the device lists that decide
// which HID devices become readers.
//
// File format (the reader itself is in config_file.h):
//   - the file lies beside the library file; the platform names it
//     (configFileFor: on Linux the soname with ".conf" in the folder of the
//     real file, so it outlives an upgrade within the soname);
//   - lines end in LF or CR LF (both read alike);
//   - every line but the last is an entry "key=value", a comment (first
//     character ';', '_' or '#') or anything else; all of them are covered by
//     the MAC;
//   - the last line is the MAC: exactly 16 upper-case hex digits, the retail
//     MAC (under the built-in configuration key) of all other lines with
//     their line ends removed, joined without separators.
// A file that is missing, fails the check, has more than 256 lines, would
// give more than 50 entries or holds a NUL byte is ignored as a whole: every
// key takes its built-in default.
//
// Threads: initLibrary() is called under the API lock; it also serialises
// itself. After a successful initLibrary() the configuration is read-only,
// so the accessors below need no lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "registry/config_file.h"

namespace morvex {

// ---------------------------------------------------------------------------
// Device lists.
//
// A device list is a comma-separated string of entries
// "vid_XXXX&pid_XXXX" (1 to 4 hex digits each, either case), each optionally
// followed by "=" and a display name; the "=" must stand at position 17.

// The two configuration keys that carry device lists.
inline constexpr char kTokenListKey[] = "tokndriver";
inline constexpr char kContactlessListKey[] = "nfctokndriver";

// Built-in lists, used when the configuration does not set the key.
extern const char* const kDefaultTokenList;        // 8 entries, 1209:4d01..4d08
extern const char* const kDefaultContactlessList;  // 1 entry, 1209:4e01

// Which reader class serves the devices of a list.
enum class DeviceKind { kToken, kContactless };

// The list keys in the fixed order a discovery pass walks them.
struct DeviceListKey {
  const char* key;
  DeviceKind kind;
};
inline constexpr DeviceListKey kDeviceListKeys[] = {
    {kTokenListKey, DeviceKind::kToken},
    {kContactlessListKey, DeviceKind::kContactless},
};

// One entry of a device list, as a discovery pass reads it.
struct DeviceListEntry {
  std::string text;         // the entry as written between the commas
  std::uint16_t vid = 0;    // 0 when not read
  std::uint16_t pid = 0;    // 0 when not read
  bool wellFormed = false;  // both ids were read; otherwise the pass warns
  std::string displayName;  // empty: name the reader from the device strings
};

// Splits a list at its commas and reads every entry. An empty list gives one
// empty (not well-formed) entry; a trailing comma gives an empty last entry.
// Nothing is trimmed. Never fails; garbage gives entries with wellFormed false.
std::vector<DeviceListEntry> parseDeviceList(const std::string& list);

// Exactly the two keys "tokndriver" and "nfctokndriver", each mapped to the
// configured value when the key is present (even when empty), else to the
// built-in list. Before initLibrary() both are the built-in lists.
std::map<std::string, std::string> getEnabledDevices();

// The reader-name prefix: "" when name_prefix is not configured, else the
// configured value followed by one blank. Put it in front of every reader
// name as it is.
std::string namePrefix();

// ---------------------------------------------------------------------------
// The ATR the contactless reader shows for a storage tag (Mifare Classic,
// Ultralight, NTAG: a tag without ISO/IEC 14443-4), chosen by the key
// storage_atr:
//   pcsc      the PC/SC layout for storage cards, 3B 8F 80 01 80 4F 0C A0 00
//             00 03 06 SS NN NN 00 00 00 00 TCK, with the card name from the
//             tag's SAK and ATQA (the default)
//   nohb      the contactless ATR without historical bytes, 3B 8E 80 01
//             "No HB NFC Card" TCK, as ISO/IEC 14443-4 cards without an ATS
// Letter case is ignored; any other value, or none, gives the default.
inline constexpr char kStorageAtrKey[] = "storage_atr";
enum class StorageAtr { kPcsc, kNoHistoricalBytes };
const char* storageAtrName(StorageAtr layout);
// The layout the process's configuration selects (the default before
// initLibrary()).
StorageAtr storageAtrLayout();

// ---------------------------------------------------------------------------
// The configuration object.

class Configuration {
 public:
  // Builds the file name from the library file's full path and reads it
  // (check first, entries only when the check passes).
  explicit Configuration(const std::string& libraryFile);
  virtual ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Reads an explicitly named configuration file (tests and tools).
  static std::unique_ptr<Configuration> loadFrom(const std::string& confFile);

  // The file the library at libraryFile reads (configFileFor), or "" when
  // libraryFile is empty or the name would not fit in the platform's path
  // limit (then there is no file).
  static std::string fileNameFor(const std::string& libraryFile);

  // The integrity check of a configuration file: 1 = accepted, 0 = not.
  static int verifyFile(const std::string& confFile);

  // The value of the first entry whose key matches ignoring ASCII case, or
  // null. The pointer stays valid for the object's life.
  const char* get(const char* key) const;

  // The settings this configuration gives, defaults filled in: the device
  // lists (as getEnabledDevices()), the reader-name prefix (as namePrefix())
  // and the log level debug_level selects (1 when absent; only the first
  // character counts, so "12" gives 1, an empty value -48, a letter > 6).
  std::map<std::string, std::string> enabledDevices() const;
  std::string namePrefix() const;
  int logLevel() const;
  StorageAtr storageAtr() const;
  // Whether storage_atr is set to a value that names no layout.
  bool storageAtrUnknown() const;

  // What the check found, and the entries stored (none unless accepted).
  ConfigStatus status() const { return m_status; }
  const std::vector<ConfigEntry>& entries() const { return m_entries; }
  int count() const { return static_cast<int>(m_entries.size()); }
  const std::string& fileName() const { return m_fileName; }

  // The process's configuration, made by the first initLibrary(); null
  // before that.
  static const Configuration* instance() { return s_instance; }

 private:
  friend class LibraryInit;  // creates s_instance
  static Configuration* s_instance;

  struct FromConfFile {};
  Configuration(FromConfFile, const std::string& confFile);
  void load();

  std::string m_fileName;
  ConfigStatus m_status = ConfigStatus::kUnreadable;
  std::vector<ConfigEntry> m_entries;
};

// ---------------------------------------------------------------------------
// Library initialisation.

// Once per process (again after a failure): verifies and reads the
// configuration beside the library file (only the first time), sets the log
// level from debug_level (default 1) and the reader-name prefix from
// name_prefix, and initialises hidapi. On a hidapi failure logs at level 6,
// stays uninitialised (the next call tries again without reading the file
// again) and returns false.
bool initLibrary();

// The same with an explicit library file path instead of the library's own.
bool initLibraryAt(const std::string& libraryFile);

// The unload handler's: frees the configuration (a later initLibrary()
// reads the file again). Called only when no API call is in progress, so
// that no thread still reads it; it lives to the end of the process
// otherwise.
void releaseConfigurationAtUnload();
// Child of fork() only, from the fork handler: the initialisation lock may
// have been held by a thread of the parent, which does not exist here.
void forgetInitLockInChild() noexcept;

// Test hooks: forget the configuration and the initialised state; replace
// hid_init (null restores it).
void resetLibraryForTesting();
void setHidInitForTesting(int (*hidInit)());

}  // namespace morvex
