// Localised message texts: every text the message layer shows under an id
// (formats, button labels, severity names) passes through here, so that a
// text configured under the id can replace the built-in one.
//
// A replacement for a format is used only when its printf conversions take
// the same arguments, in the same order, as the built-in format's: a
// configured text may reword a message but never make the layer read
// arguments the caller did not pass. The configured texts come through the
// lookups of msg/msgconfig.h; without a configuration every lookup answers
// the built-in text.
// Msg_Localize and Msg_GetString themselves are declared in msg/msg.h.
#pragma once

#include "msg/msg.h"

// The text to show for a label that is not a format (a button label, a
// severity name): the configured text under `id` as it stands, else
// `builtin`. Both must be given (asserted). The answer belongs to the
// configuration or is `builtin`; the caller does not free it.
const char* MsgText_Label(const char* id, const char* builtin);

// The name of a severity slot (0 to 5): localised under its key
// ("msg.msg.error" and its siblings), or its built-in name. The empty slots
// 3 to 5 have neither and answer "". Above 5: asserted.
const char* MsgText_SeverityName(int severity);
const char* MsgText_BuiltinSeverityName(int severity);

// True when `configured` and `builtin` are both well-formed printf formats
// whose conversions consume arguments of the same types in the same order.
// Conversions that read the same argument type are alike ("%d", "%i", "%x"
// and "%c" all take an int); width and precision given as "*" count as int
// arguments; "%%" and "%m" take none. A format with "%n", a positional
// argument ("%1$s"), an unknown conversion or a dangling "%" never matches,
// so such a text is never used in place of a built-in one.
bool MsgText_ConversionsMatch(const char* configured, const char* builtin);
