// Telling a trap record in the code from bytes that only look like one: the head that every
// sequence lays down, and a state of a known kind in the module's data.
#include "trap_records.h"

#include <cstddef>
#include <cstring>

// The offsets the trap sequences write and read by number.
static_assert(offsetof(TrapRecord, Signature) == KESTRUNE_SIGNATURE_OFFSET);
static_assert(offsetof(TrapRecord, FiredPlace) == KESTRUNE_FIRED_OFFSET);
static_assert(offsetof(TrapRecord, State) == KESTRUNE_STATE_OFFSET);
static_assert(sizeof(TrapRecord) == KESTRUNE_CODE_OFFSET);
static_assert(offsetof(RecoveryState, Rsp) == 16 && offsetof(RecoveryState, Rbp) == 24 &&
              offsetof(RecoveryState, Caller) == 32 && offsetof(RecoveryState, Thread) == 40 &&
              offsetof(RecoveryState, Fired) == 48);
static_assert(offsetof(ArmState, Recovery) == 16 && offsetof(ArmState, Bound) == 24);

namespace kestrune {

const TrapStateHeader *TrapStateAt(const unsigned char *at, const unsigned char *end,
                                   const CodeModule &module, uint32_t kind) {
  // R+0 the entry (jmp R+15, nop), R+3 the signature, R+9 the terminator, R+10 Fired's place.
  static const unsigned char kHead[] = {0xEB, 0x0D, 0x90, '$', 'T', 'R', 'A', 'P', '$', 0, 0};
  if (end - at < static_cast<ptrdiff_t>(sizeof(TrapRecord))) return nullptr;
  if (memcmp(at, kHead, sizeof kHead) != 0) return nullptr;
  const void *state = TrapRecordState(reinterpret_cast<const TrapRecord *>(at));
  if (!InModuleData(module, state, sizeof(TrapStateHeader))) return nullptr;
  auto *header = static_cast<const TrapStateHeader *>(state);
  size_t size;
  if (header->Kind == KESTRUNE_ARM_KIND)
    size = sizeof(ArmState);
  else if (header->Kind == KESTRUNE_RECOVERY_KIND)
    size = sizeof(RecoveryState);
  else
    return nullptr;
  if (kind != 0 && header->Kind != kind) return nullptr;
  return InModuleData(module, state, size) ? header : nullptr;
}

} // namespace kestrune
