// Lengths and control flow of x86-64 instructions, from opcode tables.
#include "instruction_decoder.h"

#include <cstring>

namespace kestrune {
namespace {

// What follows an opcode, one character per opcode, 16 to a row:
//   .  nothing          m  ModRM               b  imm8             z  imm16/32 (operand size)
//   B  ModRM, imm8      Z  ModRM, imm16/32     w  imm16            e  imm16, imm8 (enter)
//   v  imm16/32/64 (mov reg, imm)              a  moffs: 8 bytes, 4 with an address prefix
//   j  jcc rel8         J  jmp rel8            K  jcc rel32        k  jmp rel32
//   c  call rel32       r  stop                R  stop, imm16      u  stop (ud2)
//   U  stop, ModRM      h  group FF            f  group F6         g  group F7
//   p  legacy prefix    x  REX prefix          V  VEX (2 bytes)    W  VEX (3 bytes)
//   E  EVEX             0  escape to 0F xx     3  escape to 0F 38  T  escape to 0F 3A
//   !  not valid in 64-bit code
constexpr char kOneByte[] = "mmmmbz!!mmmmbz!0"  // 00
                            "mmmmbz!!mmmmbz!!"  // 10
                            "mmmmbzp!mmmmbzp!"  // 20
                            "mmmmbzp!mmmmbzp!"  // 30
                            "xxxxxxxxxxxxxxxx"  // 40
                            "................"  // 50
                            "!!EmppppzZbB...."  // 60
                            "jjjjjjjjjjjjjjjj"  // 70
                            "BZ!Bmmmmmmmmmmmm"  // 80
                            "..........!....."  // 90
                            "aaaa....bz......"  // A0
                            "bbbbbbbbvvvvvvvv"  // B0
                            "BBRrWVBZe.Rrrb!r"  // C0
                            "mmmm!!!.mmmmmmmm"  // D0
                            "jjjjbbbbck!J...."  // E0
                            "prppr.fg......mh"; // F0

constexpr char kTwoByte[] = "mmmm!.....!u!m.!"  // 0F 00
                            "mmmmmmmmmmmmmmmm"  // 0F 10
                            "mmmm!!!!mmmmmmmm"  // 0F 20
                            "......!.3!T!!!!!"  // 0F 30
                            "mmmmmmmmmmmmmmmm"  // 0F 40
                            "mmmmmmmmmmmmmmmm"  // 0F 50
                            "mmmmmmmmmmmmmmmm"  // 0F 60
                            "BBBBmmm.mm!!mmmm"  // 0F 70
                            "KKKKKKKKKKKKKKKK"  // 0F 80
                            "mmmmmmmmmmmmmmmm"  // 0F 90
                            "...mBm!!...mBmmm"  // 0F A0
                            "mmmmmmmmmUBmmmmm"  // 0F B0
                            "mmBmBBBm........"  // 0F C0
                            "mmmmmmmmmmmmmmmm"  // 0F D0
                            "mmmmmmmmmmmmmmmm"  // 0F E0
                            "mmmmmmmmmmmmmmmU"; // 0F F0

char OneByte(unsigned char opcode) {
  return kOneByte[opcode];
}

// Map 0F opcodes that take an imm8 under VEX and EVEX as well.
bool TakesImm8InMap1(unsigned char opcode) {
  return (opcode >= 0x70 && opcode <= 0x73) || opcode == 0xC2 || (opcode >= 0xC4 && opcode <= 0xC6);
}

struct Reader {
  const unsigned char *at, *end;
  bool ok = true;
  unsigned char Take() {
    if (at >= end) {
      ok = false;
      return 0;
    }
    return *at++;
  }
  void Skip(size_t n) {
    if (static_cast<size_t>(end - at) < n) {
      ok = false;
      at = end;
    } else {
      at += n;
    }
  }
  int32_t TakeRel(size_t n) {
    if (static_cast<size_t>(end - at) < n) {
      ok = false;
      at = end;
      return 0;
    }
    int32_t value = 0;
    if (n == 1) {
      value = static_cast<int8_t>(*at);
    } else {
      memcpy(&value, at, 4);
    }
    at += n;
    return value;
  }
};

// The ModRM byte and what it brings: SIB and displacement. Returns its reg field.
int TakeModRm(Reader &r) {
  unsigned char modrm = r.Take();
  int mod = modrm >> 6, rm = modrm & 7;
  if (mod != 3 && rm == 4) {
    unsigned char sib = r.Take();
    if (mod == 0 && (sib & 7) == 5) r.Skip(4);
  }
  if (mod == 1) r.Skip(1);
  if (mod == 2 || (mod == 0 && rm == 5)) r.Skip(4);
  return (modrm >> 3) & 7;
}

} // namespace

Instruction DecodeInstruction(const unsigned char *code, const unsigned char *end) {
  Reader r{code, end};
  Instruction result{0, Flow::Invalid, nullptr};
  bool operand16 = false, address32 = false, rex_w = false;
  unsigned char opcode = 0;
  char kind = '!';
  for (int prefixes = 0;; ++prefixes) {
    if (prefixes > 14) return result;
    opcode = r.Take();
    if (!r.ok) return result;
    kind = OneByte(opcode);
    if (kind == 'p') {
      if (opcode == 0x66) operand16 = true;
      if (opcode == 0x67) address32 = true;
      continue;
    }
    if (kind == 'x') {
      rex_w = (opcode & 8) != 0;
      // A REX prefix must come last: the next byte is the opcode.
      opcode = r.Take();
      kind = OneByte(opcode);
      if (kind == 'p' || kind == 'x') return result;
    }
    break;
  }
  if (!r.ok) return result;

  auto finish = [&](Flow flow, const unsigned char *target = nullptr) {
    if (!r.ok) return result;
    result.length = static_cast<size_t>(r.at - code);
    result.flow = flow;
    result.target = target;
    return result;
  };
  auto rel = [&](size_t n) {
    int32_t displacement = r.TakeRel(n);
    return r.at + displacement;
  };
  size_t immz = operand16 && !rex_w ? 2 : 4;

  switch (kind) {
  case '.':
    return finish(Flow::Next);
  case 'm':
    TakeModRm(r);
    return finish(Flow::Next);
  case 'b':
    r.Skip(1);
    return finish(Flow::Next);
  case 'z':
    r.Skip(immz);
    return finish(Flow::Next);
  case 'B':
    TakeModRm(r);
    r.Skip(1);
    return finish(Flow::Next);
  case 'Z':
    TakeModRm(r);
    r.Skip(immz);
    return finish(Flow::Next);
  case 'w':
    r.Skip(2);
    return finish(Flow::Next);
  case 'e':
    r.Skip(3);
    return finish(Flow::Next);
  case 'v':
    r.Skip(rex_w ? 8 : immz);
    return finish(Flow::Next);
  case 'a':
    r.Skip(address32 ? 4 : 8);
    return finish(Flow::Next);
  case 'j':
    return finish(Flow::Branch, rel(1));
  case 'J':
    return finish(Flow::Jump, rel(1));
  case 'k':
    return finish(Flow::Jump, rel(4));
  case 'c':
    return finish(Flow::Call, rel(4));
  case 'r':
    return finish(Flow::Stop);
  case 'R':
    r.Skip(2);
    return finish(Flow::Stop);
  case 'f':
    if (TakeModRm(r) < 2) r.Skip(1);
    return finish(Flow::Next);
  case 'g':
    if (TakeModRm(r) < 2) r.Skip(immz);
    return finish(Flow::Next);
  case 'h': {
    int reg = TakeModRm(r);
    if (reg == 7) return result;
    return finish(reg == 4 || reg == 5 ? Flow::Stop : Flow::Next);
  }
  case '0':
    break;
  case 'V': { // C5 RvvvvLpp, opcode in map 0F
    r.Skip(1);
    unsigned char op = r.Take();
    if (op == 0x77) return finish(Flow::Next); // vzeroupper, vzeroall
    TakeModRm(r);
    if (TakesImm8InMap1(op)) r.Skip(1);
    return finish(Flow::Next);
  }
  case 'W': { // C4 RXBmmmmm WvvvvLpp, opcode in the map mmmmm names
    int map = r.Take() & 0x1F;
    r.Skip(1);
    unsigned char op = r.Take();
    if (map < 1 || map > 3) return result;
    if (map == 1 && op == 0x77) return finish(Flow::Next);
    TakeModRm(r);
    if (map == 3 || (map == 1 && TakesImm8InMap1(op))) r.Skip(1);
    return finish(Flow::Next);
  }
  case 'E': { // 62 P0 P1 P2, opcode in the map P0 names
    int map = r.Take() & 0x07;
    r.Skip(2);
    unsigned char op = r.Take();
    if (map == 0 || map == 4 || map == 7) return result;
    TakeModRm(r);
    if (map == 3 || (map == 1 && TakesImm8InMap1(op))) r.Skip(1);
    return finish(Flow::Next);
  }
  default:
    return result;
  }

  // Two-byte opcodes, 0F xx.
  opcode = r.Take();
  switch (kTwoByte[opcode]) {
  case '.':
    return finish(Flow::Next);
  case 'm':
    TakeModRm(r);
    return finish(Flow::Next);
  case 'B':
    TakeModRm(r);
    r.Skip(1);
    return finish(Flow::Next);
  case 'K':
    return finish(Flow::Branch, rel(4));
  case 'u':
    return finish(Flow::Stop);
  case 'U':
    TakeModRm(r);
    return finish(Flow::Stop);
  case '3':
    r.Take();
    TakeModRm(r);
    return finish(Flow::Next);
  case 'T':
    r.Take();
    TakeModRm(r);
    r.Skip(1);
    return finish(Flow::Next);
  default:
    return result;
  }
}

} // namespace kestrune
