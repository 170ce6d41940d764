/* Loads a copy of the library with dlopen and opens and closes one context,
 * so that the library initialises itself (reading the configuration file
 * beside the copy) and logs the calls.
 *   conf_probe LIBRARY
 * Exit: 0 both calls succeeded, 1 a call failed, 2 the library or a symbol
 * could not be loaded. */
#include <dlfcn.h>
#include <stdio.h>

typedef long (*EstablishFn)(unsigned long, const void*, const void*, long*);
typedef long (*ReleaseFn)(long);

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: conf_probe LIBRARY\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "conf_probe: %s\n", dlerror());
    return 2;
  }
  EstablishFn establish = (EstablishFn)dlsym(lib, "SCardEstablishContext");
  ReleaseFn release = (ReleaseFn)dlsym(lib, "SCardReleaseContext");
  if (establish == NULL || release == NULL) {
    fprintf(stderr, "conf_probe: SCardEstablishContext/SCardReleaseContext not exported\n");
    return 2;
  }
  long ctx = 0;
  long rc = establish(0 /* SCARD_SCOPE_USER */, NULL, NULL, &ctx);
  if (rc != 0) {
    fprintf(stderr, "conf_probe: SCardEstablishContext: 0x%08lX\n", (unsigned long)rc);
    return 1;
  }
  rc = release(ctx);
  if (rc != 0) {
    fprintf(stderr, "conf_probe: SCardReleaseContext: 0x%08lX\n", (unsigned long)rc);
    return 1;
  }
  return 0;
}
