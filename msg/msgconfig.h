// The lookups through which the message layer takes replaced texts and hint
// switches from the configuration, which lies above it. The configuration
// installs its table when it loads; until then (and in programs or tests
// without one) every text is the built-in one and hint switches live in
// process memory.
#pragma once

struct MsgConfigLookups {
  // The text configured under `id`, else `builtin`. Never null for a
  // non-null `builtin`; the answer is not freed by the caller.
  const char* (*text)(const char* id, const char* builtin);
  // The boolean setting `name` ("hints.hideAll", a hint id), else
  // `defaultValue`.
  bool (*getBool)(bool defaultValue, const char* name);
  // Records that the user switched the hint `id` off for good.
  void (*hintOff)(const char* id);
};

// Installs `lookups` (kept by address; it must live as long as it is
// installed), or the built-in ones for null.
void Msg_SetConfigLookups(const MsgConfigLookups* lookups);

// The installed lookups.
const char* MsgConfig_Text(const char* id, const char* builtin);
bool MsgConfig_GetBool(bool defaultValue, const char* name);
void MsgConfig_HintOff(const char* id);
