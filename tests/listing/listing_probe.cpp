// Prints the reader names the library lists, one a line (for the
// two-process listing test). Exit status 0 when the listing succeeded.
#include <cstdio>
#include <cstring>

#include "morvex/winscard.h"

int main() {
  SCARDCONTEXT h = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h) != SCARD_S_SUCCESS) return 2;
  char* names = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  LONG rv = SCardListReadersA(h, nullptr, reinterpret_cast<char*>(&names), &length);
  if (rv != SCARD_S_SUCCESS) {
    std::printf("error 0x%08lX\n", static_cast<unsigned long>(rv));
    return 3;
  }
  for (const char* n = names; *n; n += std::strlen(n) + 1) std::printf("%s\n", n);
  SCardFreeMemory(h, names);
  SCardReleaseContext(h);
  return 0;
}
