// The instruction decoder that arming's binding walks the code with: the length of one x86-64
// instruction and where control goes after it. It knows the encodings that compilers emit for
// general code (legacy, REX, VEX and EVEX); anything else is Invalid, which ends the walk on
// that path.
#ifndef KESTRUNE_INSTRUCTION_DECODER_H
#define KESTRUNE_INSTRUCTION_DECODER_H

#include <cstddef>
#include <cstdint>

namespace kestrune {

enum class Flow : uint8_t {
  Next,    // on to the next instruction
  Jump,    // to target only
  Branch,  // to target or on to the next instruction
  Call,    // a direct call of target, then (if it returns) the next instruction
  Stop,    // nowhere this walk can follow: a return, an indirect jump, a trap
  Invalid, // not an instruction this decoder knows
};

struct Instruction {
  size_t length;
  Flow flow;
  const unsigned char *target; // for Jump, Branch and Call
};

// Decodes the instruction at `code`, reading no byte at or past `end`.
Instruction DecodeInstruction(const unsigned char *code, const unsigned char *end);

} // namespace kestrune

#endif
