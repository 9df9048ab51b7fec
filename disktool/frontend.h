// The message front end of pelnix-disk: the console's boxes, questions and
// hints, progress lines on standard error (none under -q), and under -y a
// Yes to every yes-or-no question without asking.
#pragma once

void DiskTool_InstallFrontEnd(bool yes, bool quiet);
