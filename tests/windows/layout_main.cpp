// Compares the WinSCard ABI facts of mingw-w64's winscard.h with those of
// the header the library is built with; prints every fact and every
// difference. Exit 0 when all agree.
#include <cstdio>

#include "layout_facts.h"

int main() {
  const LayoutFacts platform = platformFacts();
  const LayoutFacts ours = morvexFacts();
  if (platform.size() != ours.size()) {
    std::printf("different fact lists\n");
    return 1;
  }
  int differ = 0;
  for (std::size_t i = 0; i < platform.size(); ++i) {
    const bool same = platform[i] == ours[i];
    std::printf("%s %s = 0x%llX", same ? "same" : "DIFFERS", platform[i].first.c_str(), platform[i].second);
    if (!same) std::printf(" (morvex 0x%llX)", ours[i].second);
    std::printf("\n");
    if (!same) ++differ;
  }
  std::printf("facts=%u\ndiffer=%d\n", static_cast<unsigned>(platform.size()), differ);
  return differ == 0 ? 0 : 1;
}
