// Heap use of a test program: link heappeak.cpp into the test (it replaces
// the global operator new and delete of that program) and read the bytes
// held through them, now and at most since the last reset.
#pragma once

#include <cstddef>

namespace testsupport {

// Bytes held right now through operator new.
size_t HeapInUse();
// Starts a new measurement: the peak becomes what is held right now.
void ResetHeapPeak();
// The most held at once since the last ResetHeapPeak.
size_t HeapPeak();

}  // namespace testsupport
