// Gen's stages free large buffers by turns (delta.h, HeavyStage); what the
// heap keeps of them, in pieces too small or too scattered to give back on
// its own, stays in the process's memory beside the next stage's buffers.
#pragma once

namespace differ {

// Gives the heap's free memory back to the system, as far as it can.
void ReturnFreeMemory();

}  // namespace differ
