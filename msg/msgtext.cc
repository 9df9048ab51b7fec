// Localised message texts and the check that keeps a configured format from
// reading arguments its caller did not pass.
//
// The check parses both formats into the list of argument types their
// conversions consume, over a closed set of conversions; anything outside
// that set makes the format unusable as a replacement.
#include "msg/msgtext.h"

#include <optional>
#include <vector>

#include "msg/msgconfig.h"
#include "platform/diag.h"

namespace {

// The severity slots: {configuration key of the name, built-in name}.
struct SeveritySlot {
  const char* key;
  const char* name;
};
constexpr SeveritySlot kSeverities[6] = {
    {"msg.msg.info", "Information"},
    {"msg.msg.warning", "Warning"},
    {"msg.msg.error", "Error"},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
};

// The text configured under `id`, with `builtin` as the default.
const char* MsgTextLookup(const char* id, const char* builtin) { return MsgConfig_Text(id, builtin); }

// The argument type one conversion (or one "*") consumes.
enum class ArgKind {
  kInt,
  kLong,
  kLongLong,
  kIntMax,
  kSize,
  kPtrdiff,
  kWint,
  kDouble,
  kLongDouble,
  kCString,
  kWString,
  kPointer,
  kNoArgument,  // "%m": the text of errno, no argument read
};

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrdiff, kLongDouble };

bool IsFlag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the length modifier at *p and moves past it.
Length ParseLength(const char*& p) {
  switch (*p) {
    case 'h':
      if (*++p == 'h') return ++p, Length::kChar;
      return Length::kShort;
    case 'l':
      if (*++p == 'l') return ++p, Length::kLongLong;
      return Length::kLong;
    case 'q': return ++p, Length::kLongLong;
    case 'L': return ++p, Length::kLongDouble;
    case 'j': return ++p, Length::kIntMax;
    case 'z': return ++p, Length::kSize;
    case 't': return ++p, Length::kPtrdiff;
    default: return Length::kNone;
  }
}

std::optional<ArgKind> IntegerKind(Length length) {
  switch (length) {
    case Length::kNone:
    case Length::kChar:
    case Length::kShort: return ArgKind::kInt;  // promoted to int when passed
    case Length::kLong: return ArgKind::kLong;
    case Length::kLongLong:
    case Length::kLongDouble: return ArgKind::kLongLong;  // "%Ld" is "%lld"
    case Length::kIntMax: return ArgKind::kIntMax;
    case Length::kSize: return ArgKind::kSize;
    case Length::kPtrdiff: return ArgKind::kPtrdiff;
  }
  return std::nullopt;
}

// The argument a conversion letter with its length modifier consumes;
// nullopt for a conversion outside the accepted set ("%n" among them).
std::optional<ArgKind> ConversionKind(char conv, Length length) {
  switch (conv) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      return IntegerKind(length);
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (length == Length::kLongDouble) return ArgKind::kLongDouble;
      if (length == Length::kNone || length == Length::kLong) return ArgKind::kDouble;
      return std::nullopt;
    case 'c':
      if (length == Length::kNone) return ArgKind::kInt;
      if (length == Length::kLong) return ArgKind::kWint;
      return std::nullopt;
    case 's':
      if (length == Length::kNone) return ArgKind::kCString;
      if (length == Length::kLong) return ArgKind::kWString;
      return std::nullopt;
    case 'p':
      if (length == Length::kNone) return ArgKind::kPointer;
      return std::nullopt;
    case 'm':
      if (length == Length::kNone) return ArgKind::kNoArgument;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Width or precision: digits, or "*" which takes an int argument.
void ParseField(const char*& p, std::vector<ArgKind>& args) {
  if (*p == '*') {
    args.push_back(ArgKind::kInt);
    ++p;
    return;
  }
  while (IsDigit(*p)) ++p;
}

// The argument types `fmt` consumes, in order; nullopt when it holds a
// conversion outside the accepted set.
std::optional<std::vector<ArgKind>> ParseConversions(const char* fmt) {
  std::vector<ArgKind> args;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (IsFlag(*p)) ++p;
    const char* fieldStart = p;
    ParseField(p, args);
    if (*p == '$' && p != fieldStart) return std::nullopt;  // positional: refused
    if (*p == '.') {
      ++p;
      ParseField(p, args);
    }
    Length length = ParseLength(p);
    std::optional<ArgKind> kind = ConversionKind(*p, length);
    if (!kind) return std::nullopt;  // also the dangling "%" at the end
    if (*kind != ArgKind::kNoArgument) args.push_back(*kind);
  }
  return args;
}

const SeveritySlot& Severity(int severity) {
  DIAG_ASSERT(FILEID_MSG, severity >= 0 && severity <= 5);
  return kSeverities[severity];
}

}  // namespace

bool MsgText_ConversionsMatch(const char* configured, const char* builtin) {
  std::optional<std::vector<ArgKind>> want = ParseConversions(builtin);
  std::optional<std::vector<ArgKind>> got = ParseConversions(configured);
  return want && got && *want == *got;
}

const char* Msg_Localize(const char* id, const char* builtin) {
  DIAG_ASSERT(FILEID_MSG, id != nullptr);
  const char* text = MsgTextLookup(id, builtin);
  DIAG_ASSERT(FILEID_MSG, text != nullptr);
  if (text != builtin && !MsgText_ConversionsMatch(text, builtin)) return builtin;
  return text;
}

const char* Msg_GetString(const char* id, const char* builtin) {
  DIAG_ASSERT(FILEID_MSG, id != nullptr);
  DIAG_ASSERT(FILEID_MSG, builtin != nullptr);
  return Msg_Localize(id, builtin);
}

const char* MsgText_Label(const char* id, const char* builtin) {
  DIAG_ASSERT(FILEID_MSG, id != nullptr);
  DIAG_ASSERT(FILEID_MSG, builtin != nullptr);
  const char* text = MsgTextLookup(id, builtin);
  DIAG_ASSERT(FILEID_MSG, text != nullptr);
  return text;
}

const char* MsgText_SeverityName(int severity) {
  const SeveritySlot& slot = Severity(severity);
  return slot.key != nullptr ? MsgText_Label(slot.key, slot.name) : "";
}

const char* MsgText_BuiltinSeverityName(int severity) {
  const SeveritySlot& slot = Severity(severity);
  return slot.name != nullptr ? slot.name : "";
}
