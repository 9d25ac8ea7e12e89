#pragma once

// The shared libraries are built with hidden symbols: only what is marked RZ_EXPORT is
// part of their interface. A class marked as a whole exports every member, its type
// information and its virtual table; otherwise single functions are marked. Inline
// functions are never exported: each program compiles its own.
#define RZ_EXPORT __attribute__((visibility("default")))
// A private helper of an exported class, kept inside the library.
#define RZ_LOCAL __attribute__((visibility("hidden")))
