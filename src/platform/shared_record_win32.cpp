// SharedRecord on Windows: a small file mapped shared. A mapping of the
// paging file would go with the last process that has it open, and a
// record must outlive a holder that dies while nobody else has it open yet,
// so the record is a file: per user in "morvex" under the user's temporary
// folder, machine-wide in "morvex" under %ProgramData%. The file is named
// like the lock of the same name with ".rec" (bytes outside [A-Za-z0-9_-]
// written as '_'), reads as zeros when new, and only a plain file on disk
// is used.
#include <windows.h>

#include <vector>

#include "diag/log.h"
#include "platform/shared_record.h"

namespace morvex {

namespace {

constexpr std::size_t kMaxRecord = 4096;

std::string folderFor(NamedMutexScope scope) {
  std::vector<char> buf(MAX_PATH + 1);
  DWORD n = 0;
  if (scope == NamedMutexScope::kMachine) {
    n = GetEnvironmentVariableA("ProgramData", buf.data(), static_cast<DWORD>(buf.size()));
  } else {
    n = GetTempPathA(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n >= buf.size()) return {};
  std::string folder(buf.data(), n);
  if (folder.back() != '\\') folder += '\\';
  folder += "morvex";
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return {};
  }
  return folder;
}

std::string fileNameFor(const std::string& name) {
  const std::size_t slash = name.rfind('\\');
  std::string out = slash == std::string::npos ? name : name.substr(slash + 1);
  for (char& c : out) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-';
    if (!plain) c = '_';
  }
  return out + ".rec";
}

}  // namespace

SharedRecord::SharedRecord(const std::string& name, NamedMutexScope scope, std::size_t size) {
  if (size == 0 || size > kMaxRecord) return;
  const std::string folder = folderFor(scope);
  if (folder.empty()) {
    logMessage(kLogError, "SharedRecord: no folder for the record of %s", name.c_str());
    return;
  }
  const std::string path = folder + "\\" + fileNameFor(name);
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

}  // namespace morvex
