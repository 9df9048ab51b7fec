// A message front end for fuzz targets: shows nothing, answers the first
// button of every question, no file name, and OK to every hint, so that no
// input can make a target wait for an answer.
#pragma once

#include "msg/msg.h"

namespace fuzzsupport {

inline void InstallQuietFrontEnd() {
  static const MsgCallbacks quiet = {
      [](MsgSeverity, const char*, const char*) {},
      [](const char*) -> char* { return nullptr; },
      [](const MsgButton*, const char*) { return 0; },
      [](const char*, int) {},
      [](const char*, int, bool* showAgain) {
        *showAgain = true;
        return 0;
      },
  };
  Msg_SetCallbacks(&quiet);
}

}  // namespace fuzzsupport
