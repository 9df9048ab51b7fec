// The check pelnix-disk makes of the configuration files it read: a setting
// whose value its type does not take, or a name no program reads, is warned
// about once, naming the file and line. The files themselves are read by
// the configuration layer, which says nothing of such settings (a name it
// does not know is simply never asked for).
#pragma once

// Warns, on standard error, of each boolean setting that is not true or
// false (and converts it now, so that the query that later meets it adds
// no message of its own) and of each unknown name in a section the tools
// read, or one close to a known name. Call after Config_Load and the
// front end are in place.
void DiskTool_CheckConfig();
