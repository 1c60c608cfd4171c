// SPDX-License-Identifier: MIT
// Fuzzes the text input path: ReadInteger and SkipLine over arbitrary bytes, delivered to
// descriptor 0 in arbitrary pieces, against a reference model of the reading rules.
//
// An input is laid out as
//   byte 0        P, the number of operation bytes (taken modulo 17)
//   P bytes       the operations, one bit each from the lowest: 0 ReadInteger, 1 SkipLine
//   1 byte        S, the number of piece lengths (taken modulo 65)
//   S bytes       piece lengths, each 1 + (byte modulo 128)
//   the rest      the text standard input holds
// The text goes into a SOCK_SEQPACKET socket in pieces of those lengths (the rest in pieces
// of 128), so that every read(2) of the runtime returns exactly one piece: the fuzzer
// chooses where the reads split the text. After the scripted operations, ReadInteger runs
// until the model has taken all of the text, so that the end of input is always reached.
//
// The runtime's start-up installs its own SIGSEGV, SIGBUS, SIGFPE, SIGINT and SIGPIPE
// dispositions, which would turn a crash into a runtime error and hide it from the
// sanitizers. LLVMFuzzerInitialize gives back the ones found at start-up (the sanitizers'),
// before libFuzzer installs its own.
#include "runtime_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPieceLimit = 128;
constexpr size_t kTokenLimit = 32;
constexpr size_t kTokenTakeLimit = 65536; // characters a read takes of one token at most
constexpr int16_t kInvalidNumber = 106;

// The reading rules, written from their description and not from the runtime's code.
class ReferenceReader {
public:
  explicit ReferenceReader(std::string text) : text_(std::move(text)) {}

  int16_t io_result() const { return io_result_; }
  bool exhausted() const { return at_ == text_.size() || io_result_ != 0; }

  int32_t ReadInteger() {
    if (io_result_ != 0) return 0;
    while (at_ < text_.size() && IsSeparator(text_[at_]))
      ++at_;
    if (at_ == text_.size()) return 0;
    size_t start = at_;
    const size_t limit = std::min(text_.size(), at_ + kTokenTakeLimit);
    while (at_ < limit && !IsSeparator(text_[at_]))
      ++at_;
    // A token cut by the limit is no number, whatever its first characters.
    const bool cut = at_ == limit && at_ < text_.size() && !IsSeparator(text_[at_]);
    std::string token = text_.substr(start, at_ - start);
    int32_t value = 0;
    if (cut || token.size() > kTokenLimit || !Convert(token, &value)) {
      io_result_ = kInvalidNumber;
      return 0;
    }
    return value;
  }

  void SkipLine() {
    if (io_result_ != 0) return;
    while (at_ < text_.size())
      if (text_[at_++] == '\n') return;
  }

private:
  static bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // Digits of `base` after leading zeros are dropped; false for an empty string or a
  // character that is no such digit.
  static bool Significant(const std::string &digits, int base, std::string *out) {
    if (digits.empty()) return false;
    for (char c : digits) {
      bool ok = base == 10
                    ? (c >= '0' && c <= '9')
                    : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
      if (!ok) return false;
    }
    size_t first = digits.find_first_not_of('0');
    *out = first == std::string::npos ? "" : digits.substr(first);
    return true;
  }

  static bool Convert(const std::string &token, int32_t *value) {
    std::string body = token;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.erase(0, 1);
    }
    std::string digits;
    if (!body.empty() && body[0] == '$') {
      if (!Significant(body.substr(1), 16, &digits) || digits.size() > 8) return false;
      uint32_t bits = digits.empty() ? 0 : static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
      *value = static_cast<int32_t>(negative ? ~bits + 1 : bits);
      return true;
    }
    if (!Significant(body, 10, &digits) || digits.size() > 10) return false;
    int64_t magnitude = digits.empty() ? 0 : std::stoll(digits);
    int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value < INT32_MIN || signed_value > INT32_MAX) return false;
    *value = static_cast<int32_t>(signed_value);
    return true;
  }

  std::string text_;
  size_t at_ = 0;
  int16_t io_result_ = 0;
};

struct Plan {
  std::vector<bool> skips; // the scripted operations: true for SkipLine
  std::vector<size_t> pieces;
  std::string text;
};

Plan Decode(const uint8_t *data, size_t size) {
  Plan plan;
  size_t at = 0;
  auto next = [&]() -> unsigned { return at < size ? data[at++] : 0; };
  size_t operation_bytes = next() % 17;
  for (size_t i = 0; i < operation_bytes; ++i) {
    unsigned bits = next();
    for (int bit = 0; bit < 8; ++bit)
      plan.skips.push_back(((bits >> bit) & 1) != 0);
  }
  size_t piece_count = next() % 65;
  for (size_t i = 0; i < piece_count; ++i)
    plan.pieces.push_back(1 + next() % kPieceLimit);
  if (at < size) plan.text.assign(reinterpret_cast<const char *>(data + at), size - at);
  return plan;
}

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "fuzz_text_input: %s: errno %d\n", what, errno);
  abort();
}

// Makes descriptor 0 a socket that holds the text in the planned pieces, then its end.
// Returns the part of the text that went in: a socket buffer too small for all the pieces
// keeps the rest out, and the model must not see it either.
std::string FeedStandardInput(const Plan &plan) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) Fail("socketpair");
  int buffer_size = 1 << 20;
  setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  size_t sent = 0;
  for (size_t piece = 0; sent < plan.text.size(); ++piece) {
    size_t length = piece < plan.pieces.size() ? plan.pieces[piece] : kPieceLimit;
    if (length > plan.text.size() - sent) length = plan.text.size() - sent;
    ssize_t n = send(ends[1], plan.text.data() + sent, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) break;
    if (n != static_cast<ssize_t>(length)) Fail("send");
    sent += length;
  }
  close(ends[1]); // the end of input once the pieces are read
  if (dup2(ends[0], 0) != 0) Fail("dup2");
  close(ends[0]);
  return plan.text.substr(0, sent);
}

void Mismatch(size_t step, const char *operation, int32_t value, int16_t io_result,
              int32_t expected_value, int16_t expected_io_result) {
  fprintf(stderr,
          "fuzz_text_input: operation %zu (%s) gave %d with IoResult %d; the reading rules "
          "give %d with IoResult %d\n",
          step, operation, value, io_result, expected_value, expected_io_result);
  abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kestrune::RestoreSignalHandlers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Plan plan = Decode(data, size);
  ReferenceReader model(FeedStandardInput(plan));
  kestrune::ResetTextInput();
  IoResult = 0;

  size_t step = 0;
  auto read_integer = [&] {
    int32_t expected = model.ReadInteger();
    int32_t value = ReadInteger();
    if (value != expected || IoResult != model.io_result())
      Mismatch(step, "ReadInteger", value, IoResult, expected, model.io_result());
    ++step;
  };
  for (bool skip : plan.skips) {
    if (skip) {
      model.SkipLine();
      SkipLine();
      if (IoResult != model.io_result())
        Mismatch(step, "SkipLine", 0, IoResult, 0, model.io_result());
      ++step;
    } else {
      read_integer();
    }
  }
  // Every ReadInteger that is not at the end takes at least one character.
  while (!model.exhausted())
    read_integer();
  read_integer(); // and at the end (or after a failure) it gives 0 and changes nothing
  read_integer();
  IoResult = 0;
  return 0;
}
