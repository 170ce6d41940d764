# A sanitizer build of libmorvex needs its runtime preloaded into programs
# that were not built with it; the runtime is the one the library links.
if [ -z "${MVX_SANITIZER_RUNTIME:-}" ] && [ -n "${MVX_LIB:-}" ]; then
  MVX_SANITIZER_RUNTIME=$(ldd "$MVX_LIB/libmorvex.so.1" 2>/dev/null | awk '/lib(asan|tsan)\.so/ {print $3; exit}')
  [ -n "$MVX_SANITIZER_RUNTIME" ] && export MVX_SANITIZER_RUNTIME
fi
