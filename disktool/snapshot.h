// The throwaway child that serve --snapshot and attach --snapshot put over
// a disk: it takes the writes, which are gone with its handle.
#pragma once

struct DiskHandle;

// A temporary child of the open `parent`, made in a directory of its own
// (mode 0700, under the temporary directory) so that nobody can plant a
// file or a link under the name it takes; the file and the directory lose
// their names at once. The child owns `parent`. Null after the message on
// standard error; `parent` is then closed.
DiskHandle* DiskTool_OpenSnapshot(DiskHandle* parent);
