// CCriticalSection over a Windows critical section (recursive by nature).
#include <windows.h>

#include "platform/critical_section.h"

namespace morvex {

namespace {
CRITICAL_SECTION* section(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

// The header cannot see the Windows type, so the size is checked here; a larger one would make the
// constructor write past m_section.
static_assert(sizeof(CRITICAL_SECTION) <= 48, "the storage in critical_section.h holds a CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= 8, "the storage in critical_section.h is aligned for it");

CCriticalSection::CCriticalSection() { InitializeCriticalSection(section(m_section)); }

// No thread may still hold or wait for the section here.
CCriticalSection::~CCriticalSection() { DeleteCriticalSection(section(m_section)); }

void CCriticalSection::enter() { EnterCriticalSection(section(m_section)); }

void CCriticalSection::leave() { LeaveCriticalSection(section(m_section)); }

// Also succeeds when the calling thread already owns the section; each success needs its own
// leave().
bool CCriticalSection::tryEnter() { return TryEnterCriticalSection(section(m_section)) != 0; }

}  // namespace morvex
