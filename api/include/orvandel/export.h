#ifndef ORVANDEL_EXPORT_H_
#define ORVANDEL_EXPORT_H_

// Marks what the shared library exports. The library is built with hidden
// visibility, so everything without this mark stays internal.
#if defined(__GNUC__)
#define ORVANDEL_EXPORT __attribute__((visibility("default")))
#else
#define ORVANDEL_EXPORT
#endif

#endif  // ORVANDEL_EXPORT_H_
