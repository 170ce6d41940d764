/*
 * Turns the platform header's type sizes, signedness, field offsets and constants into name-value
 * pairs by expanding the fact list inside one function.
 */
#include <windows.h>
#include <winscard.h>

#include "layout_facts.h"

#define FACT_SIZE(t) facts.emplace_back("sizeof " #t, sizeof(t));
#define FACT_WCHAR_SIZE() facts.emplace_back("sizeof WCHAR", sizeof(WCHAR));
#define FACT_SIGNED(t) facts.emplace_back("signed " #t, std::is_signed<t>::value);
#define FACT_OFFSET(t, f) facts.emplace_back("offsetof " #t "." #f, offsetof(t, f));
// sizeof leaves its operand unevaluated, so the null pointer is never dereferenced.
#define FACT_FIELD_SIZE(t, f) facts.emplace_back("sizeof " #t "." #f, sizeof(static_cast<t*>(nullptr)->f));
// The 32-bit unsigned step stops sign extension: a negative LONG 0x80100001 stays 0x80100001, not
// 0xFFFFFFFF80100001.
#define FACT_CONST(c) facts.emplace_back(#c, static_cast<unsigned long long>(static_cast<unsigned long>(c)));

LayoutFacts platformFacts() {
  LayoutFacts facts;
#include "layout_facts.inc"
  return facts;
}
