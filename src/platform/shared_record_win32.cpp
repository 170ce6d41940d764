// SharedRecord on Windows: a small file mapped shared. A mapping of the
// paging file would go with the last process that has it open, and a
// record must outlive a holder that dies while nobody else has it open yet,
// so the record is a file in the scope's folder (NamedMutex::directoryFor)
// named like the lock of the same name with ".rec"; it reads as zeros when
// new, and only a plain file on disk is used.
#include <windows.h>

#include "diag/log.h"
#include "platform/shared_record.h"

namespace morvex {

namespace {

constexpr std::size_t kMaxRecord = 4096;

}  // namespace

SharedRecord::SharedRecord(const std::string& name, NamedMutexScope scope, std::size_t size) {
  if (size == 0 || size > kMaxRecord) return;
  const std::string folder = NamedMutex::directoryFor(scope);
  if (folder.empty()) {
    logMessage(kLogError, "SharedRecord: no folder for the record of %s", name.c_str());
    return;
  }
  const std::string path = folder + "\\" + NamedMutex::fileNameFor(name, ".rec");
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    logMessage(kLogError, "SharedRecord: cannot open %s (error %lu)", path.c_str(),
               static_cast<unsigned long>(GetLastError()));
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                     (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  // The mapping makes a shorter (new) file the record's size, filled with
  // zeros.
  HANDLE mapping = plain ? CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), nullptr)
                         : nullptr;
  void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size) : nullptr;
  // The view keeps the mapping and the file.
  if (mapping != nullptr) CloseHandle(mapping);
  CloseHandle(file);
  if (view == nullptr) {
    logMessage(kLogError, "SharedRecord: %s is not a usable record", path.c_str());
    return;
  }
  m_data = view;
  m_size = size;
  m_path = path;
}

SharedRecord::~SharedRecord() {
  if (m_data != nullptr) UnmapViewOfFile(m_data);
}

// No device records here yet: the records stay in the scope's folder.
SharedRecord::SharedRecord(const std::string&) {}
std::string SharedRecord::deviceRecordName(const std::string&) { return ""; }

}  // namespace morvex
