// Inside the message layer: what msg.cc needs of the hint switches kept in
// process memory (msg/msgconfig.cc; Msg_Hint itself is declared in
// msg/msg.h).
#pragma once

// Forgets every hint switched off in this process. For Msg_ResetForTest.
void MsgHintResetForTest();
