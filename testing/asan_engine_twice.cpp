// Linked into the camera plug-in's test program in AddressSanitizer builds
// only.
//
// That program holds the engine twice: as liborvandel, which the plug-in
// links, and as the static libraries its tests take the scene kit and the
// parameters from. The classes liborvandel exports then have their type
// information defined in both, which AddressSanitizer's one-definition check
// reports at start-up and stops the program for. Both copies are built from
// the same sources, and the dynamic linker binds the library's references to
// the program's; the check is left off for this program alone.

extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
  return "detect_odr_violation=0";
}
