/* libpcsclite.so.1 of the system-wide switch (the morvex-pcsclite package):
 * a library with pcsc-lite's soname that defines nothing and needs
 * libmorvex.so.1. A program linked against pcsc-lite loads it in place of
 * pcsc-lite's library, and the loader binds the program's SCard* functions
 * and g_rgSCard*Pci data, which pcsc-lite exports without symbol versions,
 * to libmorvex.so.1, the first library in the program's scope that defines
 * them. */
static const char kWhat[] __attribute__((used)) = "libpcsclite.so.1 of morvex-pcsclite: loads libmorvex.so.1";
