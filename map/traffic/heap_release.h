// Giving freed memory back to the system. With glibc, a large block freed once raises the size
// from which blocks are mapped on their own, so the next answers' lists of thousands of
// aircraft come from the heap and their pages stay resident after they are freed; and memory
// a worker frees stays with that worker's arena. Elsewhere these do nothing (Windows maps
// large blocks on their own and unmaps them when freed).
#pragma once

namespace tarvik::map {

// From now on blocks of LARGE_BLOCK_BYTES and more are mapped on their own and unmapped when
// freed, whatever was freed before. Process-wide; any thread, any time.
inline constexpr int LARGE_BLOCK_BYTES = 256 * 1024;
void map_large_blocks_apart() noexcept;

// Returns the free pages of every arena to the system. Takes each arena's lock in turn for a
// moment: call it on a worker, at a time when the window's thread has little to do.
void release_free_heap() noexcept;

}  // namespace tarvik::map
