// The two build switches of the daemon (worker threads, USB support), taken from the
// compile definitions TRV_THREADS and TRV_USB that the build sets per program:
// trelvane 1/1, trelnousb 1/0, trelone 0/0. Never decided at run time.
#pragma once

#if !defined(TRV_THREADS) || !defined(TRV_USB)
#error "TRV_THREADS and TRV_USB must be set by the build (trelvane/CMakeLists.txt)"
#endif
#if TRV_USB && !TRV_THREADS
#error "USB support is built only together with the worker threads"
#endif

namespace build {
inline constexpr bool threads = TRV_THREADS != 0;  // worker threads and watchdog
inline constexpr bool usb = TRV_USB != 0;          // the USB link
}  // namespace build
