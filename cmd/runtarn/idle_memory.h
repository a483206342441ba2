// What the launcher gives back once the daemon runs and it only waits.
#pragma once

namespace runtarn {

// Returns to the system the read-only pages of code and constants that only this
// process holds (start-up touched them; waiting does not need them) and the free
// memory of the allocator. They come back from the files on their next use.
void releaseStartupMemory();

}  // namespace runtarn
