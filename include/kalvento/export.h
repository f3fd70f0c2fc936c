#pragma once

// Marks the utility classes and the logger that libzirvo.so exports next to
// its C functions; everything else in the library is hidden.
#if defined(_WIN32)
#  if defined(ZIRVO_BUILDING)
#    define KALVENTO_EXPORT __declspec(dllexport)
#  else
#    define KALVENTO_EXPORT __declspec(dllimport)
#  endif
#else
#  define KALVENTO_EXPORT __attribute__((visibility("default")))
#endif
