// How gen's process gives freed memory back to the system. Gen allocates and
// frees copies, indexes and streams of tens of MiB stage after stage (delta.h,
// HeavyStage); what the heap keeps of them stays in its resident memory
// beside the next stage's, so without these its peak would grow towards the
// sum of its stages rather than the largest one. POSIX in
// free_memory_posix.cc, Windows in free_memory_win.cc.
#pragma once

#include <cstdint>
#include <span>

namespace differ {

// Called first thing in the program: has every large block go back to the
// system when it is freed. On POSIX, glibc otherwise keeps blocks below its
// mapping threshold in the heaps of the threads and raises that threshold
// (up to 32 MiB) each time a mapped block is freed. Nothing on Windows, whose
// heap hands large blocks to the system on its own.
void ReturnLargeFreedBlocks();

// Gives the heap's free memory back to the system, as far as it can: the
// smaller blocks freed in pieces or scattered between blocks still in use.
void ReturnFreeMemory();

// Lets go of the resident pages of `bytes`, read-only data of the program
// itself (such as the embedded stubs) that is read no more for a while: on
// POSIX the whole pages inside it, which are read from the program's file
// again if they are read; nothing on Windows.
void ReleaseProgramPages(std::span<const uint8_t> bytes);

}  // namespace differ
