// The cores the book threads and the PDF page threads are counted from.
#pragma once

namespace comicfetch::books {

// The cores this process may run on: a run pinned (taskset) or held by its cgroup's cpuset to
// fewer than the machine has must not start threads for cores it cannot use. 0 when it cannot
// tell.
unsigned usable_cores();

}  // namespace comicfetch::books
